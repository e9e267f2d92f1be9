/*
 * Calls pairs of reads together, taking the pairs from the index file of an earlier 1D run. Setup
 * builds the callers, matches the index against the fast5 files found, and queues the resulting
 * pairs in the data handler. Run then lets a ParallelCaller work through that queue, reports how
 * the pairs fared and completes the output files. Setup has to succeed before Run, which relies on
 * the callers, the data handler and the telemetry made there. The telemetry object is shared by
 * raw pointer with the pair search, the output processor and the data handler, so it has to
 * outlive their use of it.
 */
#include "apps/basecaller_1d2/Basecaller1D2.h"

#include <chrono>
#include <limits>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "apps/basecall_common/RunTiming.h"
#include "common/InputFolderWalk.h"
#include "common/StagedOutputs.h"
#include "common/TimeUtils.h"
#include "common/Version.h"
#include "common/logger/Log.h"
#include "common/views/MatView.h"
#include "data_source/FastqProcessor.h"
#include "data_source/FileDataHandlerMD.h"
#include "nn/loader/BasecallConfig.h"
#include "nn/loader/BasecallConfigManager.h"
#include "pipeline/BufferedCaller.h"
#include "pipeline/MismatchData.h"
#include "pipeline/ParallelCaller.h"
#include "pipeline/ReadCaller.h"
#include "pipeline/ReadMDAligner.h"
#include "telemetry/BasecallTelemetry.h"

namespace Quarro {

namespace fs = boost::filesystem;
using Common::logging::EscapeForLog;

namespace {

constexpr const char* kSummaryFileName = "sequencing_summary.txt";
// Side length of the square mismatch matrix.
constexpr std::size_t kLabels = 64;
constexpr std::uint64_t kAlignmentStep = 10;
constexpr float kPeakHeight = 0.2f;

}  // namespace

// Columns ending in 1 or 2 describe one strand of the pair; the others hold once for the whole
// pair.
std::vector<std::string> PairSummaryColumns() {
    return {"filename1",
            "filename2",
            "read_id1",
            "read_id2",
            "run_id",
            "channel",
            "start_time1",
            "start_time2",
            "trimmed_duration1",
            "trimmed_duration2",
            "trimmed_events1",
            "trimmed_events2",
            "median1",
            "median2",
            "mad1",
            "mad2",
            "sequence_length",
            "passes_filtering",
            "mean_qscore",
            "strand_score"};
}

Basecaller1D2::Basecaller1D2(const Basecall1D2Params& params_) : params(params_) {}

Basecaller1D2::~Basecaller1D2() = default;

// Order matters throughout: the telemetry exists before the pair search and the output processor
// that take it, the model configuration is loaded before the checks that depend on its kind, and
// the pairs are known before they are queued.
void Basecaller1D2::Setup() {
    const std::int64_t start = Common::GetSteadyTimeMs();
    // The slots start out null and are filled in CPU mode only, which lets the check after the
    // loop detect both a missing mode and a caller count of 0.
    callers.assign(params.num_callers, nullptr);

    telemetry =
        std::make_unique<DataSource::BasecallTelemetry>(GetVersionString(), params, params.save_path, true);

    auto manager = std::make_shared<BasecallCore::BasecallConfigManager>();
    auto config = std::make_shared<BasecallCore::BasecallConfig>("", params.model_file,
                                                                 AsyncCaller::CallSettingsOf(params));
    // Whether the model takes raw samples or events is known only once its configuration is
    // loaded, so the windows cannot be checked earlier. Their default of 0 fails here, before any
    // caller is built.
    if (!config->is_raw_model) {
        // The event detection's windows divide sample counts, and the short
        // one is the event model's sample stride.
        if (params.winsize1 < 1 || params.winsize2 < 1) {
            throw std::runtime_error(
                "An event model needs \"winsize1\" and \"winsize2\" of at least 1 (given " +
                std::to_string(params.winsize1) + " and " + std::to_string(params.winsize2) + ").");
        }
        config->event_model_stride = params.winsize1;
    }
    manager->AddConfig(config);

    const std::vector<std::int32_t> mismatch = AsyncCaller::LoadMismatchData(params.score_matrix);
    // Lays 64 rows of 64 over the flat table, which therefore has to hold at least 4096 values.
    const skua::data_wrappers::MatView<const std::int32_t> matrix(mismatch.data(), kLabels, kLabels);

    if (params.cpu_mode) {
        const auto band = static_cast<std::int32_t>(params.band_size);
        for (std::uint64_t i = 0; i < params.num_callers; ++i) {
            auto caller = std::make_shared<BasecallPipeline::BufferedCaller>(
                params.cpu_threads_per_caller, params.chunk_size, config, params.overlap,
                params.chunks_per_caller, false, static_cast<std::size_t>(band));
            if (!config->is_raw_model) {
                caller->SetEventDetection(params.winsize1, params.winsize2, params.threshold1,
                                          params.threshold2, kPeakHeight);
            }
            // Built anew for each caller, so that callers working in parallel do not share an
            // aligner. The pointer is declared with the base type because that is what the caller
            // is handed.
            std::unique_ptr<AsyncCaller::ReadProcessor> aligner =
                std::make_unique<BasecallPipeline::ReadMDAligner>(
                    matrix, params.gap_penalty, params.start_end_penalty, kAlignmentStep,
                    static_cast<std::int64_t>(params.pa_band_size), params.min_label_agreement);
            caller->SetReadProcessor(aligner);
            callers[i] = std::move(caller);
        }
    }
    if (callers.empty() || !callers.front()) {
        QLOG_ERROR << "Basecallers not initialised correctly.";
        throw std::runtime_error("Basecallers not initialised correctly.");
    }

    // The inputs are read before any output is opened, and the output
    // replaces an earlier run's only once it is complete: a run that fails
    // leaves the earlier files as they were.
    GetFileList();
    // Comes before the output processor is created, so that the clean-up cannot meet temporary
    // files of this run.
    RemoveLeftoverOutputs();
    summaryPath = (fs::path(params.save_path) / kSummaryFileName).string();
    summaryColumns = PairSummaryColumns();
    auto processor = std::make_unique<DataSource::FastqProcessor>(
        params.save_path, params.records_per_fastq, params.compress_fastq, params.num_callers, summaryPath,
        params.min_qscore, summaryColumns, false, params.qscore_filtering, telemetry.get(), true);
    // Two runs over the same index give the same summary: rows in the order
    // of the pairs found, not in the order the callers finish them.
    processor->KeepSummaryRowsInReadTagOrder();
    // The data handler needs the number of samples per model step. For an event model that is the
    // short window set above, so a winsize1 of 3 gives a stride of 3; a raw model brings its own
    // value.
    const std::uint64_t stride = config->is_raw_model ? config->event_stride : config->event_model_stride;
    dataHandler = std::make_unique<DataSource::FileDataHandlerMD>(stride, params.num_callers,
                                                                  std::move(processor), telemetry.get());
    for (const DataSource::FilePair& pair : readPairs) {
        dataHandler->SubmitFilePair(pair);
    }
    // Closes the queue after the last pair. Without this the callers could not tell a finished
    // input from one that is still being filled, and the wait in Run depends on them ending.
    dataHandler->NoMoreData();
    QLOG_MESSAGE << "Init time: " << (Common::GetSteadyTimeMs() - start) << " ms";
}

void Basecaller1D2::RemoveLeftoverOutputs() {
    // A run killed before it could clean up leaves its temporary outputs
    // behind (in the save path and its pass and fail folders). Runs into one
    // save path go one at a time, so none is still writing them.
    std::uint64_t removed = 0;
    // The empty name stands for the save path itself.
    for (const char* folder : {"", "pass", "fail"}) {
        removed += Common::StagedOutputs::RemoveLeftovers((fs::path(params.save_path) / folder).string());
    }
    if (removed != 0) {
        QLOG_MESSAGE << "Removed " << removed << " temporary output file" << (removed == 1 ? "" : "s")
                     << " that an interrupted run left in the save path.";
    }
}

// Collects the fast5 files as file name to folder, then pairs them up through the index. The
// extension is compared exactly, so "a.FAST5" is passed over. As the key is the bare name,
// "x/a.fast5" and "y/a.fast5" share one entry.
void Basecaller1D2::GetFileList() {
    // A name met again takes the folder visited last.
    Fast5Listing listing;
    Common::WalkInputFolder(
        params.input_path, params.recursive,
        [](const fs::path& path) { return path.extension() == ".fast5"; },
        [&listing](const fs::path& path) {
            listing[path.filename().string()] = path.parent_path().string();
        });
    FindReadPairs(listing);
    QLOG_MESSAGE << "Found " << readPairs.size() << " read pairs to process.";
}

void Basecaller1D2::FindReadPairs(const Fast5Listing& listing) {
    // The qualifier is needed: inside the class the plain name finds this member, which hides the
    // free function that does the matching. The pairs are written into readPairs, which Setup
    // submits and Run counts.
    Quarro::FindReadPairs(params.index_file, listing, telemetry.get(), readPairs);
}

// Starts the callers and blocks until they are done, looking at the completed count every 100 ms
// to move the progress bar. In quiet mode there is no bar, but the loop still does the waiting.
void Basecaller1D2::WaitWithProgress() {
    const std::uint64_t n = readPairs.size();
    if (!params.quiet) {
        progress = std::make_unique<boost::timer::progress_display>(n, std::cout, "\n", "", "");
    }
    parallelCaller = std::make_unique<BasecallPipeline::ParallelCaller>(
        dataHandler.get(), params, callers, std::shared_ptr<BasecallPipeline::Pipeline>());
    std::uint64_t done = 0;
    while (parallelCaller->WaitWhileRunning(std::chrono::milliseconds(100))) {
        const std::uint64_t completed = dataHandler->NumReadsCompleted();
        // The bar takes increments, not totals: if 3 pairs were done at the last look and 7 are
        // now, it moves by 4.
        if (completed > done) {
            if (progress) {
                *progress += completed - done;
            }
            done = completed;
        }
    }
    if (progress) {
        // Pairs completed after the last look have not been shown yet. With 10 pairs and 7 shown,
        // the remaining 3 are added so that the bar ends full.
        if (n > done) {
            *progress += n - done;
        }
        progress.reset();
    }
}

// Does nothing until WaitWithProgress has created the parallel caller.
void Basecaller1D2::StopCaller() {
    if (parallelCaller) {
        parallelCaller->Stop();
    }
}

void Basecaller1D2::Run() {
    const std::int64_t start = SteadyNs();
    WaitWithProgress();
    const std::int64_t end = SteadyNs();
    QLOG_MESSAGE << CallerTimeRecord(start, end, dataHandler->NumSamplesCompleted());
    // Read after the wait has ended, when the callers no longer change the counts.
    const DataSource::FileDataHandlerMD::PairCounts counts = dataHandler->Counts();
    QLOG_MESSAGE << "Read pairs: " << readPairs.size() << " found, " << counts.called << " called, "
                 << counts.not_aligned << " uncalled (strands do not align), " << counts.not_called
                 << " uncalled (call failed), " << counts.not_loaded << " not loaded.";
    // No pair may be lost to a loader failure, and every record must be on
    // disk under its own name, before the run may report success.
    dataHandler->ThrowIfLoaderFailed();
    // Not reached when the loader failed, so the outputs of such a run are not completed and
    // cannot replace earlier ones. Finish belongs to the fastq processor and not to the general
    // interface, hence the cast.
    if (auto* fastq = dynamic_cast<DataSource::FastqProcessor*>(&dataHandler->GetFileProcessor())) {
        fastq->Finish();
    }
    // The results are complete by now, so a telemetry error is logged as a warning and does not
    // turn a good run into a failed one.
    try {
        telemetry->SendPings();
    } catch (const std::exception& e) {
        QLOG_WARNING << "Could not write the telemetry of the run: " << EscapeForLog(e.what());
    }
}

}  // namespace Quarro

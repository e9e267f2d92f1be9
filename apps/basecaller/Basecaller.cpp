#include "apps/basecaller/Basecaller.h"

#include <chrono>
#include <functional>
#include <cmath>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "alignment/CalibrationDetector.h"
#include "apps/basecaller/Fast5FileMapper.h"
#include "apps/basecall_common/RunTiming.h"
#include "pipeline/stages/BarcodingNode.h"
#include "common/ReadIdWhitelist.h"
#include "common/logger/Log.h"
#include "data_source/FastqProcessor.h"
#include "data_source/FileDataHandler1D.h"
#include "data_source/ResumeState.h"
#include "nn/loader/BasecallConfig.h"
#include "nn/loader/BasecallConfigManager.h"
#include "ipc/BasecallClient.h"
#include "pipeline/BufferedCaller.h"
#include "pipeline/ParallelCaller.h"
#include "pipeline/Pipeline.h"
#include "pipeline/ReadCaller.h"
#include "telemetry/BasecallTelemetry.h"

namespace Quarro {

namespace fs = boost::filesystem;

namespace {

constexpr const char* kSummaryFileName = "sequencing_summary.txt";
// A reply from the basecall server is awaited for four polls of this.
constexpr std::uint32_t kServerReplyTimeoutMs = 2000;
// Reads each client may hold waiting to be passed to the server.
constexpr std::uint64_t kMaxPendingReads = 20;

}  // namespace

std::string CalibrationReferencePath(const fs::path& dataPath, const std::string& reference) {
    const fs::path path(reference);
    return path.is_absolute() ? path.string() : (dataPath / path).string();
}

Basecaller::Basecaller(const ClientParams& params_) : params(params_) {}

Basecaller::~Basecaller() = default;

void Basecaller::Setup() {
    const std::int64_t start = GetSteadyTimeMs();
    const fs::path savePath(params.save_path);

    // Resuming: what the earlier run finished is skipped, its batches are
    // not numbered again, and its unfinished output is cut away (only after
    // every earlier record has been checked).
    std::set<std::string> processed;
    std::uint32_t firstBatchId = 0;
    std::optional<DataSource::ResumeState> resume;
    if (params.resume) {
        resume = DataSource::ResumeState::Load(params.save_path);
        firstBatchId = resume->FirstBatchId();
        processed = resume->ProcessedCanonical();
    }

    telemetry =
        std::make_unique<DataSource::BasecallTelemetry>(GetVersionString(), params, params.save_path, false);

    if (params.calib_detect) {
        // The reference loads now, so that a bad one stops the run before any
        // read is called.
        calibrationDetector = std::make_unique<CalibrationDetector>(
            params.calib_min_sequence_length, params.calib_max_sequence_length,
            CalibrationReferencePath(params.GetDataPath(), params.calib_reference),
            params.calib_min_coverage);
    }

    std::uint64_t modelStride = 0;
    if (params.service_mode) {
        // The server holds the model; every caller is a client of it,
        // registered under the configuration file's stem.
        const std::string configName = fs::path(params.configFile).stem().string();
        for (std::uint64_t i = 0; i < params.num_callers; ++i) {
            auto client = std::make_shared<BasecallService::BasecallClient>(
                params.port, kServerReplyTimeoutMs, params.max_block_size, kMaxPendingReads,
                params.disable_events, params.post_out, configName, params.barcoding.barcode_kits,
                params.barcoding.trim_barcodes, std::function<void()>(),
                params.server_progress_timeout * 1000);
            client->u_substitution = params.u_substitution;
            client->reverse_sequence = params.reverse_sequence;
            callers.push_back(std::move(client));
        }
        if (!callers.empty() && callers.front()) {
            modelStride = callers.front()->model_stride;
        }
    } else {
        auto manager = std::make_shared<BasecallCore::BasecallConfigManager>();
        auto config = std::make_shared<BasecallCore::BasecallConfig>("", params.model_file,
                                                                     AsyncCaller::CallSettingsOf(params));
        manager->AddConfig(config);
        modelStride = config->is_raw_model ? config->event_stride : 0;
        callers = BasecallPipeline::MakeCpuCallers(params, config);
    }
    if (callers.empty() || !callers.front()) {
        QLOG_ERROR << "Basecallers not initialised correctly.";
        throw std::runtime_error("Basecallers not initialised correctly.");
    }

    summaryFilePath = (savePath / kSummaryFileName).string();
    summaryColumns = DataSource::BasecallerSummaryColumns(
        params.calib_detect, !params.barcoding.barcode_kits.empty(), params.barcoding.trim_barcodes);

    if (resume) {
        resume->CutOutputs(summaryColumns);
        CountResumedReads(resume->State().processedInputs, modelStride);
    }
    auto processor = std::make_unique<DataSource::FastqProcessor>(
        params.save_path, params.records_per_fastq, params.compress_fastq, params.num_callers,
        summaryFilePath, params.min_qscore, summaryColumns, params.resume, params.qscore_filtering,
        telemetry.get());
    std::unique_ptr<DataSource::FileDataHandler1D::FileMapper> mapper;
    if (params.fast5_out) {
        mapper = std::make_unique<Fast5FileMapper>(params.input_path, (savePath / "workspace").string());
    }
    dataHandler = std::make_unique<DataSource::FileDataHandler1D>(
        modelStride, std::move(processor), std::move(mapper), params.read_batch_size, firstBatchId,
        telemetry.get(), calibrationDetector.get(), params.barcoding.barcode_kits,
        params.barcoding.trim_barcodes);

    if (resume) {
        // A read the earlier run wrote is read already: a copy of it in a file
        // the earlier run had not finished (or one added since) is skipped.
        resume->ForEachKeptRead([this](const std::string& readId, const std::string& fileName) {
            dataHandler->RegisterEarlierRead(readId, fileName);
        });
    }

    // The filter is in place before the first file name reaches the loader.
    // A list that names no read (empty, or blank lines only) calls none: a
    // user who gave a list never wants every read instead.
    if (!params.read_id_list.empty()) {
        std::unordered_set<std::string> whitelist = Common::getReadIdWhitelist(params.read_id_list);
        whitelist.erase("");
        readIdListEmpty = whitelist.empty();
        if (whitelist.empty()) {
            QLOG_WARNING << "The read id list " << Common::logging::EscapeForLog(params.read_id_list)
                         << " names no read; no read will be called.";
        }
        dataHandler->SetReadIdWhitelist(whitelist);
    }

    GetFileList(processed);
    dataHandler->SubmitFilenames(std::vector<std::string>(inputFiles.begin(), inputFiles.end()));
    dataHandler->NoMoreData();
    QLOG_MESSAGE << "Init time: " << (GetSteadyTimeMs() - start) << " ms";
}

std::uint64_t Basecaller::EstimateProgress(std::uint64_t completed, float meanReadsPerFile, float fileCount) {
    const float expected = meanReadsPerFile * fileCount;
    if (!(expected > 0.0f) || !std::isfinite(expected)) {
        return 0;
    }
    const float estimate = static_cast<float>(completed * 100) / expected;
    if (!std::isfinite(estimate)) {
        return 0;
    }
    return static_cast<std::uint64_t>(estimate);
}

void Basecaller::RunPipeline() {
    if (!params.quiet) {
        progress = std::make_unique<boost::timer::progress_display>(100, std::cout, "\n", "", "");
    }
    const float fileCount = static_cast<float>(inputFiles.size());
    auto pipeline = std::make_shared<BasecallPipeline::Pipeline>();
    if (!params.barcoding.barcode_kits.empty()) {
        std::shared_ptr<BasecallPipeline::PipelineNode> barcoding =
            std::make_shared<BasecallPipeline::BarcodingNode>((params.GetDataPath() / "barcoding").string(),
                                                              params.barcoding, params.num_barcode_threads);
        pipeline->AddNode(barcoding);
    }
    parallelCaller =
        std::make_unique<BasecallPipeline::ParallelCaller>(dataHandler.get(), params, callers, pipeline);
    std::uint64_t shown = 0;
    // The progress is refreshed every 100 ms; the end of the run ends the
    // wait at once, so the caller time below is exact.
    while (parallelCaller->WaitWhileRunning(std::chrono::milliseconds(100))) {
        const std::uint64_t estimate =
            EstimateProgress(dataHandler->NumReadsCompleted(), dataHandler->GetMeanReadsPerFile(), fileCount);
        if (estimate > shown) {
            if (progress) {
                *progress += estimate - shown;
            }
            shown = estimate;
        }
    }
    if (progress) {
        // Wraps around when the estimate passed 100, leaving the count at 100.
        *progress += 100 - shown;
        progress.reset();
    }
}

void Basecaller::Run() {
    const std::int64_t start = SteadyNs();
    RunPipeline();
    const std::int64_t end = SteadyNs();
    QLOG_MESSAGE << CallerTimeRecord(start, end, dataHandler->NumSamplesCompleted());
    QLOG_MESSAGE << "Finishing up any open output files.";
    dataHandler->FinishFast5Output();
    // Success is reported only once every fastq and summary line is on disk
    // and no input was lost to a loader failure.
    if (auto* fastq = dynamic_cast<DataSource::FastqProcessor*>(&dataHandler->GetFileProcessor())) {
        fastq->Finish();
    }
    dataHandler->ThrowIfLoaderFailed();
    // Each skipped file or read was a warning of its own (an uncalled read
    // has its summary row); the counts close the run so none goes unnoticed
    // in a long output.
    const std::uint64_t badFolders = skippedInputFolders;
    const std::uint64_t badFiles = dataHandler->NumUnreadableFiles() + skippedInputFiles;
    const std::uint64_t badReads = dataHandler->NumUnreadableReads();
    const std::uint64_t duplicates = dataHandler->NumDuplicateReads();
    const std::uint64_t uncalled = dataHandler->NumUncalledReads();
    if (badFolders != 0 || badFiles != 0 || badReads != 0 || duplicates != 0 || uncalled != 0) {
        const auto count = [](std::uint64_t n, const char* what) {
            return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
        };
        QLOG_WARNING << (badFolders != 0 ? count(badFolders, "input folder") + ", " : std::string())
                     << count(badFiles, "input file") << " and " << count(badReads, "read")
                     << " could not be read, " << duplicates
                     << (duplicates == 1 ? " second copy of a read id was"
                                         : " second copies of read ids were")
                     << " skipped and " << count(uncalled, "read")
                     << " could not be called; the rest was called.";
    }
    // A list that names reads, none of which is in the input, calls nothing:
    // said, as a mistyped list or the wrong input folder would be.
    if (!params.read_id_list.empty() && !readIdListEmpty && dataHandler->NumListedReadsFound() == 0) {
        QLOG_WARNING << "The read id list " << Common::logging::EscapeForLog(params.read_id_list)
                     << " names none of the " << dataHandler->NumReadsFound()
                     << " reads of this run's input files; no read was called.";
    }
    // A resume that found everything done has nothing to report: the
    // document of the run it continues stays as it was (one is written only
    // when the earlier run ended before writing its own).
    boost::system::error_code error;
    if (params.resume && inputFiles.empty() &&
        fs::exists(fs::path(params.save_path) / "sequencing_telemetry.js", error)) {
        QLOG_MESSAGE << "Nothing left to call; the telemetry document is kept as it was.";
        return;
    }
    // Every read is on disk by now. The usage reports cannot fail the run;
    // the telemetry document is an output like the others, and a run that
    // could not write it has failed.
    telemetry->SendPings();
}

}  // namespace Quarro

// Telemetry of a resumed run: the reads an earlier, interrupted run called
// count again, so the document describes the whole run and not only its
// last part. Each kept summary row gives the called read's figures; the
// read's own meta data (run, channel, tracking and context records) comes
// from its input file, read once more the way the loader reads it.

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "apps/basecaller/Basecaller.h"
#include "common/TsvTable.h"
#include "common/logger/Log.h"
#include "data_api/ReadSource.h"
#include "data_api/fast5/IsolatedReadSource.h"
#include "data_api/raw/ReadSource.h"
#include "data_source/FileDataHandler1D.h"
#include "pipeline/ChunkData1D.h"
#include "pipeline/ReadHolder1D.h"
#include "telemetry/BasecallTelemetry.h"

namespace Quarro {

namespace fs = boost::filesystem;
using Common::logging::EscapeForLog;

namespace {

// Fast5 files are read through a reader process, as the loader reads them.
std::unique_ptr<DataAPI::ReadSource> OpenInput(const std::string& name,
                                               std::shared_ptr<DataAPI::Fast5::ReaderProcess>& reader) {
    if (fs::path(name).extension() == ".fast5") {
        // The reader is made for the first fast5 input and handed back through the caller's
        // pointer, so later fast5 inputs share it; a run with none starts none.
        if (!reader) {
            reader = std::make_shared<DataAPI::Fast5::ReaderProcess>(
                DataSource::FileDataHandler1D::kReaderTimeoutSeconds);
        }
        return std::make_unique<DataAPI::Fast5::IsolatedReadSource>(reader, name);
    }
    return std::make_unique<DataAPI::SimpleRaw::ReadSource>(name, 4);
}

}  // namespace

// Setup calls this after the summary has been cut back to its kept rows and before any new read is
// called, and it needs the telemetry and the summary path in place. It joins those rows with the
// finished input files by file name and read id. Standard exceptions end as warnings, so a gap in
// the telemetry does not stop the resumed run.
void Basecaller::CountResumedReads(const std::set<std::string>& processedInputs, std::uint64_t modelStride) {
    if (processedInputs.empty()) {
        return;
    }
    Common::TsvTable summary;
    try {
        summary.Load(summaryFilePath);
    } catch (const std::exception& e) {
        QLOG_WARNING << "The telemetry leaves out the reads of the earlier run: " << EscapeForLog(e.what());
        return;
    }
    const auto column = [&summary](const char* name) { return summary.GetColumnIndex(name); };
    const int fileColumn = column("filename");
    const int idColumn = column("read_id");
    // Without both of these columns no row can be traced to its read, so nothing is counted.
    if (fileColumn < 0 || idColumn < 0 || summary.NumRows() == 0) {
        return;
    }
    std::vector<std::string> files, ids, passes;
    std::vector<float> durations, qscores, medians, mads;
    std::vector<std::uint64_t> lengths;
    // Every column is loaded before the first read is registered, so a failure here leaves out all
    // earlier reads instead of counting some with partial figures.
    try {
        summary.GetColumn(fileColumn, files, std::string());
        summary.GetColumn(idColumn, ids, std::string());
        summary.GetColumn(column("passes_filtering"), passes, std::string());
        summary.GetColumn(column("template_duration"), durations, 0.0f);
        summary.GetColumn(column("sequence_length_template"), lengths, std::uint64_t{0});
        summary.GetColumn(column("mean_qscore_template"), qscores, 0.0f);
        summary.GetColumn(column("median_template"), medians, 0.0f);
        summary.GetColumn(column("mad_template"), mads, 0.0f);
    } catch (const std::exception& e) {
        QLOG_WARNING << "The telemetry leaves out the reads of the earlier run: " << EscapeForLog(e.what());
        return;
    }
    // Rows by the base name of their input file and read id.
    std::map<std::string, std::map<std::string, std::size_t>> rows;
    // The row number indexes all the column vectors alike. If rows 3 and 7 name the same file and
    // read id, 7 replaces 3 and the read counts once.
    for (std::size_t r = 0; r < files.size(); ++r) {
        rows[files[r]][ids[r]] = r;
    }
    std::shared_ptr<DataAPI::Fast5::ReaderProcess> reader;
    for (const std::string& input : processedInputs) {
        const auto found = rows.find(fs::path(input).filename().string());
        if (found == rows.end()) {
            continue;
        }
        // The try block covers one input: a failure drops the remaining reads of that file, keeps
        // those already counted, and the loop goes on to the next file.
        try {
            const std::unique_ptr<DataAPI::ReadSource> source = OpenInput(input, reader);
            for (const auto& [id, r] : found->second) {
                const auto read = source->GetRead(id);
                telemetry->RegisterRead(read->metadata, static_cast<std::int32_t>(read->duration),
                                        read->start_time, static_cast<float>(read->sampling_rate));
                AsyncCaller::ReadHolder1D holder;
                holder.info.read_id = id;
                holder.info.run_id = read->run_id;
                holder.info.start_time = read->start_time;
                holder.info.duration = read->duration;
                holder.info.sampling_rate = static_cast<float>(read->sampling_rate);
                // Seconds back to samples: 2.5 s at 4000 samples per second gives 10000. Rounding
                // matters because a product just below a whole number would lose a sample if
                // truncated.
                holder.info.template_length =
                    static_cast<std::uint64_t>(std::llround(durations[r] * read->sampling_rate));
                holder.info.median = medians[r];
                holder.info.mad = mads[r];
                // Zero when a locally loaded model is not a raw one, as Setup passes it.
                holder.model_stride = modelStride;
                holder.mean_qscore = qscores[r];
                holder.passes_filtering = passes[r] == "TRUE";
                // The bases are not taken from the summary, only their number: a length of 450
                // becomes 450 N's, so the length is right but the letters mean nothing.
                holder.sequence.assign(lengths[r], 'N');
                // One chunk carries the whole placeholder sequence, however the read was split
                // when it was called.
                auto chunk = std::make_unique<AsyncCaller::ChunkData1D>();
                chunk->sequence = holder.sequence;
                holder.chunks.push_back(std::move(chunk));
                telemetry->AddCalledRead(holder);
            }
        } catch (const std::exception& e) {
            QLOG_WARNING << "The telemetry leaves out reads of " << EscapeForLog(input) << ": "
                         << EscapeForLog(e.what());
        }
    }
}

}  // namespace Quarro

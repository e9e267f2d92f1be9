#pragma once
// The basecaller's file processor: writes each called read's fastq record
// and its row of the sequencing summary, decides whether the read passes
// the quality filter, reports it to its batch and to the run telemetry.

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/StagedOutputs.h"
#include "data_source/FastqWriter.h"
#include "pipeline/FileProcessor.h"

namespace DataSource {

class BasecallTelemetry;

class FastqProcessor : public AsyncCaller::FileProcessor {
public:
    // The tab-separated summary, one row per read, rows never interleaved.
    class SummaryFile {
    public:
        // With `staging`, the file is written under its temporary name.
        SummaryFile(std::string path, std::vector<std::string> columns, bool append,
                    Common::StagedOutputs* staging = nullptr);
        // Writes one whole row; throws when the file cannot take it.
        void WriteRow(const AsyncCaller::ReadHolder& read);
        // From now on rows are held and written at Close in the order of
        // their reads' tags, whatever order the reads come back in.
        void KeepRowsInReadTagOrder();
        void Flush();
        void Close();

    private:
        void checkWritten();
        void writeText(const std::string& text);

        std::mutex mutex;
        std::vector<std::string> columns;
        std::ofstream file;
        std::string path;
        bool ordered = false;
        std::map<std::uint64_t, std::string> heldRows;  // by read tag, while `ordered`
    };

    // `telemetry` may be null; it is not owned. With `replaceOnFinish` the
    // summary and the fastq files replace the files of the same names only
    // when Finish succeeds; until then they are written under temporary
    // names, which a processor destroyed without Finish removes.
    FastqProcessor(const std::string& savePath, std::uint64_t recordsPerFile, bool compress,
                   std::uint64_t numSlots, const std::string& summaryPath, float minQscore,
                   std::vector<std::string> columns, bool append, bool splitPassFail,
                   BasecallTelemetry* telemetry, bool replaceOnFinish = false);
    ~FastqProcessor() override;

    void ProcessRead(AsyncCaller::ReadHolder& read, int slot) override;

    // Makes a completed batch durable: flushes the summary and closes the
    // batch's fastq files in every slot (a gzip file gets its trailer). To be
    // run when the batch completes, before its completion is logged.
    void CompleteBatch(std::uint32_t batchId);
    // Closes the summary and every fastq file, throwing on a failure, so that
    // the run can only report success once all output is on disk (and, with
    // `replaceOnFinish`, under its own names). Later reads fail.
    void Finish();

    bool Passes(float meanQscore) const { return minQscore <= meanQscore; }

    // The summary's rows in the order of the reads' tags (the order a data
    // handler that numbers its reads as it hands them out gave them) rather
    // than the order the calls complete in; for output that is written only
    // once complete (`replaceOnFinish`), as the rows wait in memory.
    void KeepSummaryRowsInReadTagOrder() { summary->KeepRowsInReadTagOrder(); }

private:
    // Before the files it names, so that it outlives them.
    std::unique_ptr<Common::StagedOutputs> staging;
    std::unique_ptr<Common::BasecallFastqWriter> fastqWriter;
    std::unique_ptr<SummaryFile> summary;
    float minQscore;
    BasecallTelemetry* telemetry;
};

// The basecaller's summary columns in file order: 18 always, 12 more with
// calibration-strand detection, 17 more with barcoding and 2 more when
// barcodes are also trimmed.
std::vector<std::string> BasecallerSummaryColumns(bool calibrationDetection, bool barcoding,
                                                  bool trimBarcodes);

}  // namespace DataSource

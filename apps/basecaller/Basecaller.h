#pragma once
// One basecalling run of quarro_basecaller: Setup builds every component in
// a fixed order and submits the input files, Run drives the pipeline with a
// progress bar and finishes the output, and the destructor stops the parts
// in the reverse order of their declaration.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/timer/progress_display.hpp>

#include "apps/basecaller/ClientParams.h"
#include "common/TimeUtils.h"
#include "common/Version.h"

class CalibrationDetector;

namespace AsyncCaller {
class ReadCaller;
}
namespace BasecallPipeline {
class ParallelCaller;
}
namespace DataSource {
class BasecallTelemetry;
class FileDataHandler1D;
}  // namespace DataSource

namespace Quarro {

using Common::GetSteadyTimeMs;

// The calibration reference as given when it is absolute, else inside the
// data path.
std::string CalibrationReferencePath(const boost::filesystem::path& dataPath, const std::string& reference);

class Basecaller {
public:
    explicit Basecaller(const ClientParams& params);
    Basecaller(const Basecaller&) = delete;
    Basecaller& operator=(const Basecaller&) = delete;
    // Releases the members in the reverse order of their declaration: the
    // progress display, the parallel caller, the read callers, the data
    // handler (before the calibration detector and the telemetry, which its
    // threads use through plain pointers), the detector, the telemetry, the
    // lists, the parameter copy.
    ~Basecaller();

    void Setup();
    void Run();

    // The input files in submission order (filled by Setup).
    const std::list<std::string>& InputFiles() const { return inputFiles; }
    const std::vector<std::string>& SummaryColumns() const { return summaryColumns; }

    // Fills the input file list from the input folder (leaving out the files
    // in `processed`) or, without an input path, from standard input. A
    // second name of a file listed already, and the run's own output, are
    // skipped with a warning; files and folders that cannot be examined are
    // skipped with a warning and counted.
    void GetFileList(const std::set<std::string>& processed);
    std::uint64_t NumSkippedInputFiles() const { return skippedInputFiles; }
    std::uint64_t NumSkippedInputFolders() const { return skippedInputFolders; }

    // Progress estimate in percent: completed reads against the expected
    // reads of all input files; 0 when nothing is expected yet.
    static std::uint64_t EstimateProgress(std::uint64_t completed, float meanReadsPerFile, float fileCount);

private:
    void RunPipeline();
    // Resuming: registers with the telemetry the reads of the kept summary
    // rows, from the finished input files they came from.
    void CountResumedReads(const std::set<std::string>& processedInputs, std::uint64_t modelStride);
    // Appends `name` unless its `identity` (the file it resolves to) is
    // listed already; false when it was not taken.
    bool takeInputFile(const std::string& name, const std::string& identity);

    ClientParams params;
    std::string summaryFilePath;
    // The read-id list names no read (said at set-up already).
    bool readIdListEmpty = false;
    std::list<std::string> inputFiles;
    std::vector<std::string> summaryColumns;
    std::unique_ptr<DataSource::BasecallTelemetry> telemetry;
    std::unique_ptr<CalibrationDetector> calibrationDetector;  // only with "calib_detect"
    std::unique_ptr<DataSource::FileDataHandler1D> dataHandler;
    std::vector<std::shared_ptr<AsyncCaller::ReadCaller>> callers;
    std::unique_ptr<BasecallPipeline::ParallelCaller> parallelCaller;
    std::unique_ptr<boost::timer::progress_display> progress;
    // The files listed, by the file each name resolves to, with the name
    // listed, so that no file is listed twice.
    std::map<std::string, std::string> listedFiles;
    std::uint64_t skippedInputFiles = 0;
    std::uint64_t skippedInputFolders = 0;
};

}  // namespace Quarro

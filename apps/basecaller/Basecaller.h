#pragma once
// One basecalling run of quarro_basecaller: Setup builds every component in
// a fixed order and submits the input files, Run drives the pipeline with a
// progress bar and finishes the output, and the destructor stops the parts
// in the reverse order of their declaration.

#include <cstdint>
#include <list>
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
    // in `processed`) or, without an input path, from standard input.
    void GetFileList(const std::set<std::string>& processed);

    // Progress estimate in percent: completed reads against the expected
    // reads of all input files; 0 when nothing is expected yet.
    static std::uint64_t EstimateProgress(std::uint64_t completed, float meanReadsPerFile, float fileCount);

private:
    void RunPipeline();
    // Resuming: registers with the telemetry the reads of the kept summary
    // rows, from the finished input files they came from.
    void CountResumedReads(const std::set<std::string>& processedInputs, std::uint64_t modelStride);

    ClientParams params;
    std::string summaryFilePath;
    std::list<std::string> inputFiles;
    std::vector<std::string> summaryColumns;
    std::unique_ptr<DataSource::BasecallTelemetry> telemetry;
    std::unique_ptr<CalibrationDetector> calibrationDetector;  // only with "calib_detect"
    std::unique_ptr<DataSource::FileDataHandler1D> dataHandler;
    std::vector<std::shared_ptr<AsyncCaller::ReadCaller>> callers;
    std::unique_ptr<BasecallPipeline::ParallelCaller> parallelCaller;
    std::unique_ptr<boost::timer::progress_display> progress;
    // Canonical paths of the files listed, so that no file is listed twice.
    std::set<std::string> listedFiles;
};

}  // namespace Quarro

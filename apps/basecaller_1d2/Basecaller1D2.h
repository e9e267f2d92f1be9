#pragma once
// One run of quarro_basecaller_1d2: Setup builds the telemetry and the
// paired read callers with their pre-aligners, finds the read pairs, then
// builds the fastq output and the paired-read data handler and submits the
// pairs; Run calls them with a progress bar, logs what became of them and
// only then puts the output in place. The members are released in the
// reverse order of their declaration: the progress display, the parallel
// caller, the callers, the data handler (whose loader thread and file
// processor use the telemetry), then the telemetry.

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/timer/progress_display.hpp>

#include "apps/basecaller_1d2/Basecall1D2Params.h"
#include "apps/basecaller_1d2/ReadPairDiscovery.h"
#include "data_source/FilePair.h"

namespace AsyncCaller {
class ReadCaller;
}
namespace BasecallPipeline {
class ParallelCaller;
}
namespace DataSource {
class BasecallTelemetry;
class FileDataHandlerMD;
}  // namespace DataSource

namespace Quarro {

class Basecaller1D2 {
public:
    explicit Basecaller1D2(const Basecall1D2Params& params);
    Basecaller1D2(const Basecaller1D2&) = delete;
    Basecaller1D2& operator=(const Basecaller1D2&) = delete;
    ~Basecaller1D2();

    void Setup();
    void Run();

    // Lists the input folder and finds the read pairs in the index file.
    void GetFileList();
    // Removes the temporary outputs an interrupted run left.
    void RemoveLeftoverOutputs();
    // Reads the index file against the listing and appends the pairs found.
    void FindReadPairs(const Fast5Listing& listing);

    // Runs the parallel caller to its end, with a progress bar unless quiet.
    void WaitWithProgress();
    // Asks the parallel caller to stop.
    void StopCaller();

    const std::list<DataSource::FilePair>& ReadPairs() const { return readPairs; }
    const std::vector<std::string>& SummaryColumns() const { return summaryColumns; }

private:
    Basecall1D2Params params;
    std::string summaryPath;
    std::list<DataSource::FilePair> readPairs;
    std::vector<std::string> summaryColumns;
    std::unique_ptr<DataSource::BasecallTelemetry> telemetry;
    std::unique_ptr<DataSource::FileDataHandlerMD> dataHandler;
    std::vector<std::shared_ptr<AsyncCaller::ReadCaller>> callers;
    std::unique_ptr<BasecallPipeline::ParallelCaller> parallelCaller;
    std::unique_ptr<boost::timer::progress_display> progress;
};

// The 20 columns of the paired-read summary, in file order.
std::vector<std::string> PairSummaryColumns();

}  // namespace Quarro

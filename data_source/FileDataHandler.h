#pragma once
// The base of the data handlers that feed the pipeline from input files: it
// owns the file processor that receives called reads, runs the loader
// thread that keeps asking the derived class for more input, fills read
// holders from input reads, and keeps caches of k-mer tables.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/any.hpp>

#include "common/FailureLatch.h"
#include "data_api/ReadData.h"
#include "data_api/types/AnyToNumber.h"
#include "pipeline/DataHandler.h"
#include "pipeline/FileProcessor.h"
#include "pipeline/ReadHolder1D.h"

namespace DataSource {

class FileDataHandler : public AsyncCaller::DataHandler {
public:
    // Takes the processor over (a plain one when `processor` is empty). The
    // loader thread is started by the derived constructor (startWorkerThread),
    // once its own members exist.
    FileDataHandler(std::uint64_t modelStride, std::unique_ptr<AsyncCaller::FileProcessor> processor,
                    std::int32_t dim);
    ~FileDataHandler() override;

    bool IsActive() override { return active; }

    virtual void NoMoreData() = 0;
    virtual std::uint64_t NumPendingFiles() = 0;
    virtual std::uint64_t NumReadsCompleted() = 0;
    virtual std::uint64_t NumBlocksCompleted() = 0;
    virtual std::uint64_t NumSamplesCompleted() = 0;

    // The loader thread's body; never lets an exception escape.
    void WorkerLoop();
    // Stops and joins the loader thread; false when it had failed.
    bool JoinWorkerThread();

    // Throws std::runtime_error with the loader thread's failure text when
    // it failed. The failure stays recorded for the life of the handler, so
    // the run can refuse to report success after it.
    void ThrowIfLoaderFailed() const;

    // Fills the holder from one input read. Every failure is an exception;
    // the holder is then partly filled.
    bool FillReadInfo(const std::shared_ptr<DataAPI::ReadData>& read, AsyncCaller::ReadHolder1D& holder);

    // A number held in a dynamically typed metadata value, whatever its
    // numeric kind; text is refused.
    template <typename T>
    static T AnyToNumber(const boost::any& value) {
        return DataAPI::AnyToNumber<T>(value);
    }

    // All 4^k k-mers of length k over "ACGT", in lexicographic order; built on
    // first use, the reference stays valid for the life of the handler.
    const std::vector<std::string>& GetKmerList(std::uint16_t k);
    // k-mer text to its position in GetKmerList(k).
    const std::map<std::string, std::int32_t>& GetKmerIndexMap(std::uint16_t k);

    AsyncCaller::FileProcessor& GetFileProcessor() { return *fileProcessor; }

    // The file name part of a path, in double quotes, with a double quote or
    // an ampersand inside it preceded by an ampersand: how the handlers'
    // messages name an input file.
    static std::string QuotedFileName(const std::string& path);

protected:
    // Loads one more piece of input: true when something was done (the loader
    // calls again at once), false when nothing could be done now (it waits
    // 10 ms). The derived class clears `active` and `running` when all input
    // is used up.
    virtual bool loadRead() { return false; }

    void startWorkerThread();
    // The loader's error text, handed over once: empty when there is none or
    // it was already taken.
    std::string takeErrorText() { return loaderFailure.Take(); }

    std::uint64_t modelStride;
    std::unique_ptr<AsyncCaller::FileProcessor> fileProcessor;
    std::atomic<bool> active{true};
    std::atomic<bool> running{true};
    // Its text is reported once by the derived handler and stays for
    // ThrowIfLoaderFailed.
    Common::FailureLatch loaderFailure;
    std::thread loaderThread;
    std::mutex kmerIndexMutex;
    std::mutex kmerListMutex;
    std::map<std::uint16_t, std::vector<std::string>> kmerLists;
    std::map<std::uint16_t, std::map<std::string, std::int32_t>> kmerIndexMaps;

private:
    // For the loader's catch block: keeps the failure and stops loading.
    void recordFailure();
};

}  // namespace DataSource

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/any.hpp>

#include "common/FailureLatch.h"
#include "data_api/ReadSource.h"
#include "data_api/SummaryData.h"
#include "data_api/types/AttributeMap.h"
#include "data_api/views/DataView.h"

namespace DataAPI {

// One called read to be written: built by a producer, owned by the writer
// once queued.
struct BasecallData {
    std::string readId;
    uint32_t batchId = 0;
    AttributeMap segmentationAttributes;
    // The writer adds "segmentation": the name of the segmentation group.
    AttributeMap basecallAttributes;
    SummaryData segmentationSummary;
    SummaryData basecallSummary;
    // The storage that owns the elements, and a view over it whose attribute
    // "_name_" names the data set below "BaseCalled_template/".
    std::vector<std::pair<boost::any, std::unique_ptr<skua::data_wrappers::DataView>>> dataSets;
};

// Adds basecall results to output files on a worker thread of its own, so
// the threads that call reads never wait for the file layer. Producers queue
// one record per read; the worker opens the read's output file, adds a
// "Segmentation" and a "Basecall_1D" analysis with their summaries and data
// sets, and reports the read through the completion hook.
//
// A worker failure is stored and thrown, once, by the next public call;
// after that the writer behaves as a stopped one. How an output file is
// opened is left to derived classes, whose destructors must call
// shutdown() so the worker stops before their part of the object is gone.
class BasecallWriter {
public:
    enum class Status : int32_t {
        Run = 0,      // write queued records as they come
        Pause = 1,    // asked to pause; the worker turns it into Idle
        Kill = 2,     // stop once the queue is empty; fail if it is not
        Finish = 3,   // write everything queued, then go Idle
        Idle = 4,     // the worker waits (also a new writer's status)
        Stopped = 5,  // the worker has ended or will end; final
    };

    // Called on the worker thread with the record's batch id after each read
    // written; the owner binds it to its batch bookkeeping.
    using CompletionHook = std::function<void(uint32_t batchId)>;

    BasecallWriter(CompletionHook onReadWritten, uint64_t maxQueued);
    virtual ~BasecallWriter();

    BasecallWriter(const BasecallWriter&) = delete;
    BasecallWriter& operator=(const BasecallWriter&) = delete;

    // Starts or resumes the worker.
    void Start();
    // Sends every listed read to `outputFile` (a later assignment replaces an
    // earlier one).
    void AssignReads(const std::string& outputFile, const std::vector<std::string>& readIds);
    // Queues the record, waiting while the queue is full. The record is moved
    // from only when it is queued; otherwise it stays with the caller.
    void AddBasecallData(std::unique_ptr<BasecallData>&& data);
    // Lets the worker write everything queued and go idle; with `wait`,
    // returns once it has.
    void Finish(bool wait);
    void Pause();
    bool IsBusy();
    uint64_t NumReadsWritten();
    std::size_t NumReadsQueued();
    std::size_t NumReadsFailed();
    // The reads whose writing did not take place, leaving the list empty.
    std::list<std::string> TakeFailedReads();
    // Throws the worker's failure the first time after it failed.
    void CheckWorkerError();

protected:
    // The output file as a read source; null when it is not usable.
    virtual std::unique_ptr<ReadSource> openOutputFile(const std::string& fileName) = 0;

    // Stops and joins the worker and frees what is still queued; never
    // throws (failures are logged). Safe to call more than once.
    void shutdown() noexcept;

private:
    void workerLoop() noexcept;
    bool processNextRead(std::unique_lock<std::mutex>& lock);
    bool writeRecord(BasecallData& record, const std::string& fileName);
    void joinWorker();
    // True (after throwing the failure once) when the worker has failed.
    bool failed();

    std::thread worker_;
    std::mutex joinMutex_;  // one joiner at a time
    std::atomic<uint64_t> readsWritten_{0};
    std::atomic<Status> status_{Status::Idle};
    Common::FailureLatch failure_;
    std::mutex mutex_;
    std::list<std::string> failedReads_;
    std::list<std::unique_ptr<BasecallData>> queue_;
    std::map<std::string, std::string> outputFiles_;
    uint64_t maxQueued_;
    CompletionHook onReadWritten_;
};

}  // namespace DataAPI

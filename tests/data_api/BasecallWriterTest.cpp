/*
 * Drives a writer that takes basecall records from a queue on a worker thread and stores them in
 * the file each read was assigned to. A test assigns read ids to a path, queues records, and calls
 * Finish(true), which waits for the queue and throws what went wrong in the worker. A read has to
 * be assigned before the worker takes its record, or the worker fails. The fast5 tests write into
 * copies of fixture files and read the result back through ReadSource. The others replace the
 * opening of files, so that an output can be missing, fail or block at a chosen moment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/CapturedLog.h"
#include "data_api/BasecallWriter.h"
#include "data_api/fast5/BasecallWriter.h"
#include "data_api/fast5/Fast5TestSupport.h"
#include "data_api/fast5/ReadSource.h"
#include "data_api/views/CompressedDataView.h"

namespace {

using DataAPI::BasecallData;
using DataAPI::NamedPath;
using DataApiTest::TempDir;
using Fast5Test::As;
using Fast5Test::ExpectThrowsWith;

const std::vector<std::string> kReads{"a1-read", "b2-read", "c3-read"};
// Put in front of the worker's own message when its failure is thrown on the calling thread.
const std::string kWorkerError = "Exception thrown in BasecallWriter worker thread: ";

// The batch ids reported by a writer, in order.
struct Reported {
    // Guards batches while the hook adds to it. The tests read batches without the lock, so they
    // do so only after Finish(true) has returned.
    std::mutex mutex;
    std::vector<uint32_t> batches;
    // The hook keeps a pointer to this object, so a Reported has to be declared before the writer
    // that uses it and outlive it.
    DataAPI::BasecallWriter::CompletionHook Hook() {
        return [this](uint32_t batch) {
            std::lock_guard<std::mutex> lock(mutex);
            batches.push_back(batch);
        };
    }
};

// A record as the basecaller builds it: a compressed move table and a
// fastq text, each owned by the record.
std::unique_ptr<BasecallData> MakeRecord(const std::string& readId, uint32_t batchId) {
    auto record = std::make_unique<BasecallData>();
    record->readId = readId;
    record->batchId = batchId;
    record->segmentationAttributes = {{"name", std::string("segmenter")}};
    record->basecallAttributes = {{"name", std::string("quarro")}, {"model_version", 3}};
    record->segmentationSummary.status = 1;
    record->segmentationSummary.groups["segmentation"] = {{"first_sample_template", 12}};
    record->basecallSummary.status = 1;
    record->basecallSummary.groups["basecall_1d_template"] = {{"mean_qscore", 10.5f}};

    // One at every third index and zero elsewhere; the read-back check in the first writer test
    // repeats the same rule.
    std::vector<uint8_t> moves(3000);
    for (std::size_t i = 0; i < moves.size(); ++i) {
        moves[i] = static_cast<uint8_t>(i % 3 == 0);
    }
    boost::any move_storage = std::move(moves);
    // The cast to a reference yields the vector inside the any, not a copy, so the view is built
    // over the storage that the record will own.
    auto& stored_moves = boost::any_cast<std::vector<uint8_t>&>(move_storage);
    auto move_view = std::make_unique<skua::data_wrappers::CompressedDataView>(stored_moves);
    // "_name_" becomes the name of the data set in the file; the other attributes are stored with
    // it.
    move_view->attributes = {{"_name_", std::string("Move")}, {"stride", 5}};
    move_view->Compress(1024, 1);
    // Moving a boost::any hands over its heap-held content without relocating it, so the view
    // still points at the same vector inside the record.
    record->dataSets.emplace_back(std::move(move_storage), std::move(move_view));

    boost::any fastq_storage = std::string("@" + readId + "\nACGT\n+\n!!!!\n");
    auto fastq_view = std::make_unique<skua::data_wrappers::DataView>();
    // As with the moves, the view is attached to the string inside the any and not to a temporary.
    fastq_view->SetString(boost::any_cast<std::string&>(fastq_storage));
    fastq_view->attributes = {{"_name_", std::string("Fastq")}};
    record->dataSets.emplace_back(std::move(fastq_storage), std::move(fastq_view));
    return record;
}

// A writer whose output files are opened by a test's own function.
class ScriptedWriter : public DataAPI::BasecallWriter {
public:
    using Opener = std::function<std::unique_ptr<DataAPI::ReadSource>(const std::string&)>;
    ScriptedWriter(Opener opener, uint64_t maxQueued, CompletionHook hook = {})
        : DataAPI::BasecallWriter(std::move(hook), maxQueued), opener_(std::move(opener)) {}
    // The worker has to stop here, while opener_ and the openOutputFile override still exist; by
    // the time the base destructor runs both are gone.
    ~ScriptedWriter() override { shutdown(); }

protected:
    // The tests use two outcomes: a null result counts the read as failed and the worker goes on,
    // while an exception ends the worker.
    std::unique_ptr<DataAPI::ReadSource> openOutputFile(const std::string& name) override {
        return opener_(name);
    }

private:
    Opener opener_;
};

// Blocks the worker inside openOutputFile until released.
struct Gate {
    std::promise<void> open;
    // Built from open, which therefore has to be declared first. Once the promise is set, later
    // waits return at once, so only calls made before that block.
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> entered{0};
    // The returned function refers to this Gate, which has to outlive the writer. It counts the
    // entry before it waits, so a test that sees entered == 1 knows the worker has taken the first
    // record and is held.
    ScriptedWriter::Opener Opener(bool fail) {
        return [this, fail](const std::string&) -> std::unique_ptr<DataAPI::ReadSource> {
            ++entered;
            opened.wait();
            if (fail) {
                throw std::runtime_error("output refused");
            }
            return nullptr;
        };
    }
};

// Polls about once a millisecond, up to 5000 times, then checks a last time. ASSERT_TRUE returns
// from this helper only, so the calling test continues after a timeout.
void WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 5000 && !condition(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(condition());
}

TEST(BasecallWriter, WritesEachReadIntoItsOutputFileAndReportsIt) {
    TempDir dir;
    const std::string path = Fast5Test::CopyFixture(dir, "multi_read.fast5");
    Reported reported;
    {
        // The inner scope destroys the writer before the file is opened for reading below.
        DataAPI::Fast5::BasecallWriter writer(reported.Hook(), 100);
        EXPECT_FALSE(writer.IsBusy());
        writer.AssignReads(path, kReads);
        for (uint32_t i = 0; i < kReads.size(); ++i) {
            writer.AddBasecallData(MakeRecord(kReads[i], i + 1));
        }
        // Adding records does not start the worker, so all three are still queued. This also makes
        // the order of writing predictable, and the limit of 100 keeps the calls from blocking.
        EXPECT_EQ(writer.NumReadsQueued(), 3u);
        writer.Start();
        EXPECT_TRUE(writer.IsBusy());
        writer.Finish(true);
        EXPECT_FALSE(writer.IsBusy());
        EXPECT_EQ(writer.NumReadsWritten(), 3u);
        EXPECT_EQ(writer.NumReadsQueued(), 0u);
        EXPECT_EQ(writer.NumReadsFailed(), 0u);
    }
    // Most recently queued first, each read reported once.
    EXPECT_EQ(reported.batches, (std::vector<uint32_t>{3, 2, 1}));

    DataAPI::Fast5::ReadSource source(path, 1);
    // This read gets number 000 for both analyses, whereas c3-read below gets 001.
    auto fresh = source.GetRead("a1-read");
    EXPECT_EQ(fresh->GetAnalysisList(), (std::vector<NamedPath>{{"Basecall_1D_000", "Basecall_1D_000"},
                                                                {"Segmentation_000", "Segmentation_000"}}));
    // Another tool's analyses are there already; names that only begin with
    // the analysis name do not count.
    auto read = source.GetRead("c3-read");
    auto basecall = read->GetAnalysisData({"Basecall_1D_001", "Basecall_1D_001"});
    // The basecall analysis names the segmentation analysis written from the same record, so the
    // two numbers have to agree.
    EXPECT_EQ(As<std::string>(basecall->attributes, "segmentation"), "Segmentation_001");
    EXPECT_EQ(As<int>(basecall->attributes, "model_version"), 3);
    EXPECT_EQ(basecall->summary.status, 1);
    EXPECT_FLOAT_EQ(As<float>(basecall->summary.groups.at("basecall_1d_template"), "mean_qscore"), 10.5f);
    EXPECT_EQ(basecall->data_sets, (std::vector<NamedPath>{{"Fastq", "BaseCalled_template/Fastq"},
                                                           {"Move", "BaseCalled_template/Move"}}));
    auto move = basecall->GetDataSet({"Move", "BaseCalled_template/Move"});
    // The name was used for the path Move and is not stored again as an attribute.
    EXPECT_EQ(move->attributes.count("_name_"), 0u);
    EXPECT_EQ(As<int>(move->attributes, "stride"), 5);
    // The buffer gets its full size from the stored element count before the view is laid over it,
    // because GetData fills the memory the view refers to.
    std::vector<uint8_t> moves(move->format.count);
    skua::data_wrappers::DataView move_view(moves);
    move->GetData(move_view);
    ASSERT_EQ(moves.size(), 3000u);
    for (std::size_t i = 0; i < moves.size(); ++i) {
        ASSERT_EQ(moves[i], i % 3 == 0 ? 1 : 0) << i;
    }
    std::string fastq;
    skua::data_wrappers::DataView fastq_view;
    // Attaches the view to fastq, so GetData below writes the text into that string.
    fastq_view.SetString(fastq);
    basecall->GetDataSet({"Fastq", "BaseCalled_template/Fastq"})->GetData(fastq_view);
    EXPECT_EQ(fastq, "@c3-read\nACGT\n+\n!!!!\n");

    auto segmentation = read->GetAnalysisData({"Segmentation_001", "Segmentation_001"});
    EXPECT_EQ(As<std::string>(segmentation->attributes, "name"), "segmenter");
    EXPECT_EQ(As<int>(segmentation->summary.groups.at("segmentation"), "first_sample_template"), 12);
}

TEST(BasecallWriter, WritesIntoSingleReadFilesToo) {
    TempDir dir;
    const std::string path = Fast5Test::CopyFixture(dir, "single_read.fast5");
    Reported reported;
    DataAPI::Fast5::BasecallWriter writer(reported.Hook(), 100);
    writer.AssignReads(path, {"single-0001"});
    writer.AddBasecallData(MakeRecord("single-0001", 7));
    // Never started: Finish starts the worker and waits for the queue.
    writer.Finish(true);
    EXPECT_FALSE(writer.IsBusy());
    EXPECT_EQ(reported.batches, std::vector<uint32_t>{7});
    DataAPI::Fast5::ReadSource source(path, 1);
    // The record adds two of the three analyses, one segmentation and one basecall.
    EXPECT_EQ(source.GetRead("single-0001")->GetAnalysisList().size(), 3u);
}

TEST(BasecallWriter, WorkerFailureIsThrownOnceByTheNextCall) {
    TempDir dir;
    const std::string path = Fast5Test::CopyFixture(dir, "multi_read.fast5");
    struct Case {
        std::string assign;  // the file the record's read is assigned to
        std::string readId;
        std::string text;
    };
    const std::string missing = dir.File("gone.fast5");
    // The cases fail at successive stages: finding the file assigned to the read, opening that
    // file, and finding the read inside it. An empty assign leaves out AssignReads.
    const std::vector<Case> cases{
        {"", "a1-read", "Basecall data read-id does not match any assigned to this object."},
        {missing, "a1-read", "Could not open file \"" + missing + "\": No such file or directory."},
        {path, "not-in-file", "Read id 'not-in-file' not found in multi-read fast5 file."},
    };
    for (const Case& c : cases) {
        DataAPI::Fast5::BasecallWriter writer({}, 100);
        if (!c.assign.empty()) {
            writer.AssignReads(c.assign, {c.readId});
        }
        writer.Start();
        // The worker is already running and may fail before or after Finish is entered; the
        // exception has to arrive from Finish either way.
        writer.AddBasecallData(MakeRecord(c.readId, 0));
        ExpectThrowsWith([&] { writer.Finish(true); }, kWorkerError + c.text);
        // Later calls find a stopped writer.
        EXPECT_FALSE(writer.IsBusy());
        // The failure was handed over once, so neither Start nor Finish may throw it again.
        writer.Start();
        writer.Finish(true);
        auto kept = MakeRecord("a1-read", 0);
        // std::move only offers the pointer. The stopped writer returns without taking it, so kept
        // still owns the record.
        writer.AddBasecallData(std::move(kept));
        EXPECT_NE(kept, nullptr) << "a record a stopped writer did not take stays with the caller";
    }

    // A record whose view names its data set with something other than text.
    DataAPI::Fast5::BasecallWriter writer({}, 100);
    writer.AssignReads(path, {"a1-read"});
    auto record = MakeRecord("a1-read", 0);
    // An int where text is expected. Only the exception type is checked, not the wording.
    record->dataSets[0].second->attributes["_name_"] = 5;
    writer.AddBasecallData(std::move(record));
    EXPECT_THROW(writer.Finish(true), std::runtime_error);
}

TEST(BasecallWriter, EachRecordOpensItsFileAgain) {
    TempDir dir;
    const std::string path = Fast5Test::CopyFixture(dir, "multi_read.fast5");
    DataAPI::Fast5::BasecallWriter writer({}, 100);
    writer.AssignReads(path, kReads);
    writer.Start();
    writer.AddBasecallData(MakeRecord("a1-read", 0));
    writer.Finish(true);
    // A writer that kept the file open from the first record could miss the removal; opening it
    // again for the second record has to fail.
    std::filesystem::remove(path);
    writer.AddBasecallData(MakeRecord("b2-read", 0));
    ExpectThrowsWith([&] { writer.Finish(true); },
                     kWorkerError + "Could not open file \"" + path + "\": No such file or directory.");
    // Finish(true) does not reset the counter: the first read still counts, and the one whose file
    // was gone is not added.
    EXPECT_EQ(writer.NumReadsWritten(), 1u);
}

TEST(BasecallWriter, ViewsWithoutANameAreSkippedWithAWarning) {
    TempDir dir;
    const std::string path = Fast5Test::CopyFixture(dir, "multi_read.fast5");
    quarro_test::CapturedLog log;
    {
        DataAPI::Fast5::BasecallWriter writer({}, 100);
        writer.AssignReads(path, {"b2-read"});
        auto record = MakeRecord("b2-read", 0);
        // Takes the name from the moves only, so the fastq data set of the same record must still
        // be written and the read counted as written.
        record->dataSets[0].second->attributes.erase("_name_");
        writer.AddBasecallData(std::move(record));
        writer.Finish(true);
        EXPECT_EQ(writer.NumReadsWritten(), 1u);
    }
    const std::string text = log.Text();
    const std::string warning = "Dataset metadata is missing _name_ field. Skipping dataset serialization.";
    ASSERT_NE(text.find(warning), std::string::npos) << text;
    // Searches again from one character past the first hit, which proves that the warning appears
    // exactly once.
    EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << text;
    DataAPI::Fast5::ReadSource source(path, 1);
    auto basecall = source.GetRead("b2-read")->GetAnalysisData({"Basecall_1D_000", "Basecall_1D_000"});
    EXPECT_EQ(basecall->data_sets, (std::vector<NamedPath>{{"Fastq", "BaseCalled_template/Fastq"}}));
}

TEST(BasecallWriter, UnopenedOutputGoesToTheFailedReads) {
    Reported reported;
    ScriptedWriter writer([](const std::string&) { return nullptr; }, 100, reported.Hook());
    writer.AssignReads("out.fast5", {"r1"});
    writer.AddBasecallData(MakeRecord("r1", 4));
    writer.Finish(true);
    EXPECT_EQ(writer.NumReadsWritten(), 0u);
    EXPECT_EQ(writer.NumReadsFailed(), 1u);
    // Taking the list also empties it, so the second call returns nothing.
    EXPECT_EQ(writer.TakeFailedReads(), std::list<std::string>{"r1"});
    EXPECT_TRUE(writer.TakeFailedReads().empty());
    // The completion hook is for written reads; a failed one is not reported through it.
    EXPECT_TRUE(reported.batches.empty());
}

TEST(BasecallWriter, FullQueueWaitsForTheWorker) {
    Gate gate;
    ScriptedWriter writer(gate.Opener(false), 1);
    writer.AssignReads("out.fast5", {"r1", "r2", "r3"});
    writer.Start();
    writer.AddBasecallData(MakeRecord("r1", 0));
    // The worker has to have taken r1 out of the queue first; otherwise r2 would fill the single
    // place too early and block this thread.
    WaitFor([&] { return gate.entered == 1; });
    writer.AddBasecallData(MakeRecord("r2", 0));  // the queue is full now
    auto producer = std::async(std::launch::async, [&] { writer.AddBasecallData(MakeRecord("r3", 0)); });
    // Still waiting after 50 ms shows that the third call blocks on the full queue. The gate opens
    // only afterwards and lets the worker make room.
    EXPECT_EQ(producer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    gate.open.set_value();
    producer.get();
    writer.Finish(true);
    EXPECT_EQ(writer.TakeFailedReads().size(), 3u);
}

TEST(BasecallWriter, ProducerWaitingOnADeadWorkerGetsItsFailure) {
    Gate gate;
    ScriptedWriter writer(gate.Opener(true), 1);
    writer.AssignReads("out.fast5", {"r1", "r2", "r3"});
    writer.Start();
    writer.AddBasecallData(MakeRecord("r1", 0));
    WaitFor([&] { return gate.entered == 1; });
    writer.AddBasecallData(MakeRecord("r2", 0));
    // Runs on its own thread because the call may block. Whether it is already waiting when the
    // worker dies or arrives later, it has to throw.
    auto producer = std::async(std::launch::async, [&] { writer.AddBasecallData(MakeRecord("r3", 0)); });
    gate.open.set_value();
    // get() rethrows the producer's exception on this thread, where it can be checked.
    ExpectThrowsWith([&] { producer.get(); }, kWorkerError + "output refused");
}

TEST(BasecallWriter, PausedWriterHoldsRecordsUntilStartedAgain) {
    Reported reported;
    ScriptedWriter writer([](const std::string&) { return nullptr; }, 100, reported.Hook());
    writer.AssignReads("out.fast5", {"r1"});
    writer.Start();
    writer.Pause();
    // Without this wait the worker could still be active and take the record added next, despite
    // the pause.
    WaitFor([&] { return !writer.IsBusy(); });  // the worker has gone idle
    writer.AddBasecallData(MakeRecord("r1", 0));
    // Gives a worker that ignored the pause time to take the record, so that the count below means
    // something.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(writer.NumReadsQueued(), 1u);
    writer.Start();
    EXPECT_TRUE(writer.IsBusy());
    writer.Finish(true);
    EXPECT_EQ(writer.NumReadsQueued(), 0u);
    EXPECT_EQ(writer.NumReadsFailed(), 1u);
}

TEST(BasecallWriter, DestructionStopsTheWorkerAndNeverThrows) {
    {
        quarro_test::CapturedLog log;
        {
            // With an empty queue the destructor has nothing to complain about and must leave the
            // log empty.
            ScriptedWriter writer([](const std::string&) { return nullptr; }, 100);
            writer.Start();
        }
        EXPECT_EQ(log.Text(), "");
    }
    quarro_test::CapturedLog log;
    Gate gate;
    // The log, the gate and this thread are declared outside the writer's scope, because all three
    // are still needed while its destructor runs.
    std::thread release;
    {
        ScriptedWriter writer(gate.Opener(false), 100);
        writer.AssignReads("out.fast5", {"r1", "r2"});
        writer.Start();
        writer.AddBasecallData(MakeRecord("r1", 0));
        WaitFor([&] { return gate.entered == 1; });
        // r1 is held at the gate, so r2 stays queued and is the unfinished work that the
        // destructor has to report.
        writer.AddBasecallData(MakeRecord("r2", 0));
        // Let the destructor start waiting before the worker goes on.
        release = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            gate.open.set_value();
        });
    }
    release.join();
    // The destructor logs the failure instead of throwing it: its own prefix, then the worker
    // prefix, then the message about work left.
    EXPECT_NE(log.Text().find("Exception thrown by BasecallWriter destructor: " + kWorkerError +
                              "BasecallWriter worker killed while work left to do!\n"),
              std::string::npos)
        << log.Text();
}

}  // namespace

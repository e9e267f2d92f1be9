/*
 * Exercises the handler that loads reads from input files on a worker thread, hands them out one
 * at a time and takes them back once they are called. A loading test submits file names, usually
 * ends the input with NoMoreData, drains the handler and compares the reads with the simulated
 * data. Tests of the way back fill in sequence and quality, call PassCalledRead, then look at
 * FASTQ files, the summary or the log. Small file mappers provoke failures in the loader and the
 * fast5 writer. Since loading runs in the background, its progress is polled with WaitFor.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "alignment/CalibrationDetector.h"
#include "common/CapturedLog.h"
#include "data_api/fast5/ReadSource.h"
#include "data_source/FastqProcessor.h"
#include "data_source/FileDataHandler1D.h"
#include "data_source/OutputTestSupport.h"
#include "data_source/RenamedInputs.h"

namespace {

using data_source_test::Lines;
using data_source_test::ReadFile;
using data_source_test::RenamedCopy;
using data_source_test::TempFolder;
using DataSource::FileDataHandler1D;

const std::string kSimulated = std::string(QUARRO_TEST_DATA_DIR) + "/simulated/";
// This file holds eight reads, among them kBrfId, so tests that mix input kinds rename the reads
// in their copies to keep ids distinct.
const std::string kMulti = kSimulated + "multi/QRO57075_pass_c4336886_0.fast5";
const std::string kSingleId = "4876e9bd-0331-42be-91ff-0b5023535def";
const std::string kBrfId = "a8135b91-2b90-46b1-8c80-2fde3cc49671";

// Checks the condition every 2 ms, by default up to 2500 times. The limit counts the sleeps and
// not a clock, so a slow condition, such as one that drains reads, stretches the real wait.
bool WaitFor(const std::function<bool()>& condition, int milliseconds = 5000) {
    for (int waited = 0; waited < milliseconds; waited += 2) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The stride 5, the kit and the trimming flag reappear in the loaded reads. A batch size of 4000
// keeps all reads of a test in batch 0 unless the test passes a smaller one.
std::unique_ptr<FileDataHandler1D> Handler(std::unique_ptr<AsyncCaller::FileProcessor> processor = nullptr,
                                           std::uint64_t batchSize = 4000,
                                           std::unique_ptr<FileDataHandler1D::FileMapper> mapper = nullptr) {
    return std::make_unique<FileDataHandler1D>(5, std::move(processor), std::move(mapper), batchSize, 0,
                                               nullptr, nullptr, "KIT-1", true);
}

// Takes reads until the handler has none left and is done loading.
std::vector<std::unique_ptr<AsyncCaller::ReadHolder1D>> Drain(FileDataHandler1D& handler) {
    std::vector<std::unique_ptr<AsyncCaller::ReadHolder1D>> reads;
    auto holder = std::make_unique<AsyncCaller::ReadHolder1D>();
    // Each filled holder moves into the result, so a fresh one is needed before the next GetRead.
    auto takeAll = [&] {
        while (handler.GetRead(0, *holder)) {
            reads.push_back(std::move(holder));
            holder = std::make_unique<AsyncCaller::ReadHolder1D>();
        }
    };
    // Reads must be taken during the wait, because the loader pauses when about 100 are queued and
    // would stay active. The input must have been ended with NoMoreData. A read can still arrive
    // between the take and the activity check, which is why a last take follows.
    WaitFor([&] {
        takeAll();
        return !handler.IsActive();
    });
    // Loading has ended: what is queued now is all there is.
    takeAll();
    return reads;
}

std::vector<std::string> Ids(const std::vector<std::unique_ptr<AsyncCaller::ReadHolder1D>>& reads) {
    std::vector<std::string> ids;
    for (const auto& read : reads) {
        ids.push_back(read->info.read_id);
    }
    return ids;
}

// The columns of the truth table that are compared with loaded reads; start counts ticks, 4000 to
// the second.
struct Expected {
    int channel;
    int mux;
    std::uint64_t start;
};

// read_id, channel, mux, read_number, start_time, ... per line.
std::map<std::string, Expected> SimulatedTruth() {
    std::map<std::string, Expected> truth;
    const auto lines = Lines(ReadFile(kSimulated + "reads.tsv"));
    // Starts at 1 to skip the line of column names.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::istringstream row(lines[i]);
        std::string id;
        int readNumber = 0;
        Expected expected{};
        // The read number is extracted just to step over its column and reach the start time.
        row >> id >> expected.channel >> expected.mux >> readNumber >> expected.start;
        truth[id] = expected;
    }
    return truth;
}

TEST(FileDataHandler1D, LoadsEveryInputKindInOrder) {
    quarro_test::CapturedLog log;
    // The simulated files of each kind hold the same reads.
    TempFolder dir;
    // The suffix keeps the ids of the copies apart from the same reads in the multi-read file.
    const std::string single =
        RenamedCopy(kSimulated + "single/" + kSingleId + ".fast5", dir.Path() / "single.fast5", "-s");
    const std::string brf = RenamedCopy(kSimulated + "brf/" + kBrfId + ".brf", dir.Path() / "raw.brf", "-b");
    auto handler = Handler();
    // Before a file has been loaded the mean is reported as 1, not 0.
    EXPECT_FLOAT_EQ(handler->GetMeanReadsPerFile(), 1.0f);
    handler->SubmitFilenames({kMulti, single, brf});
    handler->NoMoreData();
    // NoMoreData closes the list of inputs; a late file is refused with an exception and not
    // silently dropped.
    EXPECT_THROW(handler->SubmitFilenames({"late.fast5"}), std::runtime_error);
    const auto reads = Drain(*handler);
    ASSERT_EQ(reads.size(), 10u) << log.Text();

    const auto truth = SimulatedTruth();
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const auto& read = *reads[i];
        SCOPED_TRACE(read.info.read_id);
        // A bare id is as long as kSingleId, so cutting there removes -s or -b before the lookup.
        const auto& expected = truth.at(read.info.read_id.substr(0, kSingleId.size()));
        EXPECT_EQ(read.info.channel, expected.channel);
        EXPECT_EQ(read.info.mux, expected.mux);
        EXPECT_EQ(read.info.start_time, expected.start);
        // Tags number the reads across files, in the order in which they are handed out.
        EXPECT_EQ(read.info.read_tag, i);
        EXPECT_EQ(read.info.batch_id, 0);
        EXPECT_EQ(read.info.priority, 0);
        EXPECT_EQ(read.info.barcode_kits, "KIT-1");
        EXPECT_TRUE(read.info.trim_barcodes);
        EXPECT_EQ(read.model_stride, 5u);
        EXPECT_FALSE(read.raw.empty());
        // Experiment start 14:49:00 plus whole seconds; every simulated read
        // starts within the same hour.
        const int seconds = static_cast<int>(static_cast<float>(expected.start) / 4000.0f);
        // A start of 500000 gives 125 seconds, so minute 49 + 2 = 51 and second 5, written
        // 14:51:05. The minute has two digits from the outset, so the second alone needs padding.
        const int minute = 49 + seconds / 60;
        const int second = seconds % 60;
        EXPECT_EQ(read.info.start_time_utc, "2026-03-12T14:" + std::to_string(minute) + ":" +
                                                (second < 10 ? "0" : "") + std::to_string(second) + "Z");
    }
    // Reads are loaded several at once, yet reach the pipeline in the order
    // of their file.
    const std::vector<std::string> listed = DataAPI::Fast5::ReadSource(kMulti, 1, false).GetReadIds();
    ASSERT_EQ(listed.size(), 8u);
    const std::vector<std::string> ids = Ids(reads);
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 8), listed);
    EXPECT_EQ(reads[8]->info.read_id, kSingleId + "-s");
    EXPECT_EQ(reads[9]->info.read_id, kBrfId + "-b");
    EXPECT_EQ(reads[9]->info.filename, brf);
    // Ten reads from three files; the dispatch message checked below counts files too, not reads.
    EXPECT_FLOAT_EQ(handler->GetMeanReadsPerFile(), 10.0f / 3.0f);
    EXPECT_EQ(handler->NumPendingFiles(), 0u);
    EXPECT_NE(log.Text().find("Read '" + kSingleId + "-s' from file \"single.fast5\" has been loaded."),
              std::string::npos);
    EXPECT_NE(log.Text().find("Dispatched batch 0 containing 3 inputs:"), std::string::npos);
}

// A listed id that is in no file is ignored. An empty list lets nothing through, unlike a handler
// on which no list was set.
TEST(FileDataHandler1D, ReadIdFilterPassesExactlyTheListedReads) {
    const std::vector<std::unordered_set<std::string>> lists = {
        {kBrfId, "d40c4a12-ddbc-4ecf-b2a7-69a504695b89", "not-in-any-file"}, {}};
    for (const auto& list : lists) {
        quarro_test::CapturedLog log;
        auto handler = Handler();
        handler->SetReadIdWhitelist(list);
        handler->SubmitFilenames({kMulti});
        handler->NoMoreData();
        const auto reads = Drain(*handler);
        std::vector<std::string> expected;
        if (!list.empty()) {
            expected = {kBrfId, "d40c4a12-ddbc-4ecf-b2a7-69a504695b89"};
        }
        auto ids = Ids(reads);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, expected);
        // The mean counts the reads in the file and not those that pass the filter, so it is 8
        // even for the empty list.
        EXPECT_FLOAT_EQ(handler->GetMeanReadsPerFile(), 8.0f);
        EXPECT_EQ(log.Text().find("Read '01f6224b"), std::string::npos);
        if (list.empty()) {
            // Nothing to call: the batch completes as soon as it is dispatched.
            EXPECT_NE(log.Text().find("Completed batch 0"), std::string::npos);
        }
    }
}

// The inputs fail in three ways: wrong content, a valid file whose extension is in upper case, and
// a missing path. Each is logged and skipped, and the good file at the end shows that loading goes
// on.
TEST(FileDataHandler1D, BadInputFilesAreSkipped) {
    TempFolder dir;
    const auto corrupt = dir.Path() / "corrupt.fast5";
    { std::ofstream(corrupt) << "this is not an HDF5 file"; }
    const auto upper = dir.Path() / "copy.FAST5";
    std::filesystem::copy_file(kSimulated + "single/" + kSingleId + ".fast5", upper);
    quarro_test::CapturedLog log;
    auto handler = Handler();
    handler->SubmitFilenames({corrupt.string(), upper.string(), (dir.Path() / "missing.brf").string(),
                              kSimulated + "brf/" + kBrfId + ".brf"});
    handler->NoMoreData();
    const auto reads = Drain(*handler);
    EXPECT_EQ(Ids(reads), std::vector<std::string>{kBrfId});
    const std::string text = log.Text();
    for (const auto& path : {corrupt, upper, dir.Path() / "missing.brf"}) {
        EXPECT_NE(text.find("Error attempting to open file \"" + path.string() + "\": "), std::string::npos)
            << text;
    }
    // An input that cannot be opened does not count as a failure of the loader itself, so there is
    // nothing to throw.
    EXPECT_NO_THROW(handler->ThrowIfLoaderFailed());
}

// Each fast5 file's list of reads is asked for while the file before it
// loads; the answers must stay with their files, a bad file among them
// included.
TEST(FileDataHandler1D, FilesListedAheadKeepTheirOrder) {
    TempFolder dir;
    const auto corrupt = dir.Path() / "corrupt.fast5";
    { std::ofstream(corrupt) << "this is not an HDF5 file"; }
    const std::string single =
        RenamedCopy(kSimulated + "single/" + kSingleId + ".fast5", dir.Path() / "single.fast5", "-s");
    const std::string copy = RenamedCopy(kMulti, dir.Path() / "copy.fast5", "-c");
    const std::string brf = RenamedCopy(kSimulated + "brf/" + kBrfId + ".brf", dir.Path() / "raw.brf", "-b");
    quarro_test::CapturedLog log;
    auto handler = Handler();
    handler->SubmitFilenames({kMulti, corrupt.string(), single, copy, brf});
    handler->NoMoreData();
    const auto ids = Ids(Drain(*handler));
    // Two files of eight reads and two single reads make 18; the corrupt file adds none. Positions
    // 0 to 7 belong to the first file, 8 to the -s read, 9 to 16 to the renamed copy and 17 to the
    // -b read.
    ASSERT_EQ(ids.size(), 2 * 8u + 2u) << log.Text();
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 8),
              DataAPI::Fast5::ReadSource(kMulti, 1, false).GetReadIds());
    EXPECT_EQ(ids[8], kSingleId + "-s");
    EXPECT_EQ(std::vector<std::string>(ids.begin() + 9, ids.begin() + 17),
              DataAPI::Fast5::ReadSource(copy, 1, false).GetReadIds());
    EXPECT_EQ(ids[17], kBrfId + "-b");
    EXPECT_NE(log.Text().find("Error attempting to open file \"" + corrupt.string() + "\": "),
              std::string::npos);
}

// A fast5 file that hangs the library (here a FIFO that no one writes)
// must not hold up a handler that stops: the reader listing it ahead is
// killed, not waited out to its time-out of minutes.
TEST(FileDataHandler1D, StoppingDoesNotWaitForAHangingFileCheck) {
    TempFolder dir;
    const auto fifo = dir.Path() / "hang.fast5";
    // Opening a FIFO for reading blocks until someone opens it for writing, which does not happen
    // here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto handler = Handler();
    handler->SubmitFilenames({kMulti, fifo.string()});
    // The first file's reads load while the FIFO's check runs ahead.
    AsyncCaller::ReadHolder1D holder;
    // With a read in hand, loading is known to be under way, so the reset below stops a working
    // handler and not one that has yet to begin.
    ASSERT_TRUE(WaitFor([&] { return handler->GetRead(0, holder); }));
    const auto start = std::chrono::steady_clock::now();
    handler.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// Even without inputs an empty batch 0 is dispatched, and the handler then turns inactive, so a
// caller that polls IsActive does not wait for ever.
TEST(FileDataHandler1D, NoMoreDataWithoutFilesEndsLoading) {
    quarro_test::CapturedLog log;
    auto handler = Handler();
    handler->NoMoreData();
    EXPECT_TRUE(WaitFor([&] { return !handler->IsActive(); }));
    EXPECT_NE(log.Text().find("Dispatched batch 0 containing 0 inputs:"), std::string::npos);
}

TEST(FileDataHandler1D, AtMostOneHundredReadsWaitLoaded) {
    TempFolder dir;
    std::vector<std::string> files;
    for (int i = 0; i < 20; ++i) {
        files.push_back(RenamedCopy(kMulti, dir.Path() / ("copy" + std::to_string(i) + ".fast5"),
                                    "-" + std::to_string(i)));
    }
    auto handler = Handler();
    handler->SubmitFilenames(files);
    // 13 files of 8 reads reach the limit of 100; 7 stay pending.
    EXPECT_TRUE(WaitFor([&] { return handler->NumPendingFiles() == 7; }));
    // Seven could also be a count passed on the way down, so a second look after a pause checks
    // that the loader has stopped there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(handler->NumPendingFiles(), 7u);
    AsyncCaller::ReadHolder1D holder;
    // Twelve files give 96 reads, still below 100, so a 13th is started and 20 - 13 = 7 stay
    // pending. Taking eight brings 104 down to 96, which lets one more file start.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(handler->GetRead(0, holder));
    }
    EXPECT_TRUE(WaitFor([&] { return handler->NumPendingFiles() == 6; }));
}

TEST(FileDataHandler1D, RefusesHighPriorityAndForeignReads) {
    auto handler = Handler();
    handler->SubmitFilenames({kSimulated + "brf/" + kBrfId + ".brf"});
    AsyncCaller::ReadHolder1D holder;
    // The mean is 1 from the outset, so it is the pending count that shows the file was picked up.
    // The read itself may still be on its way, hence the wait around GetRead further down.
    ASSERT_TRUE(
        WaitFor([&] { return handler->GetMeanReadsPerFile() == 1.0f && handler->NumPendingFiles() == 0; }));
    // GetRead answers another priority with false, whereas PassCalledRead throws.
    EXPECT_FALSE(handler->GetRead(1, holder));
    ASSERT_TRUE(WaitFor([&] { return handler->GetRead(0, holder); }));
    EXPECT_FALSE(handler->GetRead(0, holder));
    holder.info.priority = 1;
    try {
        handler->PassCalledRead(holder, 0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FileDataHandler class does not support high priority reads.");
    }
    // The refused call did not use up the read, so it is accepted once its priority is 0 again.
    // The handler then no longer knows it, takes a second return for a foreign read and leaves the
    // count at 1.
    holder.info.priority = 0;
    handler->PassCalledRead(holder, 0);
    try {
        handler->PassCalledRead(holder, 0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Passed back called read from another data handler.");
    }
    EXPECT_EQ(handler->NumReadsCompleted(), 1u);
}

// The whole road out: called reads (and reads without a call) are written
// and complete their batches.
TEST(FileDataHandler1D, CalledReadsReachFastqSummaryAndBatches) {
    TempFolder dir;
    quarro_test::CapturedLog log;
    // The handler takes ownership through the unique_ptr below; this pointer stays usable for
    // Finish while the handler lives.
    auto* processor = new DataSource::FastqProcessor(
        dir.Str(), 0, true, 2, (dir.Path() / "sequencing_summary.txt").string(), 7.0f,
        {"read_id", "batch_id", "passes_filtering"}, false, true, nullptr);
    // With a batch size of 8 the multi-read file fills batch 0, and the brf read goes into batch
    // 1.
    auto handler = Handler(std::unique_ptr<AsyncCaller::FileProcessor>(processor), 8);
    const std::string brf = RenamedCopy(kSimulated + "brf/" + kBrfId + ".brf", dir.Path() / "raw.brf", "-b");
    handler->SubmitFilenames({kMulti, brf});
    handler->NoMoreData();
    auto reads = Drain(*handler);
    ASSERT_EQ(reads.size(), 9u);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        // Reads 0, 3 and 6 go back without a call and the other six with a score of 10. Even and
        // odd reads use different writer slots.
        if (i % 3 != 0) {
            reads[i]->sequence = "ACGTACGT";
            reads[i]->qstring = "IIIIIIII";
            reads[i]->mean_qscore = 10.0f;
        }
        handler->PassCalledRead(*reads[i], static_cast<int>(i % 2));
    }
    // Reads without a call must count as well, or batch 0 could not complete.
    EXPECT_EQ(handler->NumReadsCompleted(), 9u);
    const std::string text = log.Text();
    EXPECT_NE(text.find("Completed batch 0"), std::string::npos) << text;
    EXPECT_NE(text.find("Completed batch 1"), std::string::npos) << text;
    processor->Finish();
    const auto lines = Lines(ReadFile(dir.Path() / "sequencing_summary.txt"));
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "read_id\tbatch_id\tpasses_filtering");
    EXPECT_EQ(lines[9], kBrfId + "-b\t1\tTRUE");
    // Of the called reads, 1, 2, 4, 5 and 7 are in batch 0 and 8 is in batch 1. Each slot has its
    // own file for batch 0; adding the counts makes it irrelevant which slot got index 0.
    EXPECT_EQ(
        data_source_test::CountRecords(data_source_test::Gunzip(
            dir.Path() / "pass" / "fastq_runid_c43368860e3839bf12d49885262063af65d0c62e_0_0.fastq.gz")) +
            data_source_test::CountRecords(data_source_test::Gunzip(
                dir.Path() / "pass" / "fastq_runid_c43368860e3839bf12d49885262063af65d0c62e_0_1.fastq.gz")),
        5u);
}

// With a detector, every called read is tested and a calibration strand's
// record goes to its own folder; the summary carries the detector's result.
TEST(FileDataHandler1D, CalibrationStrandsAreDetectedOnTheWayOut) {
    TempFolder dir;
    // The simulated genome stands in for the calibration reference.
    CalibrationDetector detector(100, 1000, kSimulated + "reference.fasta", 0.6f);
    auto* processor = new DataSource::FastqProcessor(
        dir.Str(), 0, false, 1, (dir.Path() / "sequencing_summary.txt").string(), 7.0f,
        {"read_id", "calibration_strand_genome"}, false, false, nullptr);
    // Built directly because Handler has no parameter for a detector. The detector is passed as a
    // plain pointer and is declared earlier, so it outlives the handler.
    auto handler =
        std::make_unique<FileDataHandler1D>(5, std::unique_ptr<AsyncCaller::FileProcessor>(processor),
                                            nullptr, 4000, 0, nullptr, &detector, "", false);
    handler->SubmitFilenames({kMulti});
    handler->NoMoreData();
    auto reads = Drain(*handler);
    ASSERT_GE(reads.size(), 3u);
    // Three reads cover the three outcomes; the others are dropped without being passed back, so
    // the summary has three rows.
    reads.resize(3);
    std::map<std::string, std::string> truth;
    std::string name;
    for (const std::string& line : Lines(ReadFile(kSimulated + "truth.fasta"))) {
        if (!line.empty() && line[0] == '>') {
            // Takes the name between the marker and the first space: in ">abc x" the space is at
            // 4, so 4 - 1 = 3 characters from position 1 give abc.
            name = line.substr(1, line.find(' ') - 1);
        } else {
            truth[name] += line;
        }
    }
    reads[0]->sequence = truth.at(reads[0]->info.read_id);
    // These 600 bases have an accepted length but match nothing, which gives "*". The four bases
    // of the next read are refused for their length.
    reads[1]->sequence = std::string(300, 'A') + std::string(300, 'C');
    reads[2]->sequence = "ACGT";
    for (auto& read : reads) {
        read->qstring = std::string(read->sequence.size(), 'I');
        handler->PassCalledRead(*read, 0);
    }
    EXPECT_TRUE(reads[0]->is_calibration_strand);
    // Searching backwards from position 0 tests for a prefix, so the genome name may go on after
    // contig_1.
    EXPECT_EQ(reads[0]->calibration.genome.rfind("contig_1", 0), 0u);
    EXPECT_GT(reads[0]->calibration.identity, 0.99f);
    EXPECT_FALSE(reads[1]->is_calibration_strand);
    EXPECT_EQ(reads[1]->calibration.genome, "*");
    EXPECT_FALSE(reads[2]->is_calibration_strand);
    EXPECT_EQ(reads[2]->calibration.genome, "wrong_length");
    processor->Finish();

    const auto lines = Lines(ReadFile(dir.Path() / "sequencing_summary.txt"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], reads[0]->info.read_id + "\t" + reads[0]->calibration.genome);
    EXPECT_EQ(lines[2], reads[1]->info.read_id + "\t*");
    EXPECT_EQ(lines[3], reads[2]->info.read_id + "\twrong_length");
    std::size_t inFolder = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path() / "calibration_strands")) {
        const std::string text = ReadFile(entry.path());
        EXPECT_EQ(text.rfind("@" + reads[0]->info.read_id + " ", 0), 0u) << text;
        inFolder += data_source_test::CountRecords(text);
    }
    EXPECT_EQ(inFolder, 1u);
}

// Makes the loader fail at the point where it asks for an output path.
class ThrowingMapper : public FileDataHandler1D::FileMapper {
public:
    std::string MapPath(const std::string&) override { throw std::runtime_error("no output place"); }
};

TEST(FileDataHandler1D, LoaderFailureIsReportedOnceAndRemembered) {
    quarro_test::CapturedLog log;
    auto handler = Handler(nullptr, 4000, std::make_unique<ThrowingMapper>());
    handler->SubmitFilenames({kMulti});
    // NoMoreData was not called, so it is the failure itself that ends loading.
    ASSERT_TRUE(WaitFor([&] { return !handler->IsActive(); }));
    AsyncCaller::ReadHolder1D holder;
    // After the failure GetRead returns false and does not throw. It is asked twice because a
    // repeated call must not log the message again.
    EXPECT_FALSE(handler->GetRead(0, holder));
    EXPECT_FALSE(handler->GetRead(0, holder));
    const std::string message = "Exception thrown in FileDataHandler worker thread: no output place";
    const std::string text = log.Text();
    EXPECT_NE(text.find(message), std::string::npos) << text;
    EXPECT_EQ(text.find(message), text.rfind(message));
    try {
        // The error is kept after it was logged, so that a caller can still receive it as an
        // exception.
        handler->ThrowIfLoaderFailed();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace

namespace {

// Maps every input to a copy of another fast5 file, which holds none of
// the input's reads: the writer can open it but write no read into it.
class ForeignCopyMapper : public FileDataHandler1D::FileMapper {
public:
    // Parameter and member share a name; the initializer moves from the parameter. The software
    // name and version are members inherited from FileMapper.
    explicit ForeignCopyMapper(std::filesystem::path target) : target(std::move(target)) {
        software_name = "test caller";
        software_version = "1.0";
    }
    std::string MapPath(const std::string&) override {
        // Every input maps to the same target, and an existing one is overwritten, so this mapper
        // suits a test with a single input file.
        std::filesystem::copy_file(QUARRO_TEST_DATA_DIR "/data_api/fast5/multi_read.fast5", target,
                                   std::filesystem::copy_options::overwrite_existing);
        return target.string();
    }
    std::filesystem::path target;
};

TEST(FileDataHandler1D, ReadsMissingFromFast5OutputFailTheRun) {
    TempFolder dir;
    quarro_test::CapturedLog log;
    auto handler = Handler(nullptr, 4000, std::make_unique<ForeignCopyMapper>(dir.Path() / "out.fast5"));
    handler->SubmitFilenames({kMulti});
    handler->NoMoreData();
    auto reads = Drain(*handler);
    ASSERT_FALSE(reads.empty());
    // The writer's failure surfaces either at the next read handed to it or,
    // if it comes later than the last one, when the output is finished; either
    // way the run must not end as a success.
    bool failed = false;
    try {
        for (auto& read : reads) {
            read->sequence = "ACGT";
            read->qstring = "IIII";
            handler->PassCalledRead(*read, 0);
        }
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("not found"), std::string::npos) << error.what();
        failed = true;
    }
    // If no error has surfaced yet, finishing must throw it. If one has, finishing may throw again
    // or not, and both are accepted.
    if (!failed) {
        EXPECT_THROW(handler->FinishFast5Output(), std::runtime_error);
    } else {
        try {
            handler->FinishFast5Output();
        } catch (const std::exception&) {
        }
    }
    // A batch whose reads did not reach the output must not be logged as completed.
    EXPECT_EQ(log.Text().find("Completed batch"), std::string::npos);
}

}  // namespace

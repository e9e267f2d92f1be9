/*
 * Checks how BatchManager sorts input files into batches, when it logs a batch as dispatched and
 * when it logs it as complete. The tests hand file names and read ids to addFile, end a batch by
 * overflow or with closeCurrentBatch, and report finished reads through readCompleted and
 * fast5Completed. Most results are read back from the log, so the CapturedLog is created before
 * the manager that writes to it. The last test lets a real fast5 BasecallWriter report its half of
 * the completion through a callback.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/CapturedLog.h"
#include "data_api/fast5/BasecallWriter.h"
#include "data_api/fast5/ReadSource.h"
#include "data_source/BatchManager.h"

namespace {

using DataSource::BatchManager;

std::vector<std::string> Ids(int n, const std::string& prefix = "r") {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
        ids.push_back(prefix + std::to_string(i));
    }
    return ids;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(BatchManager, FilesFillBatchesWholeAndDispatchLogsTheirInputs) {
    quarro_test::CapturedLog log;
    // The capacity is 4000 reads, numbering starts at 0 and no fast5 completions are awaited. Two
    // files make 3000 reads; a third would make 4500, so it opens batch 1, and that is what
    // dispatches batch 0.
    BatchManager manager(4000, 0, false);
    EXPECT_EQ(manager.addFile("f1.fast5", Ids(1500)), 0u);
    EXPECT_EQ(manager.addFile("f2.fast5", Ids(1500)), 0u);
    EXPECT_EQ(manager.addFile("f3.fast5", Ids(1500)), 1u);
    EXPECT_EQ(Lines(log.Text()),
              (std::vector<std::string>{"info: Dispatched batch 0 containing 2 inputs:",
                                        "info: Batch input 0 : f1.fast5", "info: Batch input 0 : f2.fast5"}));
    // Exactly the remaining capacity still fits.
    EXPECT_EQ(manager.addFile("f4.fast5", Ids(2500)), 1u);
    // Batch 1 now holds 1500 + 2500 = 4000 reads, so even a single further read opens batch 2.
    EXPECT_EQ(manager.addFile("f5.fast5", Ids(1)), 2u);
}

TEST(BatchManager, OversizedFileGetsABatchOfItsOwn) {
    quarro_test::CapturedLog log;
    // Numbering starts at 5. The 8000 reads exceed even an empty batch, so batch 5 goes out with
    // no inputs and, having nothing to wait for, completes at once. The file then goes undivided
    // into batch 6.
    BatchManager manager(4000, 5, false);
    EXPECT_EQ(manager.addFile("big.fast5", Ids(8000)), 6u);
    EXPECT_EQ(manager.addFile("tiny.fast5", Ids(1)), 7u);
    EXPECT_EQ(Lines(log.Text()),
              (std::vector<std::string>{
                  "info: Dispatched batch 5 containing 0 inputs:", "info: Completed batch 5",
                  "info: Dispatched batch 6 containing 1 inputs:", "info: Batch input 6 : big.fast5"}));
}

TEST(BatchManager, WhitelistCountsOnlyListedReads) {
    quarro_test::CapturedLog log;
    BatchManager manager(20, 0, false);
    const auto ids = Ids(4000);
    // Only 10 of the 4000 ids are listed, so each file counts as 10 reads: two files fill the
    // capacity of 20 exactly and the third opens batch 1.
    manager.setReadIdWhitelist({ids.begin(), ids.begin() + 10});
    EXPECT_EQ(manager.addFile("a.fast5", ids), 0u);
    EXPECT_EQ(manager.addFile("b.fast5", ids), 0u);
    EXPECT_EQ(manager.addFile("c.fast5", ids), 1u);
    EXPECT_EQ(Lines(log.Text()).front(), "info: Dispatched batch 0 containing 2 inputs:");
}

TEST(BatchManager, CompletionWaitsForFastqAndFast5) {
    for (const bool fast5 : {false, true}) {
        quarro_test::CapturedLog log;
        BatchManager manager(10, 0, fast5);
        manager.addFile("a.fast5", Ids(2));
        manager.closeCurrentBatch();
        // The batch has two reads. Without fast5 output two readCompleted calls are enough; with
        // it, two fast5Completed calls are needed as well, so the batch stays open until the
        // second one.
        manager.readCompleted(0);
        manager.fast5Completed(0);
        manager.readCompleted(0);
        if (fast5) {
            EXPECT_EQ(log.Text().find("Completed batch"), std::string::npos);
            manager.fast5Completed(0);
        }
        EXPECT_EQ(Lines(log.Text()).back(), "info: Completed batch 0");
        // A completed batch is forgotten, so a further report for it throws just like one for
        // batch 9, which was never opened.
        EXPECT_THROW(manager.readCompleted(0), std::out_of_range);
        EXPECT_THROW(manager.fast5Completed(9), std::out_of_range);
    }
}

TEST(BatchManager, CompletionHookRunsBeforeTheBatchIsLoggedComplete) {
    quarro_test::CapturedLog log;
    BatchManager manager(10, 0, false);
    std::vector<std::string> seen;
    bool fail = true;
    manager.setCompletionHook([&](uint32_t batchId) {
        // What the log holds when the hook runs: the line must not be there yet.
        seen.push_back(std::to_string(batchId) +
                       (log.Text().find("Completed batch") == std::string::npos ? " before" : " after"));
        // The flag is captured by reference, so the same hook throws for batch 0 and succeeds for
        // batch 1.
        if (fail) {
            throw std::runtime_error("disk full");
        }
    });
    manager.addFile("a.fast5", Ids(1));
    manager.closeCurrentBatch();
    // A failing hook leaves the batch open and unlogged; the next completion
    // of the same batch is not possible, so the failure reaches the caller.
    EXPECT_THROW(manager.readCompleted(0), std::runtime_error);
    EXPECT_EQ(log.Text().find("Completed batch"), std::string::npos);
    fail = false;
    manager.addFile("b.fast5", Ids(1));
    manager.closeCurrentBatch();
    manager.readCompleted(1);
    EXPECT_EQ(seen, (std::vector<std::string>{"0 before", "1 before"}));
    EXPECT_EQ(Lines(log.Text()).back(), "info: Completed batch 1");
}

TEST(BatchManager, BatchWrittenBeforeDispatchCompletesAtDispatch) {
    quarro_test::CapturedLog log;
    BatchManager manager(10, 0, false);
    manager.addFile("a.fast5", Ids(1));
    manager.readCompleted(0);
    // The only read is done, but the open batch could still take more files, so nothing is logged
    // until it is closed.
    EXPECT_EQ(log.Text(), "");
    manager.closeCurrentBatch();
    EXPECT_EQ(Lines(log.Text()),
              (std::vector<std::string>{"info: Dispatched batch 0 containing 1 inputs:",
                                        "info: Batch input 0 : a.fast5", "info: Completed batch 0"}));
}

TEST(BatchManager, InputNamesCannotForgeLogLines) {
    quarro_test::CapturedLog log;
    BatchManager manager(10, 0, false);
    manager.addFile("evil\nCompleted batch 7.fast5", Ids(1));
    manager.closeCurrentBatch();
    // The newline is logged as a backslash and an n, which keeps the entry on one line. Unescaped,
    // the second half of the name would be a log line of its own.
    EXPECT_EQ(Lines(log.Text())[1], "info: Batch input 0 : evil\\nCompleted batch 7.fast5");
}

TEST(BatchManager, Fast5WriterReportsWrittenReadsToTheBatch) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("quarro-batch-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "out.fast5").string();
    std::filesystem::copy_file(std::string(QUARRO_TEST_DATA_DIR) + "/data_api/fast5/multi_read.fast5", path);
    quarro_test::CapturedLog log;
    {
        auto manager = std::make_shared<BatchManager>(100, 0, true);
        // The callback owns a share of the manager, so the manager lives as long as the writer can
        // call it.
        DataAPI::Fast5::BasecallWriter writer([manager](uint32_t batch) { manager->fast5Completed(batch); },
                                              100);
        writer.Start();
        const std::vector<std::string> reads{"a1-read", "b2-read", "c3-read"};
        const uint32_t batch = manager->addFile(path, reads);
        // The records below carry only a read id and a batch id, so the writer has to learn the
        // target file of each read here.
        writer.AssignReads(path, reads);
        manager->closeCurrentBatch();
        for (const auto& id : reads) {
            auto record = std::make_unique<DataAPI::BasecallData>();
            record->readId = id;
            record->batchId = batch;
            writer.AddBasecallData(std::move(record));
            manager->readCompleted(batch);
        }
        writer.Finish(true);
        EXPECT_EQ(writer.NumReadsWritten(), 3u);
    }
    EXPECT_EQ(Lines(log.Text()).back(), "info: Completed batch 0");
    std::filesystem::remove_all(dir);
}

}  // namespace

/*
 * Checks FastqProcessor, which judges finished reads by their quality score, writes their fastq
 * records and adds a row for each to a tab-separated summary. The tests build small reads with
 * Read and Pair, pass them to ProcessRead together with a worker slot, and then look at the files
 * left in a TempFolder. Files are examined after Finish or once the processor is destroyed, which
 * is why many tests keep it in an inner block. Where a batch manager is set, the processor also
 * reports finished reads to it. Failures reach the caller as exceptions, and several tests check
 * their exact text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/CapturedLog.h"
#include "data_source/BatchManager.h"
#include "data_source/FastqProcessor.h"
#include "data_source/OutputTestSupport.h"
#include "common/ValueFormatter.h"
#include "pipeline/ReadHolder1D.h"
#include "pipeline/ReadHolderMD.h"

namespace {

using data_source_test::CountRecords;
using data_source_test::Gunzip;
using data_source_test::Lines;
using data_source_test::ListFiles;
using data_source_test::ReadFile;
using data_source_test::TempFolder;
using DataSource::FastqProcessor;

// The order is that of the summary's columns, and tests pick cells by position: 1 is read_id, 9 is
// passes_filtering and 13 is sequence_length_template. A change of order has to be followed there
// and in the expected row that is written out in full.
const std::vector<std::string> kBaseColumns = {"filename",
                                               "read_id",
                                               "run_id",
                                               "batch_id",
                                               "channel",
                                               "mux",
                                               "start_time",
                                               "duration",
                                               "num_events",
                                               "passes_filtering",
                                               "template_start",
                                               "num_events_template",
                                               "template_duration",
                                               "sequence_length_template",
                                               "mean_qscore_template",
                                               "strand_score_template",
                                               "median_template",
                                               "mad_template"};

AsyncCaller::ReadHolder1D Read(const std::string& id, float qscore, const std::string& sequence,
                               std::int32_t batch = 0) {
    AsyncCaller::ReadHolder1D read;
    read.info.read_id = id;
    read.info.run_id = "run";
    read.info.filename = "in/file.fast5";
    read.info.batch_id = batch;
    // The numbers are easy to follow into a row: 4000 samples at 4000 per second last one second,
    // and with a stride of 5 they make 800 events.
    read.info.sampling_rate = 4000.0f;
    read.info.duration = 4000;
    read.info.template_length = 4000;
    read.model_stride = 5;
    read.sequence = sequence;
    // The qualities match the length of the sequence, so an empty sequence gives a valid read
    // without a call. They do not influence the filter, which goes by mean_qscore.
    read.qstring = std::string(sequence.size(), '5');
    read.mean_qscore = qscore;
    return read;
}

// A called pair of five bases that passes the filter.
AsyncCaller::ReadHolderMD Pair(const std::string& id) {
    AsyncCaller::ReadHolderMD pair;
    // Only the first read's info is filled in. It supplies the read_id1 column and the run id in
    // the name of the fastq file.
    pair.info1.read_id = id;
    pair.info1.run_id = "run";
    pair.sequence = "ACGTT";
    pair.qstring = "IIIII";
    pair.mean_qscore = 20.0f;
    return pair;
}

// Fixes the quality limit at 7 and puts the summary beside the fastq files, so that ListFiles
// shows both. The slots are the workers that ProcessRead may be called with; the default of one
// allows only worker 0.
std::unique_ptr<FastqProcessor> Processor(const TempFolder& dir, bool split, bool append = false,
                                          std::uint64_t slots = 1, bool compress = false,
                                          std::vector<std::string> columns = kBaseColumns) {
    return std::make_unique<FastqProcessor>(dir.Str(), 0, compress, slots,
                                            (dir.Path() / "sequencing_summary.txt").string(), 7.0f,
                                            std::move(columns), append, split, nullptr);
}

std::vector<std::string> SummaryLines(const TempFolder& dir) {
    return Lines(ReadFile(dir.Path() / "sequencing_summary.txt"));
}

// Splits at tabs and keeps empty cells, so positions stay in line with the header: "a", tab, tab,
// "b" gives three cells. The last cell has no tab after it and is added behind the loop. A row
// that is too short makes at throw.
std::string Column(const std::string& line, std::size_t index) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        cells.push_back(line.substr(start, tab - start));
    }
    cells.push_back(line.substr(start));
    return cells.at(index);
}

// Every basecaller column is one the single-read holder knows, in the
// documented counts.
TEST(FastqProcessor, BasecallerColumnSets) {
    EXPECT_EQ(DataSource::BasecallerSummaryColumns(false, false, false), kBaseColumns);
    struct Case {
        bool calibration, barcoding, trim;
        std::size_t count;
    };
    // Calibration adds 12 columns to the 18 base ones, barcoding adds 17 and trimming 2, but
    // trimming counts only together with barcoding. So trimming alone stays at 18, and all three
    // give 18 + 12 + 17 + 2 = 49.
    const std::vector<Case> cases = {{false, false, true, 18}, {true, false, false, 30},
                                     {false, true, false, 35}, {false, true, true, 37},
                                     {true, true, false, 47},  {true, true, true, 49}};
    const auto read = Read("r", 10.0f, "ACGT");
    for (const auto& c : cases) {
        const auto columns = DataSource::BasecallerSummaryColumns(c.calibration, c.barcoding, c.trim);
        EXPECT_EQ(columns.size(), c.count);
        for (const auto& column : columns) {
            // The holder answers an unknown column name with the text "error" and does not throw,
            // so a misspelt name would otherwise end up as a cell in the table.
            EXPECT_NE(read.GetSummaryFields(column, Common::ValueFormatter::Summary()), "error") << column;
        }
    }
    const auto all = DataSource::BasecallerSummaryColumns(true, true, true);
    // The groups follow each other in a fixed order: calibration starts after the 18 base columns,
    // barcoding at 18 + 12 = 30, and the trimming columns come last.
    EXPECT_EQ(all[18], "calibration_strand_genome");
    EXPECT_EQ(all[30], "barcode_arrangement");
    EXPECT_EQ(all.back(), "barcode_rear_total_trimmed");
}

TEST(FastqProcessor, PassRuleAtTheBoundaryWithAndWithoutSplitting) {
    for (bool split : {true, false}) {
        TempFolder dir;
        {
            auto processor = Processor(dir, split);
            // The score equals the limit of 7, and the limit itself still passes.
            auto passing = Read("a", 7.0f, "ACGT");
            auto failing = Read("b", 6.999f, "ACGT");
            // ProcessRead stores its verdict in the read it is given, so the reads are kept as
            // variables and checked afterwards.
            processor->ProcessRead(passing, 0);
            processor->ProcessRead(failing, 0);
            EXPECT_TRUE(passing.passes_filtering);
            EXPECT_FALSE(failing.passes_filtering);
        }
        const auto lines = SummaryLines(dir);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(Column(lines[1], 9), "TRUE");
        EXPECT_EQ(Column(lines[2], 9), "FALSE");
        if (split) {
            EXPECT_EQ(ListFiles(dir.Path()),
                      (std::vector<std::string>{"fail/fastq_runid_run_0_0.fastq",
                                                "pass/fastq_runid_run_0_0.fastq", "sequencing_summary.txt"}));
        } else {
            // Without splitting, the verdict still goes into the row, but both records share one
            // file.
            EXPECT_EQ(ListFiles(dir.Path()),
                      (std::vector<std::string>{"fastq_runid_run_0_0.fastq", "sequencing_summary.txt"}));
            EXPECT_EQ(CountRecords(ReadFile(dir.Path() / "fastq_runid_run_0_0.fastq")), 2u);
        }
    }
}

TEST(FastqProcessor, HeaderOnceThenOneWholeRowPerRead) {
    TempFolder dir;
    {
        auto processor = Processor(dir, false);
        for (int i = 0; i < 3; ++i) {
            auto read = Read("r" + std::to_string(i), 10.0f, "ACGT");
            processor->ProcessRead(read, 0);
        }
    }
    const auto lines = SummaryLines(dir);
    ASSERT_EQ(lines.size(), 4u);
    std::string header;
    for (const auto& column : kBaseColumns) {
        header += (header.empty() ? "" : "\t") + column;
    }
    EXPECT_EQ(lines[0], header);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // 18 columns are separated by 17 tabs.
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), '\t'), 17);
    }
    // The folder is dropped from the file name, the duration of 4000 samples is shown as 1 second,
    // and both event counts are 4000 / 5 = 800.
    EXPECT_EQ(lines[1],
              "file.fast5\tr0\trun\t0\t0\t0\t0.000000\t1.000000\t800\tTRUE\t0.000000\t800\t1.000000\t4\t"
              "10.000000\t0.000000\t0.000000\t0.000000");

    // Appending (a resumed run) adds rows and no header.
    {
        auto processor = Processor(dir, false, true);
        auto read = Read("r3", 10.0f, "ACGT");
        processor->ProcessRead(read, 0);
    }
    const auto appended = SummaryLines(dir);
    ASSERT_EQ(appended.size(), 5u);
    EXPECT_EQ(Column(appended[4], 1), "r3");
}

// A read without a call gets its row and completes its batch, and the row
// is on disk before "Completed batch" is logged.
TEST(FastqProcessor, ReadWithoutSequenceStillCompletesItsBatch) {
    TempFolder dir;
    quarro_test::CapturedLog log;
    auto processor = Processor(dir, true);
    processor->batch_manager = std::make_shared<DataSource::BatchManager>(10, 0, false);
    // Two ids are registered, so batch 0 completes with the second read and not before.
    processor->batch_manager->addFile("f", {"called", "short"});
    // A batch that is still open does not complete, so it is closed before the reads are
    // processed.
    processor->batch_manager->closeCurrentBatch();
    auto called = Read("called", 9.0f, "ACGT");
    auto tooShort = Read("short", 0.0f, "");
    processor->ProcessRead(called, 0);
    EXPECT_EQ(log.Text().find("Completed batch 0"), std::string::npos);
    processor->ProcessRead(tooShort, 0);
    EXPECT_NE(log.Text().find("Completed batch 0"), std::string::npos);
    processor->Finish();
    const auto lines = SummaryLines(dir);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Column(lines[2], 13), "0");
    // The read without a call leaves nothing but its row: there is no fail folder, although its
    // score of 0 is below the limit.
    EXPECT_EQ(ListFiles(dir.Path()),
              (std::vector<std::string>{"pass/fastq_runid_run_0_0.fastq", "sequencing_summary.txt"}));
}

TEST(FastqProcessor, CalibrationStrandsIgnoreTheBarcodeFolder) {
    TempFolder dir;
    std::vector<std::string> columns = {"read_id", "barcode_arrangement"};
    {
        auto processor = Processor(dir, true, false, 1, false, columns);
        auto read = Read("cal", 12.0f, "ACGT");
        read.is_calibration_strand = true;
        read.barcode.normalised_id = "barcode05";
        processor->ProcessRead(read, 0);
    }
    // The calibration flag alone decides the folder. Neither a pass folder for the score of 12 nor
    // a barcode folder appears, while the row still shows the barcode.
    EXPECT_EQ(ListFiles(dir.Path()),
              (std::vector<std::string>{"calibration_strands/fastq_runid_run_0_0.fastq",
                                        "sequencing_summary.txt"}));
    EXPECT_EQ(SummaryLines(dir).at(1), "cal\tbarcode05");
}

TEST(FastqProcessor, SummaryTextCannotBreakTheTable) {
    TempFolder dir;
    {
        auto processor = Processor(dir, false, false, 1, false, {"filename", "run_id", "read_id"});
        auto read = Read("id", 10.0f, "ACGT");
        // A tab would start a new cell and a line break a new row, so each such character becomes
        // one underscore. The folder in front is dropped as usual.
        read.info.filename = "dir/a\tb\nc.fast5";
        read.info.run_id = "r\r1";
        processor->ProcessRead(read, 0);
    }
    const auto lines = SummaryLines(dir);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "a_b_c.fast5\tr_1\tid");
}

TEST(FastqProcessor, ReadPairsAreWrittenWithoutABatch) {
    TempFolder dir;
    {
        // Pairs have column names of their own, so the default columns for single reads are not
        // used here.
        auto processor = Processor(dir, false, false, 1, false, {"read_id1", "sequence_length"});
        AsyncCaller::ReadHolderMD pair = Pair("p1");
        processor->ProcessRead(pair, 0);
        EXPECT_TRUE(pair.passes_filtering);
    }
    EXPECT_EQ(SummaryLines(dir).at(1), "p1\t5");
    EXPECT_EQ(CountRecords(ReadFile(dir.Path() / "fastq_runid_run_0_0.fastq")), 1u);
}

TEST(FastqProcessor, WithReplaceOnFinishAnEarlierRunsFilesStayUntilTheOutputIsComplete) {
    const std::vector<std::string> earlier{"fastq_runid_run_0_0.fastq", "sequencing_summary.txt"};
    for (const bool finish : {false, true}) {
        TempFolder dir;
        for (const std::string& name : earlier) {
            // The temporary stream is closed at the end of the statement, so the old content is on
            // disk before the processor starts.
            std::ofstream(dir.Path() / name) << "earlier " << name << "\n";
        }
        {
            // Built directly because Processor does not pass on the last argument, which keeps the
            // new output apart until Finish puts it in place of the old files.
            FastqProcessor processor(dir.Str(), 0, false, 1, (dir.Path() / "sequencing_summary.txt").string(),
                                     7.0f, {"read_id1", "sequence_length"}, false, false, nullptr, true);
            AsyncCaller::ReadHolderMD pair = Pair("p1");
            processor.ProcessRead(pair, 0);
            // While the run goes on, the earlier files are untouched.
            for (const std::string& name : earlier) {
                EXPECT_EQ(ReadFile(dir.Path() / name), "earlier " + name + "\n");
            }
            // Leaving the block without Finish is how a run that breaks off looks: the destructor
            // has to drop the new output and not put it in place.
            if (finish) {
                processor.Finish();
            }
        }
        // A run that does not finish leaves the earlier files and nothing else.
        EXPECT_EQ(ListFiles(dir.Path()), earlier) << finish;
        // The new files take the names of the old ones, so the list is the same in both cases and
        // only the contents show which run they come from.
        if (finish) {
            EXPECT_EQ(SummaryLines(dir), (std::vector<std::string>{"read_id1\tsequence_length", "p1\t5"}));
            EXPECT_EQ(CountRecords(ReadFile(dir.Path() / "fastq_runid_run_0_0.fastq")), 1u);
        } else {
            for (const std::string& name : earlier) {
                EXPECT_EQ(ReadFile(dir.Path() / name), "earlier " + name + "\n");
            }
        }
    }
}

TEST(FastqProcessor, InvalidCallsAreRefusedWithoutARow) {
    TempFolder dir;
    {
        auto processor = Processor(dir, false);
        // One read has bases without qualities, the other a letter that is no base. Both are
        // refused with an exception.
        auto noQualities = Read("a", 10.0f, "ACGT");
        noQualities.qstring.clear();
        auto badBase = Read("b", 10.0f, "ACGX");
        EXPECT_THROW(processor->ProcessRead(noQualities, 0), std::runtime_error);
        EXPECT_THROW(processor->ProcessRead(badBase, 0), std::runtime_error);
    }
    // Only the header is left. A row written before the record was checked would list a read that
    // has no fastq record.
    EXPECT_EQ(SummaryLines(dir).size(), 1u);
    EXPECT_EQ(ListFiles(dir.Path()), std::vector<std::string>{"sequencing_summary.txt"});
}

TEST(FastqProcessor, UnopenableSummaryIsAnError) {
    TempFolder dir;
    // The folder "missing" is not created, so opening fails, and the message has to end with the
    // system's reason for it.
    const std::string path = (dir.Path() / "missing" / "sequencing_summary.txt").string();
    // The exception is caught by hand because its exact text matters, which EXPECT_THROW does not
    // look at.
    try {
        FastqProcessor processor(dir.Str(), 0, false, 1, path, 7.0f, kBaseColumns, false, false, nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Could not open summary file '" + path + "' for writing: No such file or directory.");
    }
}

TEST(FastqProcessor, FullDiskFailsTheRead) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    TempFolder dir;
    // The link can be opened like a normal file, but writing to the device behind it fails with
    // "no space left". This separates write errors from the open error tested above.
    std::filesystem::create_symlink("/dev/full", dir.Path() / "sequencing_summary.txt");
    // Each failure names the file and the system's reason.
    const std::string failure = "Failed to write to summary file '" +
                                (dir.Path() / "sequencing_summary.txt").string() +
                                "': No space left on device.";
    // The header is flushed at once, so the failure shows at construction.
    try {
        Processor(dir, false);
        ADD_FAILURE() << "the header was written";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), failure);
    }
    // Appending writes no header, so this processor can be constructed and the failure has to come
    // from the rows.
    auto processor = Processor(dir, false, true);
    bool failed = false;
    // Rows may wait in a buffer, so it is not fixed which read meets the error. The loop ends at
    // the first failure.
    for (int i = 0; i < 2000 && !failed; ++i) {
        auto read = Read("r" + std::to_string(i), 10.0f, "ACGT");
        try {
            processor->ProcessRead(read, 0);
        } catch (const std::runtime_error& e) {
            failed = true;
            EXPECT_EQ(std::string(e.what()), failure);
        }
    }
    // If all 2000 rows still fitted into the buffer, the error has to appear when Finish writes
    // them out.
    if (!failed) {
        try {
            processor->Finish();
            ADD_FAILURE() << "the rows were written";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), failure);
        }
    }
}

TEST(FastqProcessor, ConcurrentWorkersWriteWholeRowsAndRecords) {
    TempFolder dir;
    constexpr int kWorkers = 4;
    constexpr int kReads = 1500;
    {
        // There is one slot for each worker, and thread w uses only slot w. The summary is a
        // single file that all the threads add rows to.
        auto processor = Processor(dir, true, false, kWorkers, true);
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            // The worker number is captured by copy, because the loop variable changes while the
            // thread is running.
            workers.emplace_back([&processor, w] {
                for (int i = 0; i < kReads; ++i) {
                    auto read =
                        Read(std::to_string(w) + "-" + std::to_string(i), i % 2 ? 10.0f : 5.0f, "ACGTACGTAC");
                    processor->ProcessRead(read, w);
                }
            });
        }
        // All threads are joined before Finish, so no ProcessRead call can overlap with it.
        for (auto& worker : workers) {
            worker.join();
        }
        processor->Finish();
    }
    const auto lines = SummaryLines(dir);
    // One header and 4 * 1500 rows make 6001 lines.
    ASSERT_EQ(lines.size(), 1u + kWorkers * kReads);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // A row mixed with that of another thread would have more or fewer than 17 tabs, even if
        // the number of lines were right.
        ASSERT_EQ(std::count(lines[i].begin(), lines[i].end(), '\t'), 17) << lines[i];
    }
    std::size_t records = 0;
    for (const auto& name : ListFiles(dir.Path())) {
        if (name != "sequencing_summary.txt") {
            // The records may be spread over several compressed files, so they are unpacked and
            // counted together. The sum has to reach 6000, however many files there are.
            records += CountRecords(Gunzip(dir.Path() / name));
        }
    }
    EXPECT_EQ(records, static_cast<std::size_t>(kWorkers * kReads));
}

}  // namespace

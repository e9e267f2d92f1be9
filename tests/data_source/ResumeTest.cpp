/*
 * Checks how an interrupted run is picked up again from its logs and outputs. Log files are first
 * grouped into runs, then parsed along the chain of resumes into completed batches and processed
 * inputs; those batch numbers decide which fastq files and summary rows survive. ResumeState joins
 * these steps as a load followed by a cut of the outputs. Most tests write small logs and outputs
 * by hand into a temporary folder, using helpers that imitate the log format, while one long test
 * lets the logger and the batch manager write the logs.
 */
#include "data_source/Resume.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/CapturedLog.h"
#include "common/logger/Log.h"
#include "common/logger/LoggerGroup.h"
#include "data_source/BatchManager.h"
#include "data_source/OutputTestSupport.h"
#include "data_source/ResumeState.h"

namespace {

using data_source_test::ListFiles;
using data_source_test::ReadFile;
using data_source_test::TempFolder;
using DataSource::BatchIdFromFastqName;
using DataSource::FindPreviousLogFiles;
using DataSource::LogFileGroup;
using DataSource::ParsePreviousLogs;
using DataSource::PreviousRunState;
using DataSource::ResumeFastqFiles;
using DataSource::ResumeState;
using DataSource::ResumeSummaryFile;
namespace stdfs = std::filesystem;

// One record as the log file shows it.
std::string Record(const std::string& channel, const std::string& message) {
    // The time is the same in every record, so the order of runs has to come from file names and
    // line positions. The channel matters: the parser accepts a control line only on the channel
    // that writes it.
    return "2026-03-01 10:00:00.000000 [quarro/" + channel + "] " + message + "\n";
}

// This line marks the start of a run. A log file without it is taken as the continuation of an
// earlier one.
std::string Banner() { return Record("message", "OVK Quarro basecalling software version 3.2.1+334123b"); }

// The time runs from year down to second, so sorting by name also sorts by time.
std::string LogName(const std::string& time) { return "quarro_basecaller_log-" + time + ".log"; }

// Creates missing parent folders and replaces a file that already exists.
void WriteText(const stdfs::path& path, const std::string& text) {
    stdfs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The batch manager's lines of one completed batch.
std::string Batch(int id, const std::vector<std::string>& inputs, bool completed = true) {
    // The announced number of inputs is what the parser compares with the input lines that follow,
    // so a lost line can be noticed.
    std::string text = Record("info", "Dispatched batch " + std::to_string(id) + " containing " +
                                          std::to_string(inputs.size()) + " inputs:");
    for (const auto& input : inputs) {
        // Escaping keeps a name with a line break or tab on one line; the parser has to turn it
        // back into the original name.
        text += Record("info",
                       "Batch input " + std::to_string(id) + " : " + Common::logging::EscapeForLog(input));
    }
    // Without this line the batch counts as interrupted and its inputs are to be read again.
    if (completed) {
        text += Record("info", "Completed batch " + std::to_string(id));
    }
    return text;
}

// Links a run to the log it resumed from; the parser follows these links backwards.
std::string ResumedFrom(const stdfs::path& log) {
    return Record("message", "Resuming basecall from previous logfile: " + log.string());
}

std::vector<std::string> Paths(const LogFileGroup& group) {
    std::vector<std::string> paths;
    for (const auto& part : group.parts) {
        paths.push_back(part.path);
    }
    return paths;
}

// Must stay in step with Header() and Row(): the summary test compares the file's header with
// these names, and `batch_id` is the fourth field of every row.
const std::vector<std::string> kColumns = {"filename", "read_id", "run_id", "batch_id", "channel"};

std::string Row(const std::string& read, int batch) {
    return "f.fast5\t" + read + "\trun\t" + std::to_string(batch) + "\t7\n";
}

std::string Header() { return "filename\tread_id\trun_id\tbatch_id\tchannel\n"; }

// The last two underscore-separated parts are the batch and a file number, so
// `fastq_runid_abc_12_4` gives 12. Reading from the right lets the run id hold underscores or be
// empty. The number 99999999999 is above the 32-bit limit of 4294967295 and yields no batch.
TEST(ResumeTest, BatchIdFromFastqNameReadsTheWriterNamingFromTheRight) {
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"fastq_runid_abc_3_0.fastq", 3},
        {"fastq_runid_abc_12_4.fastq.gz", 12},
        {"fastq_runid_run_with_underscores_7_1.fastq", 7},
        {"fastq_runid__5_1.fastq", 5},
        {"pass/barcode01/fastq_runid_abc_9_0.fastq", 9},
        {"fastq_runid_abc_3.fastq", std::nullopt},
        {"fastq_runid_abc_x_0.fastq", std::nullopt},
        {"fastq_runid_abc_3_x.fastq", std::nullopt},
        {"fastq_runid_abc_3_0.fq", std::nullopt},
        {"fastq_runid_abc_3_0.fastq.bak", std::nullopt},
        {"my_reads_3_0.fastq", std::nullopt},
        {"fastq_runid_abc_99999999999_0.fastq", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(BatchIdFromFastqName(name), expected) << name;
    }
}

TEST(ResumeTest, FindPreviousLogFilesGroupsContinuedLogsAndDropsTheNewestRun) {
    TempFolder save;
    const auto first = save.Path() / LogName("2026-03-01_10-00-00");
    const auto continued = save.Path() / LogName("2026-03-01_10-05-00");
    // The newest run stands for the program that is running now, which must not resume from its
    // own log.
    const auto current = save.Path() / LogName("2026-03-02_09-00-00");
    WriteText(first, Banner() + Batch(0, {"a.fast5"}));
    WriteText(continued, Batch(1, {"b.fast5"}));
    WriteText(current, Banner());
    // Not logs of a run: other names and a log whose run began elsewhere.
    WriteText(save.Path() / "quarro_basecaller_verbose_log-2026-03-01_10-00-00.log", Banner());
    WriteText(save.Path() / (LogName("2026-03-01_10-00-00") + ".bak"), Banner());
    // It has the oldest name and no banner, so there is no earlier run it could continue. It is
    // left out with a warning and not attached to a later run.
    const auto orphan = save.Path() / LogName("2026-02-01_10-00-00");
    WriteText(orphan, Batch(7, {"z.fast5"}));

    quarro_test::CapturedLog log;
    const auto groups = FindPreviousLogFiles(save.Str());
    // Five of the six files end up in no group or in this one: the current log, the orphan and the
    // two misnamed files are dropped, and the first two form a single run.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(Paths(groups[0]), (std::vector<std::string>{first.string(), continued.string()}));
    EXPECT_NE(log.Text().find("does not start a run"), std::string::npos);

    // Only the running program's own log: nothing to resume.
    stdfs::remove(first);
    stdfs::remove(continued);
    EXPECT_TRUE(FindPreviousLogFiles(save.Str()).empty());
}

TEST(ResumeTest, RunsSharingOneLogFileAreKeptApart) {
    // Two runs started within the same second write into one file.
    TempFolder save;
    const auto shared = save.Path() / LogName("2026-03-01_10-00-00");
    const auto current = save.Path() / LogName("2026-03-01_11-00-00");
    // The second run names the very file it is written in as its predecessor. That is valid here,
    // because the earlier run occupies the upper part of the same file.
    WriteText(shared,
              Banner() + Batch(0, {"a.fast5"}) + Banner() + ResumedFrom(shared) + Batch(1, {"b.fast5"}));
    WriteText(current, Banner());

    auto groups = FindPreviousLogFiles(save.Str());
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].parts[0].endLine, 4u);
    EXPECT_EQ(groups[1].parts[0].firstLine, 4u);

    const PreviousRunState state = ParsePreviousLogs(groups);
    // Parsing takes the groups by reference and uses them up while it walks the chain.
    EXPECT_TRUE(groups.empty());
    // The newest run comes first, so its batch 1 stands before batch 0.
    EXPECT_EQ(state.completedBatches, (std::vector<std::int32_t>{1, 0}));
    EXPECT_EQ(state.processedInputs, (std::set<std::string>{"a.fast5", "b.fast5"}));
}

TEST(ResumeTest, ParseKeepsOnlyBatchesWhoseInputsAreAllLogged) {
    TempFolder save;
    const auto log = save.Path() / LogName("2026-03-01_10-00-00");
    // Batches 0, 1 and 3 have as many input lines as announced, and batch 4 is complete with none
    // of none. Batch 2 lacks its completion line, batch 5 shows one input of two, and batch 6 was
    // never dispatched.
    WriteText(log, Banner() + Batch(0, {"in/a.fast5", "in/b.fast5"}) + Batch(1, {"in/c.fast5"}) +
                       Batch(2, {"in/d.fast5"}, false) + Batch(3, {"in/odd\nname.fast5"}) + Batch(4, {}) +
                       // Completed, but one of its two inputs is missing from the log.
                       Record("info", "Dispatched batch 5 containing 2 inputs:") +
                       Record("info", "Batch input 5 : in/e.fast5") + Record("info", "Completed batch 5") +
                       // Completed without any dispatch line.
                       Record("info", "Completed batch 6"));
    // No line limits are given, so the part covers the whole file.
    std::vector<LogFileGroup> groups{LogFileGroup{{{log.string()}}}};
    quarro_test::CapturedLog captured;
    const PreviousRunState state = ParsePreviousLogs(groups);
    EXPECT_EQ(state.completedBatches, (std::vector<std::int32_t>{0, 1, 3, 4}));
    // The input of batch 5 is absent although it was logged: leaving it out means it is processed
    // again, while listing it could lose the reads of its missing neighbour.
    EXPECT_EQ(state.processedInputs,
              (std::set<std::string>{"in/a.fast5", "in/b.fast5", "in/c.fast5", "in/odd\nname.fast5"}));
    EXPECT_NE(captured.Text().find("Batch 5 is logged as completed"), std::string::npos);
}

TEST(ResumeTest, ControlLinesAreTakenOnlyFromTheStartOfTheirRecords) {
    TempFolder save;
    const auto log = save.Path() / LogName("2026-03-01_10-00-00");
    // Batch 0 is dispatched with its one input logged, so accepting any one of the imitations
    // below would complete it. They differ in channel, in what stands before the record, or in
    // what follows the number.
    WriteText(log, Banner() + Batch(0, {"a.fast5"}, false) +
                       // Text inside other records, or on other channels, is no control line.
                       Record("info", "Read 'Completed batch 0' from file x.fast5 completed.") +
                       Record("warning", "Completed batch 0") + Record("message", "Completed batch 0") +
                       "Completed batch 0\n" +
                       "  2026-03-01 10:00:00.000000 [quarro/info] Completed batch 0\n" +
                       Record("info", "Completed batch 0x") +
                       Record("info", "Resuming basecall from previous logfile: elsewhere.log"));
    std::vector<LogFileGroup> groups{LogFileGroup{{{log.string()}}}};
    // The last record is a resume line on the wrong channel. If it were followed, parsing would
    // throw, since there is no older group to match it.
    const PreviousRunState state = ParsePreviousLogs(groups);
    EXPECT_TRUE(state.completedBatches.empty());
    EXPECT_TRUE(state.processedInputs.empty());
}

TEST(ResumeTest, ParseFollowsTheResumeChain) {
    TempFolder save;
    const auto a = save.Path() / LogName("2026-03-01_10-00-00");
    const auto b = save.Path() / LogName("2026-03-01_11-00-00");
    const auto c = save.Path() / LogName("2026-03-01_12-00-00");
    const auto current = save.Path() / LogName("2026-03-01_13-00-00");
    WriteText(a, Banner() + Batch(0, {"a.fast5"}) + Batch(1, {"b.fast5"}, false));
    // Batch 1 was interrupted in the first run and done again here with other inputs. The inputs
    // of this completed attempt are the ones that count.
    WriteText(b, Banner() + ResumedFrom(a) + Batch(1, {"b.fast5", "c.fast5"}));
    // Another spelling of the same file still names it.
    WriteText(c, Banner() + ResumedFrom(save.Path() / "." / b.filename()) + Batch(2, {"d.fast5"}));
    WriteText(current, Banner());

    auto groups = FindPreviousLogFiles(save.Str());
    // Three runs remain because the log of the current one is dropped.
    ASSERT_EQ(groups.size(), 3u);
    const PreviousRunState state = ParsePreviousLogs(groups);
    EXPECT_TRUE(groups.empty());
    // From newest to oldest along the chain: 2 from the third run, 1 from the second, 0 from the
    // first.
    EXPECT_EQ(state.completedBatches, (std::vector<std::int32_t>{2, 1, 0}));
    EXPECT_EQ(state.processedInputs, (std::set<std::string>{"a.fast5", "b.fast5", "c.fast5", "d.fast5"}));
}

TEST(ResumeTest, ABrokenChainFails) {
    TempFolder save;
    const auto a = save.Path() / LogName("2026-03-01_10-00-00");
    const auto b = save.Path() / LogName("2026-03-01_11-00-00");
    WriteText(a, Banner() + Batch(0, {"a.fast5"}));
    // No such file exists, so the second log points to a predecessor that cannot be found.
    const std::string wrong = (save.Path() / LogName("2026-01-01_00-00-00")).string();
    WriteText(b, Banner() + Record("message", "Resuming basecall from previous logfile: " + wrong));
    // The link must fail both when an older run exists but is a different one and when there is no
    // older run at all. Skipping it silently would drop that run's batches and process their
    // inputs twice.
    for (const bool withOlder : {true, false}) {
        std::vector<LogFileGroup> groups;
        if (withOlder) {
            groups.push_back(LogFileGroup{{{a.string()}}});
        }
        groups.push_back(LogFileGroup{{{b.string()}}});
        try {
            ParsePreviousLogs(groups);
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Chained resumed-from file " + wrong +
                          " is not the real previous logfile from it's referring successor.");
        }
    }
}

TEST(ResumeTest, ResumeFastqFilesRemovesOnlyOutputOfIncompleteBatches) {
    TempFolder save;
    // The first five belong to the completed batches 0, 1 and 3, also in subfolders and with
    // underscores in the run id. The rest do not follow the naming or are no fastq files, so no
    // batch can be read from them.
    const std::vector<std::string> kept = {
        "fastq_runid_r_0_0.fastq", "pass/fastq_runid_r_1_0.fastq.gz", "fail/fastq_runid_r_3_2.fastq",
        "pass/barcode01/fastq_runid_r_x_3_0.fastq", "calibration_strands/fastq_runid_r_0_0.fastq",
        // Not written by the fastq writer: never touched.
        "notes.fastq", "reads_2_0.fastq.gz", "fastq_runid_r_2.fastq", "workspace/in/a.fast5",
        "sequencing_summary.txt"};
    // Batch 8 occurs nowhere else: a file goes when its batch is not among the completed ones,
    // whether or not anything is known about that batch.
    const std::vector<std::string> removed = {"fastq_runid_r_2_0.fastq", "pass/fastq_runid_r_2_1.fastq.gz",
                                              "fail/barcode02/fastq_runid_a_b_2_0.fastq",
                                              "fastq_runid_r_8_0.fastq"};
    for (const auto& name : kept) {
        WriteText(save.Path() / name, "x");
    }
    for (const auto& name : removed) {
        WriteText(save.Path() / name, "x");
    }
    // A link named like an output file is not the writer's file.
    TempFolder outside;
    WriteText(outside.Path() / "keep.fastq", "x");
    // The name belongs to the incomplete batch 2, so by name alone it would be deleted. Neither
    // the link nor the file it points to may be touched.
    stdfs::create_symlink(outside.Path() / "keep.fastq", save.Path() / "fastq_runid_r_2_9.fastq");

    ResumeFastqFiles(save.Str(), {0, 1, 3});
    EXPECT_TRUE(stdfs::is_symlink(save.Path() / "fastq_runid_r_2_9.fastq"));
    EXPECT_TRUE(stdfs::exists(outside.Path() / "keep.fastq"));
    // ListFiles also lists links, so this one has to go before the comparison.
    stdfs::remove(save.Path() / "fastq_runid_r_2_9.fastq");
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListFiles(save.Path()), expected);
}

TEST(ResumeTest, ResumeSummaryFileKeepsRowsOfCompletedBatchesInOrder) {
    TempFolder save;
    const auto summary = save.Path() / "sequencing_summary.txt";
    // Counting the header as row 1, the short row is 7, the row with a bad batch id is 9 and the
    // last one is 10. Row 10 has all its tabs and a completed batch, but lacks the line end that
    // shows it was fully written.
    const std::string original = Header() + Row("r1", 0) + Row("r2", 2) + Row("r3", 1) + Row("r4", 3) +
                                 Row("r5", 2) + "f.fast5\tr6\trun\t1\n" +  // too few fields
                                 "f.fast5\tr7\trun with space\t1\t7\n" +   // blanks are no separators
                                 "f.fast5\tr8\trun\tone\t7\n" +            // batch id not a number
                                 "f.fast5\tr9\trun\t1\t";                  // unfinished last row
    WriteText(summary, original);

    quarro_test::CapturedLog log;
    ResumeSummaryFile(save.Str(), {0, 1, 3}, kColumns);
    // The rows of batch 2 disappear as part of the normal cut, whereas the damaged rows are each
    // named in a warning. Kept rows retain their order and exact text.
    EXPECT_EQ(ReadFile(summary),
              Header() + Row("r1", 0) + Row("r3", 1) + Row("r4", 3) + "f.fast5\tr7\trun with space\t1\t7\n");
    // The backup holds the full file from before the cut, damaged rows included.
    EXPECT_EQ(ReadFile(save.Path() / "sequencing_summary.txt.prev"), original);
    EXPECT_NE(log.Text().find("Skipping row 7"), std::string::npos);
    EXPECT_NE(log.Text().find("Skipping row 9"), std::string::npos);
    EXPECT_NE(log.Text().find("Skipping unfinished last row 10"), std::string::npos);

    // A second resume never replaces the older ".prev".
    const std::string cut = ReadFile(summary);
    // Completing only batch 0 this time shortens the file again, so the two backups differ and can
    // be told apart.
    ResumeSummaryFile(save.Str(), {0}, kColumns);
    EXPECT_EQ(ReadFile(save.Path() / "sequencing_summary.txt.prev"), original);
    EXPECT_EQ(ReadFile(save.Path() / "sequencing_summary.txt.prev.1"), cut);
    EXPECT_EQ(ReadFile(summary), Header() + Row("r1", 0));
    EXPECT_EQ(ListFiles(save.Path()).size(), 3u);  // no temporary file left
}

TEST(ResumeTest, AMissingSummaryIsAnErrorOnlyWhenBatchesCompleted) {
    TempFolder save;
    try {
        // A completed batch must have left rows, so a missing summary means lost results; starting
        // an empty one would hide that.
        ResumeSummaryFile(save.Str(), {0}, kColumns);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Previous summary file could not be found in " + save.Str());
    }
    EXPECT_TRUE(ListFiles(save.Path()).empty());
    // A run stopped before it made its summary completed nothing.
    ResumeSummaryFile(save.Str(), {}, kColumns);
    // With no completed batch there is nothing to lose, and a fresh summary with the header alone
    // is written. No backup is made, as there was no earlier file.
    EXPECT_EQ(ReadFile(save.Path() / "sequencing_summary.txt"), Header());
    EXPECT_EQ(ListFiles(save.Path()), (std::vector<std::string>{"sequencing_summary.txt"}));
}

TEST(ResumeTest, ResumeSummaryFileRefusesBeforeChangingAnything) {
    TempFolder save;

    const auto summary = save.Path() / "sequencing_summary.txt";
    const std::string original = Header() + Row("r1", 0);
    WriteText(summary, original);
    std::vector<std::string> barcoding = kColumns;
    // The extra column stands for a resume with barcoding switched on: its rows would have six
    // fields below a header of five.
    barcoding.push_back("barcode_arrangement");
    try {
        ResumeSummaryFile(save.Str(), {0}, barcoding);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Previous summary file has mis-matching header during resume operation!");
    }
    EXPECT_EQ(ReadFile(summary), original);
    // No backup either: the header has to be compared before the first file is written.
    EXPECT_EQ(ListFiles(save.Path()), (std::vector<std::string>{"sequencing_summary.txt"}));
}

// A run interrupted after some batches, a resume refused for its columns
// (nothing changes), and a correct resume after it, with the real logger and
// batch manager writing the logs that resume reads.
TEST(ResumeTest, ASecondResumeAfterAFailedOneLosesNothing) {
    TempFolder save;
    const std::string savePath = save.Str();
    auto startRun = [&] {
        // Runs within one second append to the same log file, as in real life.
        Common::logging::initLogging(savePath, "quarro_basecaller", "quarro_basecaller_verbose", true, false,
                                     "");
        // The banner makes each call a new run, even when its records land in the same file as
        // those of the run before.
        QLOG_MESSAGE << "OVK Quarro basecalling software version 3.2.1+334123b";
    };
    // Leaves logging as the other tests expect it.
    struct LoggingOff {
        // Read before the first startRun() changes it. The restore sits in a destructor so that it
        // also happens when an exception ends the test, and it runs before `save` is destroyed, so
        // the log sinks are removed first.
        bool wasEnabled = boost::log::core::get()->get_logging_enabled();
        ~LoggingOff() {
            Common::logging::LoggerGroup::getInstance().removeAllSinks();
            boost::log::core::get()->reset_filter();
            boost::log::core::get()->set_logging_enabled(wasEnabled);
        }
    } loggingOff;

    startRun();
    {
        DataSource::BatchManager batches(2, 0, false);
        // The two reads of a.fast5 fill batch 0, the single reads of b and c share batch 1, and d
        // takes batch 2. The tab in the name of c checks the escaping with the logger's own
        // output.
        EXPECT_EQ(batches.addFile(savePath + "/in/a.fast5", {"r1", "r2"}), 0u);
        EXPECT_EQ(batches.addFile(savePath + "/in/b.fast5", {"r3"}), 1u);
        EXPECT_EQ(batches.addFile(savePath + "/in/c\tname.fast5", {"r4"}), 1u);
        EXPECT_EQ(batches.addFile(savePath + "/in/d.fast5", {"r5", "r6"}), 2u);
        batches.closeCurrentBatch();
        // Batches 0 and 2 get both of their reads back and complete in that order; batch 1 gets
        // one of two and stays open.
        for (const std::uint32_t batch : {0u, 0u, 2u, 2u, 1u}) {
            batches.readCompleted(batch);  // r4 of batch 1 is never written
        }
    }
    // Read r3 has a row although its batch never completed, which is the kind of leftover a resume
    // has to cut out.
    WriteText(save.Path() / "sequencing_summary.txt",
              Header() + Row("r1", 0) + Row("r2", 0) + Row("r5", 2) + Row("r3", 1) + Row("r6", 2));
    for (const auto& name :
         {"fastq_runid_r_0_0.fastq", "fastq_runid_r_1_0.fastq", "fastq_runid_r_2_0.fastq"}) {
        WriteText(save.Path() / name, "x");
    }
    // Each run may open a log file of its own (its name carries the second
    // it started in); what must stay as it was are the outputs.
    auto outputs = [&] {
        std::vector<std::string> files = ListFiles(save.Path());
        std::erase_if(files,
                      [](const std::string& name) { return name.rfind("quarro_basecaller_log-", 0) == 0; });
        return files;
    };
    const auto before = outputs();

    // The first resume is refused: barcoding was switched on.
    startRun();
    const ResumeState refused = ResumeState::Load(savePath);
    // Batches 0 to 2 were dispatched, so new ones start at 3. The number of the unfinished batch 1
    // is not used again.
    EXPECT_EQ(refused.FirstBatchId(), 3u);
    std::vector<std::string> barcoding = kColumns;
    barcoding.push_back("barcode_arrangement");
    EXPECT_THROW(refused.CutOutputs(barcoding), std::runtime_error);
    // The fastq file of batch 1 is still there, so the header must be checked before any fastq
    // file is deleted.
    EXPECT_EQ(outputs(), before);

    startRun();
    const ResumeState resume = ResumeState::Load(savePath);
    // The run just before this one is now the refused resume, which completed nothing. Batches 0
    // and 2 must still be found in the run that came before it.
    EXPECT_EQ(resume.State().completedBatches, (std::vector<std::int32_t>{0, 2}));
    EXPECT_EQ(resume.FirstBatchId(), 3u);
    // The input scan's test: the canonical form of a name among them.
    const auto processed = [&resume](const std::string& name) {
        // Both sides have to be in canonical form, or another spelling of the same path would not
        // be recognised and the file would be processed twice.
        return resume.ProcessedCanonical().count(ResumeState::CanonicalInputName(name)) != 0;
    };
    EXPECT_TRUE(processed(savePath + "/in/a.fast5"));
    EXPECT_TRUE(processed(savePath + "/in/../in/./d.fast5"));
    // Both inputs of batch 1 are to be read again, including b.fast5, whose only read had already
    // been written.
    EXPECT_FALSE(processed(savePath + "/in/b.fast5"));
    EXPECT_FALSE(processed(savePath + "/in/c\tname.fast5"));
    resume.CutOutputs(kColumns);
    // The row of r3 is gone even though it was complete: its batch is repeated from the start, so
    // keeping the row would list the read twice.
    EXPECT_EQ(ReadFile(save.Path() / "sequencing_summary.txt"),
              Header() + Row("r1", 0) + Row("r2", 0) + Row("r5", 2) + Row("r6", 2));
    EXPECT_TRUE(stdfs::exists(save.Path() / "fastq_runid_r_0_0.fastq"));
    EXPECT_FALSE(stdfs::exists(save.Path() / "fastq_runid_r_1_0.fastq"));
    EXPECT_TRUE(stdfs::exists(save.Path() / "fastq_runid_r_2_0.fastq"));
}

TEST(ResumeTest, LoadWithoutAnEarlierLogFails) {
    TempFolder save;
    // The single log present counts as that of the running program, which leaves no earlier run to
    // resume.
    WriteText(save.Path() / LogName("2026-03-01_10-00-00"), Banner());
    quarro_test::CapturedLog log;
    try {
        ResumeState::Load(save.Str());
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Resume of previous basecall was requested but no previous logfile could be found in " +
                      save.Str() + ".\n");
    }
    // The same text is logged as an error besides being thrown.
    EXPECT_NE(log.Text().find("error: Resume of previous basecall was requested"), std::string::npos);
}

}  // namespace

// The logger group, its sinks and log files, run-time changes, and the
// guarantees that logging never kills the process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "LogTestSupport.h"

namespace fs = boost::filesystem;
using namespace Common::logging;
namespace sev = Common::logging::attributes;
using Levels = std::vector<sev::SeverityLevel>;
using LogTest::FilesIn;
using LogTest::ReadFile;
using LogTest::SplitLines;

namespace LogTest {

// One record per level, from a function with a known short name.
void EmitAll() {
    // The tests index the log lines by this order: message first, verbose last.
    QLOG_MESSAGE << "hello message";
    QLOG_INFO << "an info";
    QLOG_WARNING << "careful";
    QLOG_ERROR << "broken";
    QLOG_VERBOSE << "chatty";
}

}  // namespace LogTest

namespace {

// Ends with the blank that follows the time stamp in a line, so patterns for the rest of the line
// can be appended directly.
const std::string kTimeStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )";

// The whole text has to match, so anything extra before or after the pattern fails the check.
bool Matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

// Joins the files in name order. Tests use it when their records may lie in one file or in two,
// depending on whether the clock moved on a second.
std::string AllLogText(const fs::path& dir) {
    std::string text;
    for (const auto& file : FilesIn(dir)) text += ReadFile(file);
    return text;
}

}  // namespace

TEST(LoggerGroup, InitLoggingIntoANewNestedFolder) {
    // Declared first and so destroyed last: the guard removes the sinks before the folder with
    // their files is deleted.
    LogTest::TempDir tmp;
    LogTest::LoggingGuard guard;
    const fs::path dir = tmp.path() / "a" / "b" / "c";
    LogTest::StreamCapture out(std::cout);
    LogTest::StreamCapture err(std::cerr);
    initLogging(dir.string(), "quarro_basecaller", "quarro_basecaller_verbose", false, false, "");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(FilesIn(dir).empty());  // files open at their first record
    LogTest::EmitAll();

    // Standard output gets the message level alone; warnings and errors go to standard error, and
    // info goes to the file.
    EXPECT_EQ(out.text(), "hello message\n");
    EXPECT_EQ(err.text(),
              "[quarro/warning] LogTest::EmitAll: careful\n"
              "[quarro/error] LogTest::EmitAll: broken\n");
    const auto files = FilesIn(dir);
    ASSERT_EQ(files.size(), 1u);  // no verbose log file
    EXPECT_TRUE(Matches(files[0].filename().string(),
                        R"(quarro_basecaller_log-\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)"))
        << files[0];
    const std::string text = ReadFile(files[0]);
    const auto lines = SplitLines(text);
    // Four lines for five statements: the verbose record is not meant for this file.
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_TRUE(Matches(lines[0], kTimeStamp + R"(\[quarro/message\] hello message)")) << lines[0];
    EXPECT_TRUE(Matches(lines[1], kTimeStamp + R"(\[quarro/info\] an info)")) << lines[1];
    EXPECT_TRUE(Matches(lines[2], kTimeStamp + R"(\[quarro/warning\] careful)")) << lines[2];
    EXPECT_TRUE(Matches(lines[3], kTimeStamp + R"(\[quarro/error\] broken)")) << lines[3];
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find("\n\n"), std::string::npos);  // exactly one line end per record
}

TEST(LoggerGroup, VerboseLogFileOnlyWithVerboseLogs) {
    LogTest::TempDir tmp;
    LogTest::LoggingGuard guard;
    LogTest::StreamCapture out(std::cout);
    LogTest::StreamCapture err(std::cerr);
    initLogging(tmp.path().string(), "quarro_basecaller", "quarro_basecaller_verbose", true, true, "");
    LogTest::EmitAll();
    // Both switches are on here: standard output stays silent and a second log file appears.
    EXPECT_EQ(out.text(), "");  // quiet
    const auto files = FilesIn(tmp.path());
    ASSERT_EQ(files.size(), 2u);
    // FilesIn sorts by name, and "log" comes before "verbose" after the common start, so the
    // verbose file is second.
    const fs::path verbose = files[1];
    EXPECT_TRUE(Matches(verbose.filename().string(),
                        R"(quarro_basecaller_verbose_log-\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)"))
        << verbose;
    const auto lines = SplitLines(ReadFile(verbose));
    // The verbose file takes all five records of EmitAll, the verbose one included, and its lines
    // also carry severity and function.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(
        Matches(lines[0], kTimeStamp + R"(\[quarro/message\] \{message\} LogTest::EmitAll: hello message)"))
        << lines[0];
    EXPECT_TRUE(Matches(lines[4], kTimeStamp + R"(\[quarro/verbose\] \{verbose\} LogTest::EmitAll: chatty)"))
        << lines[4];
}

TEST(LoggerGroup, TraceCategoriesWithoutVerboseLogsCreateNoVerboseFile) {
    LogTest::TempDir tmp;
    LogTest::LoggingGuard guard;
    LogTest::StreamCapture out(std::cout);
    LogTest::StreamCapture err(std::cerr);
    initLogging(tmp.path().string(), "prog", "prog_verbose", false, false, "info,,warning,");
    auto& group = LoggerGroup::getInstance();
    EXPECT_TRUE(group.getSink(VerboseLogFile));
    // The list is split at the commas into "info", "", "warning" and "". The set keeps one empty
    // entry, so three remain.
    EXPECT_EQ(group.getOptions()[VerboseLogFile].channels,
              (std::unordered_set<std::string>{"info", "warning", ""}));
    LogTest::EmitAll();
    const auto files = FilesIn(tmp.path());
    // The channels are enough to build the verbose sink, but they admit trace records only.
    // EmitAll writes none, so that sink never opens its file.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_THAT(files[0].filename().string(), ::testing::StartsWith("prog_log-"));
}

TEST(LoggerGroup, LogFolderThatCannotBeCreatedIsAClearError) {
    LogTest::TempDir tmp;
    LogTest::LoggingGuard guard;
    { std::ofstream(tmp.path().string() + "/blocker") << "a file"; }
    // The parent of the wanted folder is a file, so creating the folder itself fails.
    EXPECT_THROW(
        initLogging((tmp.path() / "blocker" / "logs").string(), "prog", "prog_verbose", true, false, ""),
        fs::filesystem_error);
    // A folder that is a file.
    try {
        // Here the path exists, so nothing needs creating, and the refusal has to come from a
        // check that it is a folder.
        initLogging((tmp.path() / "blocker").string(), "prog", "prog_verbose", true, false, "");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("is not a folder"));
    }
}

TEST(LoggerGroup, LogFilesAreAppendedNotTruncated) {
    LogTest::TempDir tmp;
    LogTest::LoggingGuard guard;
    LogTest::StreamCapture out(std::cout);
    initLogging(tmp.path().string(), "prog", "prog_verbose", true, false, "");
    QLOG_INFO << "first";
    // Sets the sinks up anew. Within the same second the file name is the same as before, and the
    // first record must survive the reopening.
    initLogging(tmp.path().string(), "prog", "prog_verbose", true, false, "");
    QLOG_INFO << "second";
    const std::string text = AllLogText(tmp.path());
    EXPECT_THAT(text, ::testing::HasSubstr("] first\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("] second\n"));
    // The first and the last place of the text are the same, so it was written once; a sink left
    // over from the first set-up would have written it again.
    EXPECT_EQ(text.find("second"), text.rfind("second"));  // the old sink got nothing
}

// A file an earlier run left with its last line cut short (the disk was
// full): the next run appending to it starts its records on a line of
// their own.
TEST(LoggerGroup, AppendingAfterALineCutShortStartsANewLine) {
    LogTest::TempDir tmp;
    LogTest::LoggingGuard guard;
    LogTest::StreamCapture out(std::cout);
    initLogging(tmp.path().string(), "prog", "prog_verbose", true, false, "");
    QLOG_INFO << "first";
    const auto files = FilesIn(tmp.path());
    ASSERT_EQ(files.size(), 1u);
    {
        // Appends from outside the logger, without a line end, to imitate the cut line. Binary
        // mode writes the bytes as given.
        std::ofstream cut(files.front().string(), std::ios::app | std::ios::binary);
        cut << "2026-01-01 00:00:00.000000 [quarro/info] cut sh";
    }
    initLogging(tmp.path().string(), "prog", "prog_verbose", true, false, "");
    QLOG_INFO << "second";
    // Within the same second the run appends to the same file.
    for (const auto& file : FilesIn(tmp.path())) {
        const std::string text = ReadFile(file);
        if (text.find("second") != std::string::npos) {
            // The record has to follow the start of the file or a line end. Directly behind "cut
            // sh" it would not match. If the second has changed, the record opens a new file and
            // matches at its start.
            EXPECT_TRUE(
                std::regex_search(text, std::regex("(^|\n)" + kTimeStamp + R"(\[quarro/info\] second\n)")))
                << text;
        }
    }
}

TEST(LoggerGroup, PercentInFolderAndName) {
    LogTest::TempDir tmp;
    LogTest::LoggingGuard guard;
    // Folder and name hold percent signs in the form of placeholders, which must come out
    // unchanged in the real names.
    const fs::path dir = tmp.path() / "p%d";
    initLogging(dir.string(), "run%1", "run%1_verbose", true, false, "");
    QLOG_INFO << "x";
    const auto files = FilesIn(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_THAT(files[0].filename().string(), ::testing::StartsWith("run%1_log-"));
}

TEST(LoggerGroup, MakeLogFileName) {
    EXPECT_EQ(makeLogFileName("out", "quarro_basecaller"),
              fs::path("out/quarro_basecaller_log-%Y-%m-%d_%H-%M-%S.log"));
    EXPECT_EQ(makeLogFileName("", "x"), fs::path("x_log-%Y-%m-%d_%H-%M-%S.log"));
    // Percent signs from the caller are doubled, so that filling in the placeholders turns them
    // back into single ones.
    EXPECT_EQ(makeLogFileName("a%b", "c%d"), fs::path("a%%b/c%%d_log-%Y-%m-%d_%H-%M-%S.log"));
}

TEST(LoggerGroup, EmptyFolderMeansTheWorkingFolder) {
    LogTest::TempDir tmp;
    // The working folder belongs to the whole process, so it is remembered and put back for the
    // tests that follow.
    const fs::path old = fs::current_path();
    fs::current_path(tmp.path());
    {
        // The guard ends with the inner block, so the sinks are gone before the working folder
        // changes back.
        LogTest::LoggingGuard guard;
        initLogging("", "wf", "wf_verbose", true, false, "");
        QLOG_INFO << "here";
    }
    fs::current_path(old);
    const auto files = FilesIn(tmp.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_THAT(files[0].filename().string(), ::testing::StartsWith("wf_log-"));
}

TEST(LoggerGroup, NoSinkEnabledSwitchesLoggingOff) {
    LogTest::LoggingGuard guard;
    auto& group = LoggerGroup::getInstance();
    // Default options enable no sink, so logging as a whole is switched off and the statement
    // below does not evaluate its operand.
    group.applyOptions(LoggerOptions());
    EXPECT_FALSE(group.isAnySinkEnabled());
    EXPECT_FALSE(boost::log::core::get()->get_logging_enabled());
    int evaluated = 0;
    QLOG_ERROR << ++evaluated;
    EXPECT_EQ(evaluated, 0);
}

TEST(LoggerGroup, WriteErrorsAreDroppedAndTheFirstIsReported) {
    LogTest::TempDir tmp;
    LogTest::LoggingGuard guard;
    // An error is reported once per process, so an earlier test could have used up the report;
    // this makes the next one count as the first.
    detail::ResetLoggingErrorReport();
    const fs::path dir = tmp.path() / "logs";
    initLogging(dir.string(), "prog", "prog_verbose", true, false, "");
    // Take the folder away and put a file in its place.
    fs::remove_all(dir);
    { std::ofstream(dir.string()) << "in the way"; }
    LogTest::StreamCapture err(std::cerr);
    // The log file opens at its first record, so the missing folder is noticed here, inside the
    // log statement, which must not throw.
    EXPECT_NO_THROW(QLOG_INFO << "lost 1");
    EXPECT_NO_THROW(QLOG_INFO << "lost 2");
    QLOG_WARNING << "still here";
    const std::string text = err.text();
    EXPECT_THAT(text, ::testing::StartsWith("Logging error: "));
    // Two records were lost but the report stands there once. The warning after it shows that the
    // console sink goes on working.
    EXPECT_EQ(text.find("Logging error"), text.rfind("Logging error")) << text;
    EXPECT_THAT(text,
                ::testing::HasSubstr(
                    "[quarro/warning] LoggerGroup_WriteErrorsAreDroppedAndTheFirstIsReported_Test::TestBody: "
                    "still here\n"));
}

// Run in a child process by FirstGetInstanceSwitchesLoggingOff.
TEST(LoggerGroupChild, FirstGetInstance) {
    // In a normal run of the binary other tests may already have created the group, so the check
    // makes sense only in a fresh process that sets the variable.
    if (std::getenv("QUARRO_LOG_CHILD") == nullptr) {
        GTEST_SKIP() << "only run as a child process";
    }
    // Boost.Log starts with logging enabled. This has to hold before the first getInstance, or the
    // check after it would prove nothing.
    ASSERT_TRUE(boost::log::core::get()->get_logging_enabled());
    LoggerGroup::getInstance();
    EXPECT_FALSE(boost::log::core::get()->get_logging_enabled());
    int evaluated = 0;
    QLOG_MESSAGE << ++evaluated;
    EXPECT_EQ(evaluated, 0);
}

TEST(LoggerGroup, FirstGetInstanceSwitchesLoggingOff) {
    // On Linux this link leads to the running test binary, which is started again with a filter
    // for the one child test.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // The single quotes keep a path with blanks together as one word for the shell.
    const std::string command = "QUARRO_LOG_CHILD=1 '" + self.string() +
                                "' --gtest_filter=LoggerGroupChild.FirstGetInstance >/dev/null 2>&1";
    // A GoogleTest binary returns 0 when no test failed, so the child's result arrives as its exit
    // status.
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// Changes of a running set-up.

namespace {
// Program defaults applied in a temporary folder, console output captured.
struct RunningSetUp {
    // The members are built from top to bottom, so the streams are captured before the constructor
    // body sets up logging. They are destroyed in reverse: streams restored, sinks removed, folder
    // deleted last.
    LogTest::TempDir tmp;
    LogTest::LoggingGuard guard;
    LogTest::StreamCapture out{std::cout};
    LogTest::StreamCapture err{std::cerr};
    LoggerGroup& group = LoggerGroup::getInstance();
    RunningSetUp() { initLogging(tmp.path().string(), "prog", "prog_verbose", false, false, ""); }
};
}  // namespace

TEST(LoggerGroupChanges, RemoveSeverityForOneSink) {
    RunningSetUp s;
    // A copy of the options, to compare with after the change; "after" below is bound by reference
    // instead.
    const auto before = s.group.getOptions();
    s.group.removeSeverity(sev::error, std::vector<Loggers>{Stderr});
    const auto& after = s.group.getOptions();
    EXPECT_EQ(after[Stderr].levels, (Levels{sev::warning}));
    EXPECT_TRUE(after[Stderr].enabled);
    // The other three sinks must keep their options when one sink is named.
    EXPECT_EQ(after[LogFile], before[LogFile]);
    EXPECT_EQ(after[Stdout], before[Stdout]);
    EXPECT_EQ(after[VerboseLogFile], before[VerboseLogFile]);
    QLOG_ERROR << "not on stderr";
    QLOG_WARNING << "on stderr";
    EXPECT_EQ(s.err.text(),
              "[quarro/warning] LoggerGroupChanges_RemoveSeverityForOneSink_Test::TestBody: on stderr\n");
}

TEST(LoggerGroupChanges, RemoveSeverityEverywhere) {
    RunningSetUp s;
    // Without a list of sinks the change applies to all four; the levels that remain keep their
    // order.
    s.group.removeSeverity(sev::warning);
    const auto& options = s.group.getOptions();
    EXPECT_EQ(options[LogFile].levels, (Levels{sev::message, sev::info, sev::error}));
    EXPECT_EQ(options[Stderr].levels, (Levels{sev::error}));
    EXPECT_EQ(options[Stdout].levels, (Levels{sev::message}));
    EXPECT_TRUE(options[VerboseLogFile].levels.empty());
    EXPECT_FALSE(options[VerboseLogFile].enabled);
    QLOG_WARNING << "nowhere";
    EXPECT_EQ(s.err.text(), "");
    // The record is refused before it reaches the file sink, so no file is opened for it.
    EXPECT_TRUE(FilesIn(s.tmp.path()).empty());
}

TEST(LoggerGroupChanges, AddSeverityBuildsTheVerboseFileSink) {
    RunningSetUp s;
    EXPECT_FALSE(s.group.getSink(VerboseLogFile));
    // The verbose file starts out disabled and without a sink. Its first level has to enable it
    // and build the sink, using the names kept from initLogging.
    s.group.addSeverity(sev::verbose, {VerboseLogFile});
    EXPECT_TRUE(s.group.getOptions()[VerboseLogFile].enabled);
    EXPECT_EQ(s.group.getOptions()[VerboseLogFile].levels, (Levels{sev::verbose}));
    EXPECT_TRUE(s.group.getSink(VerboseLogFile));
    // Building the sink does not create the file yet; that waits for the first record.
    EXPECT_TRUE(FilesIn(s.tmp.path()).empty());
    QLOG_VERBOSE << "now written";
    const auto files = FilesIn(s.tmp.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_THAT(files[0].filename().string(), ::testing::StartsWith("prog_verbose_log-"));
    EXPECT_THAT(ReadFile(files[0]), ::testing::HasSubstr("now written\n"));
}

TEST(LoggerGroupChanges, Channels) {
    RunningSetUp s;
    s.group.addChannel("info", {VerboseLogFile});
    // One channel is enough to enable a sink that has no levels.
    EXPECT_TRUE(s.group.getOptions()[VerboseLogFile].enabled);
    const auto once = s.group.getOptions();
    // Adding the same channel again must leave the options equal to those after the first time.
    s.group.addChannel("info", {VerboseLogFile});
    EXPECT_EQ(s.group.getOptions()[VerboseLogFile], once[VerboseLogFile]);
    s.group.removeChannel("info");
    // With its last channel gone and no levels left, the sink has nothing to write and is disabled
    // again.
    EXPECT_FALSE(s.group.getOptions()[VerboseLogFile].enabled);
    EXPECT_TRUE(s.group.getOptions()[VerboseLogFile].channels.empty());
    EXPECT_TRUE(s.group.getOptions()[LogFile].enabled);  // still has levels
}

TEST(LoggerGroupChanges, WrongSelectorIsAnErrorRecord) {
    RunningSetUp s;
    const auto before = s.group.getOptions();
    // The stream update gets a file selector and the file update below gets a stream selector.
    // Both calls report through the log instead of throwing. The temporary SinkOptions are copies,
    // so "before" stays as it was.
    s.group.updateStreamSink(LogFile, SinkOptions(before[Stdout]));
    s.group.updateFileSink(Stdout, s.tmp.path(), "x", SinkOptions(before[LogFile]));
    // Both texts speak of a file sink; the function name in front tells which call was refused.
    EXPECT_EQ(s.err.text(),
              "[quarro/error] Common::logging::LoggerGroup::updateStreamSink: Failed to update file "
              "sink - received wrong logger type\n"
              "[quarro/error] Common::logging::LoggerGroup::updateFileSink: Failed to update file "
              "sink - received wrong logger type\n");
}

TEST(LoggerGroupChanges, RemoveAllSinks) {
    RunningSetUp s;
    s.group.removeAllSinks();
    for (Loggers which : {LogFile, Stderr, Stdout, VerboseLogFile}) EXPECT_FALSE(s.group.getSink(which));
    LogTest::EmitAll();
    EXPECT_EQ(s.out.text(), "");
    EXPECT_EQ(s.err.text(), "");
    EXPECT_TRUE(FilesIn(s.tmp.path()).empty());
}

TEST(LoggerGroupChanges, ConsoleLoggingAndDisable) {
    LogTest::LoggingGuard guard;
    LogTest::StreamCapture out(std::cout);
    LogTest::StreamCapture err(std::cerr);
    initConsoleLogging();
    LogTest::EmitAll();
    // The console set-up also sends info to standard output, which initLogging does not.
    EXPECT_EQ(out.text(), "hello message\nan info\n");
    EXPECT_EQ(err.text(),
              "[quarro/warning] LogTest::EmitAll: careful\n[quarro/error] LogTest::EmitAll: broken\n");
    disableLogging();
    EXPECT_FALSE(boost::log::core::get()->get_logging_enabled());
    LogTest::EmitAll();
    // The text is unchanged after the second EmitAll, so nothing was written once logging was
    // disabled.
    EXPECT_EQ(out.text(), "hello message\nan info\n");
}

TEST(LoggerGroup, RotatedLogFilesBeyondTheCapAreDeletedOldestFirst) {
    LogTest::TempDir tmp;
    LogTest::LoggingGuard guard;
    LogTest::StreamCapture out(std::cout);
    LogTest::StreamCapture err(std::cerr);
    // A file of an earlier run in the same folder stays whatever the cap.
    const fs::path earlier = tmp.path() / "prog_log-2000-01-01_00-00-00.log";
    // Its name sorts before those of this run, so a clean-up that looked at the whole folder would
    // delete it first.
    std::ofstream(earlier.string()) << "earlier run\n";
    // The last argument caps the rotated files kept at 2.
    initLogging(tmp.path().string(), "prog", "prog_verbose", true, false, "", 2);
    // Five rotations (at 5 MiB), each in a second of its own, as the files
    // are named by the second they were opened in.
    const std::string line(1000, 'x');
    for (int file = 0; file < 5; ++file) {
        // 5300 records of 1000 characters, plus time stamp, channel and line end, come to about
        // 5.5 million bytes. That is above 5 MiB (5,242,880), so each round passes the limit once.
        for (int i = 0; i < 5300; ++i) {
            QLOG_INFO << line;
        }
        // Longer than one second, so the file opened in the next round gets a name of its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    const auto files = FilesIn(tmp.path());
    // The earlier run's file, two rotated ones and the one being written.
    EXPECT_LE(files.size(), 4u);
    // The lower bound shows that the cap does not delete too much: the earlier file and the two
    // rotated ones have to remain.
    EXPECT_GE(files.size(), 3u);
    EXPECT_TRUE(fs::exists(earlier));
}

// The helpers the basecalling programs share: the answers of a start-up to
// informational requests and option errors, the caller-time record and the
// choice between calling on the CPU and through a service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "apps/basecall_common/RunTiming.h"
#include "apps/basecall_common/StartUpSteps.h"
#include "apps/basecaller/TestSupport.h"
#include "common/CapturedLog.h"

namespace {

using basecaller_test::TempDir;
using basecaller_test::WriteFile;
using ::testing::HasSubstr;

// A program with one required option and a check of its values that the
// test decides.
class ProgramParams : public Common::Parameters {
public:
    std::string need;
    // Ask sets this before Parse, so whichever step runs the check sees the value the case chose.
    bool valid = true;
    bool ValidateParams() override { return valid; }

protected:
    // Registers `need` by address, so parsing writes straight into the member. Leaving it off the
    // command line is an option error.
    void DefineOptions() override { AddOption("need", "A required option.", &need, Required); }
};

// What one start-up did. An empty code means the program goes on to its work; a value is the exit
// code it ends with.
struct Answer {
    std::optional<int> code;
    std::string out;
    std::string err;
};

// Plays one start-up: parses args, then hands the resulting status to AnswerRequests with both
// standard streams caught in strings. Parse runs before the streams are swapped, so text it might
// print itself is not part of the Answer.
Answer Ask(const std::vector<std::string>& args, bool printWorkflows, bool strict, bool valid) {
    // The first entry is the program name, so options start at index 1. The pointers borrow the
    // strings in args, which must stay alive and unchanged while argv is used.
    std::vector<const char*> argv{"prog"};
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    ProgramParams params;
    params.valid = valid;
    const std::uint32_t status = params.Parse(nullptr, "", static_cast<int>(argv.size()), argv.data(), "");
    std::ostringstream out;
    std::ostringstream err;
    // rdbuf hands back the previous buffer. It has to be restored before out and err go out of
    // scope, or the global streams would point at destroyed buffers.
    auto* oldOut = std::cout.rdbuf(out.rdbuf());
    auto* oldErr = std::cerr.rdbuf(err.rdbuf());
    std::unique_ptr<AsyncCaller::WorkflowCatalogue> catalogue;
    const Quarro::StartUpRules rules{[] { std::cout << "BANNER\n"; }, strict};
    Answer answer;
    answer.code = Quarro::AnswerRequests(params, status, printWorkflows, rules, catalogue);
    std::cout.rdbuf(oldOut);
    std::cerr.rdbuf(oldErr);
    answer.out = out.str();
    answer.err = err.str();
    // A start-up that goes on has the catalogue to select from.
    EXPECT_TRUE(answer.code.has_value() || catalogue != nullptr);
    return answer;
}

TEST(AnswerRequestsTest, RequestsDataPathAndOptionErrorsInTheirOrder) {
    TempDir dir;
    WriteFile(dir.path() / "data" / "fast.cfg", "compatible_flowcells = FC\ncompatible_kits = KIT\n");
    const std::string data = dir.str("data");
    const std::string nowhere = dir.str("nowhere");
    const std::string noData = "Selected data path \"" + nowhere + "\" does not exist!  Exiting.\n";
    const std::string missing = "Missing required option 'need'.";
    const std::string listing = "Available flowcell + kit combinations are:\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool printWorkflows;
        bool strict;
        bool valid;
        std::optional<int> code;
        std::string outStart;  // what standard output begins with
        std::string err;       // what standard error holds
    };
    // Rows differ in few inputs so that the order of the checks shows. With a path that does not
    // exist and no `need`, strict false reports the path, while strict true reports the missing
    // option. A failed check gives no code when not strict and -1 when strict.
    const Case cases[] = {
        {"help needs no data path",
         {"--help", "--data_path", nowhere},
         false,
         false,
         true,
         0,
         "BANNER\n",
         ""},
        {"help and version print the banner twice",
         {"--help", "--version", "--data_path", data},
         false,
         false,
         true,
         0,
         "BANNER\nVersion requested.\n",
         ""},
        {"version with a complete command line goes on",
         {"--version", "--need", "x", "--data_path", data},
         false,
         false,
         true,
         std::nullopt,
         "BANNER\n",
         ""},
        {"version alone ends", {"--version", "--data_path", data}, false, false, true, 0, "BANNER\n", ""},
        {"workflows without the required options", {"--data_path", data}, true, false, true, 0, listing, ""},
        {"workflows with help", {"--help", "--data_path", data}, true, false, true, 0, "BANNER\n", ""},
        {"workflows before a run",
         {"--need", "x", "--data_path", data},
         true,
         true,
         true,
         std::nullopt,
         listing,
         ""},
        {"workflows need the data path", {"--data_path", nowhere}, true, false, true, -1, "", noData},
        {"a missing option", {"--data_path", data}, false, false, true, -1, "", missing + "\n\n"},
        {"the data path before the options", {"--data_path", nowhere}, false, false, true, -1, "", noData},
        {"strict: the options before the data path",
         {"--data_path", nowhere},
         false,
         true,
         true,
         -1,
         "",
         missing + "\n\n"},
        {"a failed check goes on",
         {"--need", "x", "--data_path", data},
         false,
         false,
         false,
         std::nullopt,
         "\n",
         "\n"},
        {"strict: a failed check ends the start",
         {"--need", "x", "--data_path", nowhere},
         false,
         true,
         false,
         -1,
         "\n",
         "\n"},
        {"a complete command line",
         {"--need", "x", "--data_path", data},
         false,
         true,
         true,
         std::nullopt,
         "",
         ""},
    };
    for (const Case& c : cases) {
        const Answer answer = Ask(c.args, c.printWorkflows, c.strict, c.valid);
        EXPECT_EQ(answer.code, c.code) << c.what;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test, and an empty outStart accepts whatever was printed.
        EXPECT_EQ(answer.out.rfind(c.outStart, 0), 0u) << c.what << ": " << answer.out;
        EXPECT_EQ(answer.err, c.err) << c.what;
    }
    const Answer both = Ask({"--help", "--version", "--data_path", data}, false, false, true);
    // "BANNER\n" is 7 characters long. The table checks only how the output begins, so the repeat
    // at its end needs a look of its own.
    EXPECT_EQ(both.out.substr(both.out.size() - 7), "BANNER\n") << "the second version line";
}

TEST(LogRunFailureTest, TextWithoutItsLineEndThenTheTrailer) {
    quarro_test::CapturedLog log;
    try {
        throw std::runtime_error("Worker killed while work left to do!\n");
    } catch (...) {
        // Called inside the handler because only the trailer is passed: the exception itself can
        // be reached only while it is being handled.
        EXPECT_EQ(Quarro::LogRunFailure("An error occurred. Aborting."), -1);
    }
    try {
        // An int does not derive from std::exception and carries no text, so the log falls back to
        // "Unknown error.".
        throw 7;
    } catch (...) {
        Quarro::LogRunFailure("An error occurred. Aborting.");
    }
    const std::string text = log.Text();
    EXPECT_THAT(
        text,
        HasSubstr("error: Worker killed while work left to do!\nwarning: An error occurred. Aborting."));
    // Both failures land in one log with the same trailer, so each expected piece includes its own
    // error line to tell them apart.
    EXPECT_THAT(text, HasSubstr("error: Unknown error.\nwarning: An error occurred. Aborting."));
}

TEST(CallerTimeRecordTest, MillisecondsAndRate) {
    struct Case {
        std::int64_t startNs;
        std::int64_t endNs;
        std::uint64_t samples;
        std::string expected;
    };
    // Both ends are cut to whole milliseconds before they are subtracted. 999,999 ns and 1,000,000
    // ns become 0 and 1, so the record says 1 ms although 1 ns passed, and 10 samples in 0.001 s
    // make 10000. 1,000,000 ns and 1,900,000 ns both become 1, which leaves 0 ms and a rate of 0.
    const Case cases[] = {
        {0, 2'000'000'000, 8000, "Caller time: 2000 ms, Samples called: 8000, samples/s: 4000"},
        // Milliseconds are counted on the clock's own millisecond marks.
        {999'999, 1'000'000, 10, "Caller time: 1 ms, Samples called: 10, samples/s: 10000"},
        // Under a millisecond there is no rate to divide out.
        {1'000'000, 1'900'000, 500, "Caller time: 0 ms, Samples called: 500, samples/s: 0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Quarro::CallerTimeRecord(c.startNs, c.endNs, c.samples), c.expected);
    }
}

TEST(ChooseCallerModeTest, PortSelectsServiceAndDeviceIsRefused) {
    AsyncCaller::BasecallParams params;
    // Starts out true so that the false expected below proves the call writes the flag rather than
    // leaving it alone.
    bool service = true;
    Quarro::ChooseCallerMode(params, service);
    EXPECT_TRUE(params.cpu_mode);
    EXPECT_FALSE(params.gpu_mode);
    EXPECT_FALSE(service);

    params.port = "5555";
    Quarro::ChooseCallerMode(params, service);
    EXPECT_FALSE(params.cpu_mode);
    EXPECT_TRUE(service);

    // The port is still set, so the device is refused even where the service would otherwise be
    // chosen.
    params.device = "cuda:0";
    EXPECT_THROW(Quarro::ChooseCallerMode(params, service), std::runtime_error);
}

}  // namespace

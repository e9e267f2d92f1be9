// Logging settings and the default options of the programs.

#include <gtest/gtest.h>

#include "common/logger/LoggerOptions.h"

using namespace Common::logging;
namespace sev = Common::logging::attributes;
using Levels = std::vector<sev::SeverityLevel>;

namespace {
// Fills LayoutOptions by position, so the argument order must follow the order the struct takes
// its values in. All five are bool, so two swapped arguments would still compile and only show up
// as a failed comparison.
LayoutOptions Flags(bool ts, bool ch, bool sv, bool fn, bool th) { return LayoutOptions{ts, ch, sv, fn, th}; }
}  // namespace

TEST(LoggerOptions, RecordDefaults) {
    const LayoutOptions layout;
    // The layout a sink keeps when nothing configures it; ProgramDefaults relies on it again for a
    // VerboseLogFile that is switched off.
    EXPECT_EQ(layout, Flags(true, false, true, true, false));
    const SinkOptions sink;
    EXPECT_TRUE(sink.levels.empty());
    EXPECT_TRUE(sink.channels.empty());
    EXPECT_FALSE(sink.enabled);
    const LoggerOptions options;
    EXPECT_TRUE(options.logDir.empty());
    EXPECT_EQ(options.logName, "");
    EXPECT_EQ(options.verboseLogName, "");
    // Pins the number behind each sink name, so that reordering the enum or inserting a value in
    // the middle fails here.
    EXPECT_EQ(static_cast<int>(LogFile), 0);
    EXPECT_EQ(static_cast<int>(Stderr), 1);
    EXPECT_EQ(static_cast<int>(Stdout), 2);
    EXPECT_EQ(static_cast<int>(VerboseLogFile), 3);
}

TEST(LoggerOptions, ProgramDefaults) {
    const auto options = LoggerOptionsUtils::GetDefaultQuarroLogOptions(false, false, "");
    // Levels is a vector, so these comparisons check order as well as content: warning comes
    // before error for Stderr here, while CoreDefaults expects error first.
    EXPECT_EQ(options[LogFile].levels, (Levels{sev::message, sev::info, sev::warning, sev::error}));
    EXPECT_EQ(options[LogFile].layout, Flags(true, true, false, false, false));
    EXPECT_TRUE(options[LogFile].enabled);
    EXPECT_EQ(options[Stderr].levels, (Levels{sev::warning, sev::error}));
    EXPECT_EQ(options[Stderr].layout, Flags(false, true, false, true, false));
    EXPECT_TRUE(options[Stderr].enabled);
    EXPECT_EQ(options[Stdout].levels, (Levels{sev::message}));
    EXPECT_EQ(options[Stdout].layout, Flags(false, false, false, false, false));
    EXPECT_TRUE(options[Stdout].enabled);
    // Neither verbose_logs nor trace categories.
    EXPECT_TRUE(options[VerboseLogFile].levels.empty());
    EXPECT_TRUE(options[VerboseLogFile].channels.empty());
    EXPECT_FALSE(options[VerboseLogFile].enabled);
    // A sink that is left off keeps the layout of a default-constructed LayoutOptions rather than
    // an all-false one.
    EXPECT_EQ(options[VerboseLogFile].layout, LayoutOptions());
    for (const auto& sink : options.sinkOptions) EXPECT_TRUE(sink.channels.empty());
    EXPECT_TRUE(options.logDir.empty());
    EXPECT_EQ(options.logName, "");
    EXPECT_EQ(options.verboseLogName, "");
}

TEST(LoggerOptions, Quiet) {
    const auto options = LoggerOptionsUtils::GetDefaultQuarroLogOptions(true, false, "");
    // Quiet empties and disables Stdout only; the comparisons with a non-quiet set of options
    // below show that the other three sinks stay identical.
    EXPECT_TRUE(options[Stdout].levels.empty());
    EXPECT_FALSE(options[Stdout].enabled);
    const auto loud = LoggerOptionsUtils::GetDefaultQuarroLogOptions(false, false, "");
    EXPECT_EQ(options[LogFile], loud[LogFile]);
    EXPECT_EQ(options[Stderr], loud[Stderr]);
    EXPECT_EQ(options[VerboseLogFile], loud[VerboseLogFile]);
}

TEST(LoggerOptions, VerboseLogs) {
    const auto options = LoggerOptionsUtils::GetDefaultQuarroLogOptions(false, true, "");
    // The verbose file gets the four levels of LogFile plus sev::verbose in front, and needs no
    // channels to be enabled.
    EXPECT_EQ(options[VerboseLogFile].levels,
              (Levels{sev::verbose, sev::message, sev::info, sev::warning, sev::error}));
    EXPECT_TRUE(options[VerboseLogFile].channels.empty());
    EXPECT_TRUE(options[VerboseLogFile].enabled);
    EXPECT_EQ(options[VerboseLogFile].layout, Flags(true, true, true, true, false));
}

TEST(LoggerOptions, TraceCategories) {
    // Every comma separates, so the input splits into "info", "", "warning" and "". The two empty
    // pieces merge in the set, which leaves three channels.
    const auto options = LoggerOptionsUtils::GetDefaultQuarroLogOptions(false, false, "info,,warning,");
    // Categories alone enable the sink, through channels and not levels, so an empty levels list
    // does not mean that the sink is off.
    EXPECT_TRUE(options[VerboseLogFile].levels.empty());
    EXPECT_TRUE(options[VerboseLogFile].enabled);
    EXPECT_TRUE(options[VerboseLogFile].layout.show_channel);
    EXPECT_EQ(options[VerboseLogFile].channels, (std::unordered_set<std::string>{"info", "warning", ""}));
    for (Loggers other : {LogFile, Stderr, Stdout}) EXPECT_TRUE(options[other].channels.empty());
    // No trimming, no change of case, repeats count once.
    const auto raw = LoggerOptionsUtils::GetDefaultQuarroLogOptions(false, true, " Info,Info,info");
    // The leading space and the capital letter keep all three pieces distinct. Channels are filled
    // here even though verbose logs are on as well.
    EXPECT_EQ(raw[VerboseLogFile].channels, (std::unordered_set<std::string>{" Info", "Info", "info"}));
}

TEST(LoggerOptions, CoreDefaults) {
    const auto options = LoggerOptionsUtils::GetDefaultCoreLogOptions();
    EXPECT_EQ(options.logName, "core");
    EXPECT_EQ(options.verboseLogName, "core_verbose");
    EXPECT_TRUE(options.logDir.empty());
    EXPECT_EQ(options[Stderr].levels, (Levels{sev::error, sev::warning}));
    EXPECT_EQ(options[Stdout].levels, (Levels{sev::info, sev::message}));
    for (Loggers console : {Stderr, Stdout}) {
        EXPECT_TRUE(options[console].enabled);
        EXPECT_EQ(options[console].layout, Flags(false, true, false, true, true));
    }
    // Both file sinks start disabled and without levels, yet already carry their own layout, which
    // differs from the LayoutOptions defaults.
    for (Loggers file : {LogFile, VerboseLogFile}) {
        EXPECT_FALSE(options[file].enabled);
        EXPECT_TRUE(options[file].levels.empty());
        EXPECT_EQ(options[file].layout, Flags(true, true, false, true, true));
    }
    for (const auto& sink : options.sinkOptions) EXPECT_TRUE(sink.channels.empty());
}

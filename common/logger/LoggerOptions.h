#pragma once
// Logging settings: which sinks exist, what each one writes and
// how it shows it, and where the log files lie.

#include <array>
#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/logger/ChannelLoggers.h"

namespace Common::logging {

// One of the four sinks; also the index into the sink handles of the
// logger group and into LoggerOptions::sinkOptions.
enum Loggers : int {
    LogFile = 0,
    Stderr = 1,
    Stdout = 2,
    VerboseLogFile = 3,
};

inline constexpr int kLoggerCount = 4;

// The five layout flags of one sink.
struct LayoutOptions {
    bool show_timestamp = true;
    bool show_channel = false;
    bool show_severity = true;
    bool show_function = true;
    bool show_thread_id = false;

    bool operator==(const LayoutOptions&) const = default;
};

// The settings of one sink.
struct SinkOptions {
    // The severities this sink writes (only membership counts).
    std::vector<attributes::SeverityLevel> levels;
    // Trace categories: channels whose trace records this sink writes.
    std::unordered_set<std::string> channels;
    LayoutOptions layout;
    // Whether the sink is built at all.
    bool enabled = false;

    bool operator==(const SinkOptions&) const = default;
};

// The settings of the whole logger group.
struct LoggerOptions {
    std::array<SinkOptions, kLoggerCount> sinkOptions;
    // Folder of both log files; empty: the working folder, none is created.
    boost::filesystem::path logDir;
    std::string logName;
    std::string verboseLogName;
    // Files the log files rotated away (at 5 MiB) leave, in all, kept from
    // this process's logs: the oldest beyond it are deleted. 0 keeps every
    // file. Files of earlier processes are never touched.
    std::size_t maxRotatedFiles = 0;

    SinkOptions& operator[](Loggers which) { return sinkOptions[static_cast<std::size_t>(which)]; }
    const SinkOptions& operator[](Loggers which) const {
        return sinkOptions[static_cast<std::size_t>(which)];
    }
};

namespace LoggerOptionsUtils {

// The default options of the programs, built from their options "quiet",
// "verbose_logs" and "trace_categories_logs"; folder and names empty.
LoggerOptions GetDefaultQuarroLogOptions(bool quiet, bool verbose_logs, const std::string& trace_categories);

// A second set of defaults: console only, log names "core" and
// "core_verbose".
LoggerOptions GetDefaultCoreLogOptions();

}  // namespace LoggerOptionsUtils
}  // namespace Common::logging

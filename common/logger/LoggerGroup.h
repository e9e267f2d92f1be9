#pragma once
// The logger group: the four sinks of the channel loggers and
// the changes of a running set-up.

#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/log/sinks/basic_sink_frontend.hpp>
#include <boost/shared_ptr.hpp>

#include "common/logger/LoggerOptions.h"

namespace Common::logging {

// A deleter that does nothing (for the shared handles of std::cout and
// std::cerr given to the stream sinks).
struct null_deleter {
    using result_type = void;
    template <typename T>
    void operator()(T*) const noexcept {}
};

// The handle type of a sink: a synchronous frontend with a formatter (over
// a text file backend for LogFile and VerboseLogFile, over a text stream
// backend for Stderr and Stdout).
using SinkHandle = ::boost::shared_ptr<::boost::log::sinks::basic_formatting_sink_frontend<char>>;

// The file-name pattern of a log file: folder (each "%" doubled) joined with
// the base name (each "%" doubled) + "_log-%Y-%m-%d_%H-%M-%S.log".
boost::filesystem::path makeLogFileName(const boost::filesystem::path& logDir, const std::string& logName);

// Installs the sink's filter: buildSinkFilter when `options.channels` is not
// empty, buildSeverityFilter otherwise. Does nothing for an empty handle.
void setSinkFilter(const SinkHandle& sink, const SinkOptions& options);

class LoggerGroup {
public:
    // The group, created on the first call with default options and no sinks;
    // the first call also switches the logging core off (nothing is written
    // until options are applied) and installs the logging exception handler
    // (write-time errors are dropped, the first one is reported on stderr).
    static LoggerGroup& getInstance();

    LoggerGroup(const LoggerGroup&) = delete;
    LoggerGroup& operator=(const LoggerGroup&) = delete;

    // Replaces every sink according to `options`. Creates the log
    // folder; throws when it cannot be made or is not a writable folder.
    void applyOptions(const LoggerOptions& options);

    // True when some built sink has `enabled` set in the options.
    bool isAnySinkEnabled() const;

    // Build one sink, register it with the core and return its handle (empty
    // when the sink is not enabled).
    SinkHandle makeStreamSink(const SinkOptions& options, std::ostream& stream);
    SinkHandle makeFileSink(const boost::filesystem::path& logDir, const std::string& logName,
                            const SinkOptions& options);

    // Changes of a running set-up.
    void updateSinks(const LoggerOptions& options);
    void updateStreamSink(Loggers which, SinkOptions&& options);
    void updateFileSink(Loggers which, const boost::filesystem::path& logDir, const std::string& logName,
                        SinkOptions&& options);
    void addSeverity(attributes::SeverityLevel level, const std::vector<Loggers>& sinks);
    void removeSeverity(attributes::SeverityLevel level,
                        const std::optional<std::vector<Loggers>>& sinks = std::nullopt);
    void addChannel(const std::string& channel, const std::vector<Loggers>& sinks);
    void removeChannel(const std::string& channel,
                       const std::optional<std::vector<Loggers>>& sinks = std::nullopt);
    void removeAllSinks();

    // The options last applied or updated, and the sink handles.
    const LoggerOptions& getOptions() const { return options; }
    const SinkHandle& getSink(Loggers which) const { return sinks[static_cast<std::size_t>(which)]; }

private:
    LoggerGroup() = default;
    SinkHandle& sink(Loggers which) { return sinks[static_cast<std::size_t>(which)]; }
    void removeSink(Loggers which);

    std::array<SinkHandle, kLoggerCount> sinks;
    LoggerOptions options;
};

// Sets logging up for a program: the default options of the
// programs with the folder and the two log names, applied to the group.
void initLogging(const std::string& logDir, const std::string& logName, const std::string& verboseLogName,
                 bool quiet, bool verbose_logs, const std::string& trace_categories,
                 std::size_t maxRotatedFiles = 0);

namespace detail {
// Lets the next logging error be reported again (tests).
void ResetLoggingErrorReport();
}  // namespace detail

// Creates the group if needed and switches all logging off.
void disableLogging();

// Console-only set-up: warnings and errors on stderr (channel and function
// shown), info and message on stdout (bare).
void initConsoleLogging();

}  // namespace Common::logging

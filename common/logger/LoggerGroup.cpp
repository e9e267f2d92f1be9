/*
 * Manages the four log sinks of the process and keeps them, the core filter and the logging switch
 * in line with one set of options. applyOptions removes the sinks and builds them anew, while
 * updateSinks exchanges filters and builds a sink only where an enabled one is absent. The add and
 * remove methods edit a copy of the options and hand it to updateSinks. A record passes the core
 * filter first, then the filter and formatter of each sink.
 */
#include "common/logger/LoggerGroup.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include <boost/log/core/core.hpp>
#include <boost/log/keywords/auto_flush.hpp>
#include <boost/log/keywords/file_name.hpp>
#include <boost/log/keywords/open_mode.hpp>
#include <boost/log/keywords/max_files.hpp>
#include <boost/log/keywords/rotation_size.hpp>
#include <boost/log/keywords/target.hpp>
#include <boost/log/sinks/auto_newline_mode.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "common/logger/Log.h"
#include "common/logger/LogFormatting.h"

namespace Common::logging {

namespace {

namespace bl = ::boost::log;
namespace fs = ::boost::filesystem;

using FileSink = bl::sinks::synchronous_sink<bl::sinks::text_file_backend>;
using StreamSink = bl::sinks::synchronous_sink<bl::sinks::text_ostream_backend>;

// 5,242,880 bytes; at this size the file backend closes the current file and starts the next.
constexpr std::uintmax_t kRotationSize = 5 * 1024 * 1024;

// The exception handler of the core and of every sink: logging never kills
// the process. The error is dropped; the first one is reported on stderr.
std::atomic<bool> g_loggingErrorReported{false};

void ReportLoggingError() noexcept {
    std::atomic<bool>& reported = g_loggingErrorReported;
    std::string what = "unknown error";
    try {
        // The library calls the handler while an exception is being handled, so a bare throw
        // raises that exception again and its text can be read. Called at any other time, it would
        // end the process.
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    // exchange returns the former value, so when several threads fail at once just one of them
    // prints. The text goes straight to stderr, because the log itself is what failed.
    if (!reported.exchange(true)) {
        std::cerr << "Logging error: " << what
                  << " (log records that cannot be written are dropped; further logging errors "
                     "are not reported)"
                  << std::endl;
    }
}

// The file-name pattern treats "%" as the start of a placeholder and "%%" as a plain percent sign,
// so "50%" has to go in as "50%%".
std::string DoublePercent(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out += c;
        if (c == '%') {
            out += '%';
        }
    }
    return out;
}

bool Listed(const std::vector<Loggers>& list, Loggers which) {
    return std::find(list.begin(), list.end(), which) != list.end();
}

const std::vector<Loggers>& AllSinks() {
    static const std::vector<Loggers> all = {LogFile, Stderr, Stdout, VerboseLogFile};
    return all;
}

}  // namespace

// After this call the next logging error is printed again.
void detail::ResetLoggingErrorReport() { g_loggingErrorReported = false; }

// Whether the file holds something whose last byte is no line end.
bool EndsInCutLine(const fs::path& path) {
    // Opened at the end, so the position is the file size. Zero means an empty file and a negative
    // value a failed query; neither has a line to finish.
    std::ifstream in(path.string(), std::ios::binary | std::ios::ate);
    if (!in || in.tellg() <= 0) {
        return false;
    }
    in.seekg(-1, std::ios::end);
    char last = '\n';
    return in.get(last) && last != '\n';
}

fs::path makeLogFileName(const fs::path& logDir, const std::string& logName) {
    const std::string d = DoublePercent(logDir.string());
    // The time suffix is added after the doubling, so its own placeholders stay active while those
    // in the name become plain text.
    const std::string f = DoublePercent(logName) + "_log-%Y-%m-%d_%H-%M-%S.log";
    return fs::path(d) / f;
}

void setSinkFilter(const SinkHandle& sink, const SinkOptions& options) {
    if (!sink) {
        return;
    }
    // With trace channels set, trace records are chosen by channel; without them, trace is a level
    // like the others and passes when it is listed.
    if (!options.channels.empty()) {
        sink->set_filter(buildSinkFilter(options.levels, options.channels));
    } else {
        sink->set_filter(buildSeverityFilter(options.levels));
    }
}

LoggerGroup& LoggerGroup::getInstance() {
    // The initializer runs once, even when several threads arrive together. Logging stays off
    // until options are applied, since a core without sinks would send records to the library's
    // default console output. The object is not deleted, so it remains usable while static objects
    // are destroyed at exit.
    static LoggerGroup* const instance = [] {
        auto core = bl::core::get();
        core->set_logging_enabled(false);
        core->set_exception_handler(&ReportLoggingError);
        return new LoggerGroup();
    }();
    return *instance;
}

void LoggerGroup::removeSink(Loggers which) {
    SinkHandle& handle = sink(which);
    if (handle) {
        // The core holds a reference of its own. Dropping just the handle would leave the sink
        // receiving records with nothing left here to remove it by.
        bl::core::get()->remove_sink(handle);
        handle.reset();
    }
}

void LoggerGroup::applyOptions(const LoggerOptions& newOptions) {
    auto core = bl::core::get();
    // The sinks built before go first.
    for (Loggers which : AllSinks()) {
        // Without this the new sinks would stand beside the old ones, and records would be written
        // twice.
        removeSink(which);
    }
    // Options, common attributes, core filter.
    options = newOptions;
    // Supplies the "TimeStamp" and "ThreadID" values that the layouts read.
    bl::add_common_attributes();
    core->set_filter(buildCoreFilter(options));
    // The sinks.
    sink(LogFile) = makeFileSink(options.logDir, options.logName, options[LogFile]);
    sink(Stderr) = makeStreamSink(options[Stderr], std::cerr);
    sink(Stdout) = makeStreamSink(options[Stdout], std::cout);
    sink(VerboseLogFile) = makeFileSink(options.logDir, options.verboseLogName, options[VerboseLogFile]);
    // The log folder, with every missing parent (file-system errors propagate).
    if (!options.logDir.empty() && !fs::exists(options.logDir)) {
        // The file sinks open their files at the first record, and logging is switched on further
        // down, so the folder can still be created at this point.
        fs::create_directories(options.logDir);
    }
    if (sink(LogFile) || sink(VerboseLogFile)) {
        // Fail loudly now rather than at the first record.
        const fs::path dir = options.logDir.empty() ? fs::path(".") : options.logDir;
        if (!fs::is_directory(dir)) {
            throw std::runtime_error("Log folder '" + dir.string() + "' is not a folder.");
        }
        // Creating a file in a folder needs both write and search permission on it.
        if (::access(dir.c_str(), W_OK | X_OK) != 0) {
            // Saved at once, because building the message may change errno.
            const int err = errno;
            throw std::runtime_error("Cannot write log files in folder '" + dir.string() +
                                     "': " + std::strerror(err));
        }
    }
    // Logging on exactly when some built sink is enabled.
    core->set_logging_enabled(isAnySinkEnabled());
}

// Needs both a handle and an enabled entry: updateSinks can disable the options of a sink whose
// handle remains, and an enabled entry may have no sink, as after removeAllSinks.
bool LoggerGroup::isAnySinkEnabled() const {
    for (Loggers which : {LogFile, VerboseLogFile, Stdout, Stderr}) {
        if (getSink(which) && options[which].enabled) {
            return true;
        }
    }
    return false;
}

SinkHandle LoggerGroup::makeStreamSink(const SinkOptions& sinkOptions, std::ostream& stream) {
    if (!sinkOptions.enabled) {
        return SinkHandle();
    }
    auto backend = boost::make_shared<bl::sinks::text_ostream_backend>();
    backend->auto_flush(true);
    // A line end is added after each record, so messages need not carry one.
    backend->set_auto_newline_mode(bl::sinks::always_insert);
    auto frontend = boost::make_shared<StreamSink>(backend);
    frontend->set_formatter(buildLogFormatter(sinkOptions.layout));
    // The stream is std::cerr or std::cout and is not owned here. The deleter does nothing; an
    // ordinary one would delete a standard stream when the sink goes.
    frontend->locked_backend()->add_stream(boost::shared_ptr<std::ostream>(&stream, null_deleter()));
    frontend->set_exception_handler(&ReportLoggingError);
    SinkHandle handle = frontend;
    // The filter goes in before the sink is registered, so no record reaches
    // it unfiltered.
    setSinkFilter(handle, sinkOptions);
    bl::core::get()->add_sink(frontend);
    return handle;
}

SinkHandle LoggerGroup::makeFileSink(const fs::path& logDir, const std::string& logName,
                                     const SinkOptions& sinkOptions) {
    if (!sinkOptions.enabled) {
        return SinkHandle();
    }
    // Opened for appending (a file opened again within the same second is not
    // truncated), on the first record only. The text file backend reads only
    // the file-name part as a pattern and takes the folder literally, so the
    // folder goes in as it is (its "%" kept single) and only the name part of
    // makeLogFileName's pattern is used: every "%" of folder and name survives
    // as one "%", as the folder was given.
    auto backend = boost::make_shared<bl::sinks::text_file_backend>(
        bl::keywords::file_name = (logDir / makeLogFileName("", logName)).string(),
        bl::keywords::rotation_size = kRotationSize, bl::keywords::auto_flush = true,
        bl::keywords::open_mode = std::ios_base::out | std::ios_base::app);
    backend->set_auto_newline_mode(bl::sinks::always_insert);
    // With zero there is no collector, so rotated files stay where they are and are not counted or
    // removed.
    if (options.maxRotatedFiles > 0) {
        // The collector knows only the files it rotated itself (no scan of
        // the folder), so earlier runs' logs stay; both file sinks of one
        // folder share it, and with it the count.
        backend->set_file_collector(
            bl::sinks::file::make_collector(bl::keywords::target = logDir.empty() ? fs::path(".") : logDir,
                                            bl::keywords::max_files = options.maxRotatedFiles));
    }
    // A file appended to may end in a line cut short (an earlier run that
    // found the disk full): the first record starts on a line of its own, so
    // that resume finds this run's banner at the start of its line.
    backend->set_open_handler(
        [weak = boost::weak_ptr<bl::sinks::text_file_backend>(backend)](std::ostream& stream) {
            // The backend stores this handler, so a shared pointer in it would make the backend
            // keep itself alive and its file open. The weak pointer avoids that cycle.
            const auto opened = weak.lock();
            // Runs before the first record of this opening is written, so the last byte still
            // belongs to the earlier content. A new, empty file gets no extra line.
            if (opened && EndsInCutLine(opened->get_current_file_name())) {
                stream << '\n';
            }
        });
    auto frontend = boost::make_shared<FileSink>(backend);
    frontend->set_formatter(buildLogFormatter(sinkOptions.layout));
    frontend->set_exception_handler(&ReportLoggingError);
    SinkHandle handle = frontend;
    setSinkFilter(handle, sinkOptions);
    // Registered last, when formatter, filter and error handler are in place, because records may
    // arrive from other threads at once.
    bl::core::get()->add_sink(frontend);
    return handle;
}

// Works on the running sinks. One that exists keeps its layout, folder and file, and only its
// filter is exchanged; new values for the others take effect when a sink is built, for example by
// applyOptions.
void LoggerGroup::updateSinks(const LoggerOptions& newOptions) {
    for (Loggers which : AllSinks()) {
        options[which] = newOptions[which];
    }
    options.logDir = newOptions.logDir;
    options.logName = newOptions.logName;
    options.verboseLogName = newOptions.verboseLogName;
    options.maxRotatedFiles = newOptions.maxRotatedFiles;
    auto core = bl::core::get();
    core->set_filter(buildCoreFilter(options));
    // The helpers take an rvalue, so each gets a temporary copy and the stored entry stays intact.
    updateFileSink(LogFile, options.logDir, options.logName, SinkOptions(options[LogFile]));
    updateFileSink(VerboseLogFile, options.logDir, options.verboseLogName,
                   SinkOptions(options[VerboseLogFile]));
    updateStreamSink(Stderr, SinkOptions(options[Stderr]));
    updateStreamSink(Stdout, SinkOptions(options[Stdout]));
    // Set last, so a sink built or disabled above already counts.
    core->set_logging_enabled(isAnySinkEnabled());
}

void LoggerGroup::updateStreamSink(Loggers which, SinkOptions&& sinkOptions) {
    // A wrong sink type is logged and otherwise ignored; no sink or option changes.
    if (which != Stderr && which != Stdout) {
        QLOG_ERROR << "Failed to update file sink - received wrong logger type";
        return;
    }
    if (!sinkOptions.enabled) {
        return;
    }
    SinkHandle& handle = sink(which);
    if (handle) {
        // The stream and layout stay as they were when the sink was built.
        setSinkFilter(handle, sinkOptions);
    } else {
        handle = makeStreamSink(sinkOptions, which == Stderr ? std::cerr : std::cout);
    }
}

void LoggerGroup::updateFileSink(Loggers which, const fs::path& logDir, const std::string& logName,
                                 SinkOptions&& sinkOptions) {
    if (which != LogFile && which != VerboseLogFile) {
        QLOG_ERROR << "Failed to update file sink - received wrong logger type";
        return;
    }
    if (!sinkOptions.enabled) {
        return;
    }
    SinkHandle& handle = sink(which);
    if (handle) {
        // Records keep going to the file already in use, even when logDir or logName differ from
        // those it was built with.
        setSinkFilter(handle, sinkOptions);
    } else {
        handle = makeFileSink(logDir, logName, sinkOptions);
    }
}

void LoggerGroup::addSeverity(attributes::SeverityLevel level, const std::vector<Loggers>& list) {
    LoggerOptions changed = options;
    // Walking the fixed sinks rather than the list means that a sink named twice is still changed
    // once.
    for (Loggers which : AllSinks()) {
        if (!Listed(list, which)) {
            continue;
        }
        SinkOptions& entry = changed[which];
        // Only a level that is new to the sink switches it on; one already listed leaves the
        // enabled flag as it is.
        if (std::find(entry.levels.begin(), entry.levels.end(), level) == entry.levels.end()) {
            entry.levels.push_back(level);
            entry.enabled = true;
        }
    }
    updateSinks(changed);
}

void LoggerGroup::removeSeverity(attributes::SeverityLevel level,
                                 const std::optional<std::vector<Loggers>>& list) {
    LoggerOptions changed = options;
    for (Loggers which : AllSinks()) {
        // No list means every sink, while an empty list means none.
        if (list && !Listed(*list, which)) {
            continue;
        }
        SinkOptions& entry = changed[which];
        entry.levels.erase(std::remove(entry.levels.begin(), entry.levels.end(), level), entry.levels.end());
        // A sink with nothing left to pass is disabled. Taking info from a sink that lists info
        // alone disables it, unless it still has trace channels.
        if (entry.levels.empty() && entry.channels.empty()) {
            entry.enabled = false;
        }
    }
    updateSinks(changed);
}

void LoggerGroup::addChannel(const std::string& channel, const std::vector<Loggers>& list) {
    LoggerOptions changed = options;
    for (Loggers which : AllSinks()) {
        if (!Listed(list, which)) {
            continue;
        }
        SinkOptions& entry = changed[which];
        // second is true only when the channel was not in the set, so a known channel does not
        // switch a disabled sink on.
        if (entry.channels.insert(channel).second) {
            entry.enabled = true;
        }
    }
    updateSinks(changed);
}

void LoggerGroup::removeChannel(const std::string& channel, const std::optional<std::vector<Loggers>>& list) {
    LoggerOptions changed = options;
    for (Loggers which : AllSinks()) {
        if (list && !Listed(*list, which)) {
            continue;
        }
        SinkOptions& entry = changed[which];
        // Erasing a channel the sink does not have changes nothing, but the test below still
        // disables a sink whose lists are both empty.
        entry.channels.erase(channel);
        if (entry.levels.empty() && entry.channels.empty()) {
            entry.enabled = false;
        }
    }
    updateSinks(changed);
}

void LoggerGroup::removeAllSinks() {
    for (Loggers which : AllSinks()) {
        removeSink(which);
    }
    // A core without sinks falls back to the default console output, so this filter rejects
    // everything. The stored options are untouched, and applyOptions or updateSinks later replaces
    // the filter.
    bl::core::get()->set_filter([](const bl::attribute_value_set&) { return false; });
}

void initLogging(const std::string& logDir, const std::string& logName, const std::string& verboseLogName,
                 bool quiet, bool verbose_logs, const std::string& trace_categories,
                 std::size_t maxRotatedFiles) {
    // The defaults decide levels, layouts and trace channels; folder, names and file limit are
    // filled in afterwards, before the sinks are built from them.
    LoggerOptions options =
        LoggerOptionsUtils::GetDefaultQuarroLogOptions(quiet, verbose_logs, trace_categories);
    options.logDir = logDir;
    options.logName = logName;
    options.verboseLogName = verboseLogName;
    options.maxRotatedFiles = maxRotatedFiles;
    LoggerGroup::getInstance().applyOptions(options);
}

void disableLogging() {
    // Makes sure the one-time setup, with its error handler, has run. The sinks stay registered,
    // and a later applyOptions or updateSinks switches logging on again if one of them is enabled.
    LoggerGroup::getInstance();
    bl::core::get()->set_logging_enabled(false);
}

void initConsoleLogging() {
    namespace sev = attributes;
    LoggerOptions options;
    SinkOptions& err = options[Stderr];
    // The level lists of the two streams do not overlap, so a record is printed on one of them and
    // not on both. Verbose is in neither.
    err.levels = {sev::warning, sev::error};
    err.layout = LayoutOptions{false, true, false, true, false};
    err.enabled = true;
    SinkOptions& out = options[Stdout];
    out.levels = {sev::info, sev::message};
    out.layout = LayoutOptions{false, false, false, false, false};
    out.enabled = true;
    // This also replaces sinks set up earlier, for example by initLogging.
    LoggerGroup::getInstance().applyOptions(options);
}

}  // namespace Common::logging

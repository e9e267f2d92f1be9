/*
 * Builds two sets of default logger settings as plain values; no sink is created and no folder
 * touched here. Each builder starts from a default LoggerOptions and fills its sinks in place
 * through references, with Layout setting the display flags. The result takes effect once it is
 * handed to the logger group.
 */
#include "common/logger/LoggerOptions.h"

namespace Common::logging::LoggerOptionsUtils {

namespace {
// The five flags are positional bools, so swapped arguments still compile; keep the order
// timestamp, channel, severity, function, thread.
LayoutOptions Layout(bool timestamp, bool channel, bool severity, bool function, bool thread) {
    LayoutOptions layout;
    layout.show_timestamp = timestamp;
    layout.show_channel = channel;
    layout.show_severity = severity;
    layout.show_function = function;
    layout.show_thread_id = thread;
    return layout;
}
}  // namespace

LoggerOptions GetDefaultQuarroLogOptions(bool quiet, bool verbose_logs, const std::string& trace_categories) {
    namespace sev = attributes;
    LoggerOptions options;

    SinkOptions& logFile = options[LogFile];
    logFile.levels = {sev::message, sev::info, sev::warning, sev::error};
    logFile.layout = Layout(true, true, false, false, false);
    logFile.enabled = true;

    SinkOptions& err = options[Stderr];
    err.levels = {sev::warning, sev::error};
    err.layout = Layout(false, true, false, true, false);
    err.enabled = true;

    SinkOptions& out = options[Stdout];
    if (!quiet) {
        out.levels = {sev::message};
    }
    out.layout = Layout(false, false, false, false, false);
    out.enabled = !quiet;

    SinkOptions& verboseFile = options[VerboseLogFile];
    // With trace categories alone, levels stays empty and only the channel set selects records.
    if (verbose_logs) {
        verboseFile.levels = {sev::verbose, sev::message, sev::info, sev::warning, sev::error};
    }
    if (!trace_categories.empty()) {
        std::string::size_type start = 0;
        while (true) {
            const auto comma = trace_categories.find(',', start);
            // For "a,b" the first pass takes "a" and moves start to 2; the second finds no comma,
            // and substr cuts the huge count to the end, giving "b". Spaces are kept, "a,,b" also
            // inserts an empty name, and duplicates merge.
            verboseFile.channels.insert(trace_categories.substr(start, comma - start));
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
    }
    verboseFile.enabled = verbose_logs || !trace_categories.empty();
    // show_timestamp, show_severity and show_function are the defaults.
    verboseFile.layout.show_channel = verboseFile.enabled;
    return options;
}

LoggerOptions GetDefaultCoreLogOptions() {
    namespace sev = attributes;
    LoggerOptions options;
    options.logName = "core";
    options.verboseLogName = "core_verbose";

    SinkOptions& err = options[Stderr];
    err.levels = {sev::error, sev::warning};
    err.layout = Layout(false, true, false, true, true);
    err.enabled = true;

    SinkOptions& out = options[Stdout];
    out.levels = {sev::info, sev::message};
    out.layout = Layout(false, true, false, true, true);
    out.enabled = true;

    // Both files stay off with no levels, so enabling one later also means choosing its
    // severities.
    for (Loggers file : {LogFile, VerboseLogFile}) {
        options[file].layout = Layout(true, true, false, true, true);
        options[file].enabled = false;
    }
    return options;
}

}  // namespace Common::logging::LoggerOptionsUtils

#pragma once
// Helpers of the logging tests: a sink that keeps the records it gets (and
// optionally their formatted lines), capture of std::cout and std::cerr,
// temporary folders, and a guard that leaves the logging core clean.

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include "common/logger/Logging.h"

namespace LogTest {

// What a sink saw of a record, read while the record was written.
struct CapturedRecord {
    std::optional<std::string> channel;
    std::optional<Common::logging::attributes::SeverityLevel> severity;
    std::optional<std::string> function;
    std::string message;
};

class CaptureBackend
    : public boost::log::sinks::basic_formatted_sink_backend<char, boost::log::sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view& rec, const std::string& line) {
        CapturedRecord captured;
        if (auto v = boost::log::extract<std::string>("Channel", rec)) captured.channel = v.get();
        if (auto v = boost::log::extract<Common::logging::attributes::SeverityLevel>("Severity", rec))
            captured.severity = v.get();
        if (auto v = boost::log::extract<std::string>("Function", rec)) captured.function = v.get();
        if (auto v = rec[boost::log::expressions::smessage]) captured.message = v.get();
        records.push_back(captured);
        lines.push_back(line);
    }
    std::vector<CapturedRecord> records;
    std::vector<std::string> lines;
};

// Registered with the core for its lifetime.
class CaptureSink {
public:
    using Frontend = boost::log::sinks::synchronous_sink<CaptureBackend>;
    CaptureSink() : frontend_(boost::make_shared<Frontend>()) {
        boost::log::core::get()->add_sink(frontend_);
    }
    explicit CaptureSink(const boost::log::formatter& formatter) : CaptureSink() {
        frontend_->set_formatter(formatter);
    }
    ~CaptureSink() { boost::log::core::get()->remove_sink(frontend_); }
    std::vector<std::string> lines() { return frontend_->locked_backend()->lines; }
    std::vector<CapturedRecord> records() { return frontend_->locked_backend()->records; }
    Frontend& frontend() { return *frontend_; }

private:
    boost::shared_ptr<Frontend> frontend_;
};

// Redirects a standard stream into a string for its lifetime.
class StreamCapture {
public:
    explicit StreamCapture(std::ostream& stream) : stream_(stream), old_(stream.rdbuf(buffer_.rdbuf())) {}
    ~StreamCapture() { stream_.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }

private:
    std::ostream& stream_;
    std::ostringstream buffer_;
    std::streambuf* old_;
};

class TempDir {
public:
    TempDir()
        : path_(boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("log-test-%%%%-%%%%-%%%%")) {
        boost::filesystem::create_directories(path_);
    }
    ~TempDir() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path_, ec);
    }
    const boost::filesystem::path& path() const { return path_; }

private:
    boost::filesystem::path path_;
};

// Starts with logging switched on and no core filter; at the end removes the
// group's sinks, resets the core filter and switches logging off, so tests do
// not see each other's set-ups when the whole binary runs in one process.
class LoggingGuard {
public:
    LoggingGuard() {
        Common::logging::LoggerGroup::getInstance();
        boost::log::core::get()->reset_filter();
        boost::log::core::get()->set_logging_enabled(true);
    }
    ~LoggingGuard() {
        Common::logging::LoggerGroup::getInstance().removeAllSinks();
        boost::log::core::get()->reset_filter();
        boost::log::core::get()->set_logging_enabled(false);
    }
};

inline std::vector<boost::filesystem::path> FilesIn(const boost::filesystem::path& dir) {
    std::vector<boost::filesystem::path> files;
    if (boost::filesystem::is_directory(dir)) {
        for (const auto& entry : boost::filesystem::directory_iterator(dir)) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

inline std::string ReadFile(const boost::filesystem::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace LogTest

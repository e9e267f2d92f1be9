/*
 * Adds a synchronous text sink to the process-wide Boost.Log core on construction and takes it out
 * on destruction, while Text() reads back what was written so far. Logging is forced on in
 * between, and the earlier on/off state is put back at the end.
 */
#pragma once
// Collects the log records written while an instance lives, one line per
// record as "<channel>: <message>", for tests that check what is logged.

#include <memory>
#include <sstream>
#include <string>

#include <boost/core/null_deleter.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>

namespace quarro_test {

class CapturedLog {
public:
    CapturedLog() {
        namespace sinks = boost::log::sinks;
        namespace expr = boost::log::expressions;
        auto backend = boost::make_shared<sinks::text_ostream_backend>();
        // The stream is a member of this object, so the shared pointer the backend wants must not
        // delete it.
        backend->add_stream(boost::shared_ptr<std::ostream>(&stream_, boost::null_deleter()));
        sink_ = boost::make_shared<Sink>(backend);
        sink_->set_formatter(expr::stream << expr::attr<std::string>("Channel") << ": " << expr::smessage);
        auto core = boost::log::core::get();
        wasEnabled_ = core->get_logging_enabled();
        core->add_sink(sink_);
        core->set_logging_enabled(true);
    }
    ~CapturedLog() {
        auto core = boost::log::core::get();
        // The sink has to leave the core before stream_ is destroyed, since its backend still
        // points there.
        core->remove_sink(sink_);
        core->set_logging_enabled(wasEnabled_);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string Text() {
        sink_->flush();
        return stream_.str();
    }

private:
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    std::ostringstream stream_;
    boost::shared_ptr<Sink> sink_;
    bool wasEnabled_ = true;
};

}  // namespace quarro_test

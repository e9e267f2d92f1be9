#pragma once
// Log statements of the five channel loggers.
//
//   QLOG_ERROR   << "text " << value;
//   QLOG_WARNING << ...;   QLOG_INFO << ...;   QLOG_MESSAGE << ...;   QLOG_VERBOSE << ...;
//
// Each statement takes the channel logger of its level, names that level as
// the record's severity, attaches the enclosing function's full signature
// (__PRETTY_FUNCTION__) as "Function" after the record has been opened, and
// composes the message only when a record was opened (logging switched on
// and some sink accepts the record).
//
// Text that comes from outside (file names, read ids, option values, ...)
// goes through Common::logging::EscapeForLog so it cannot forge log lines.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_feature.hpp>

#include "common/logger/ChannelLoggers.h"

namespace Common::logging {

// Escapes outside text for a log line: CR as "\r", LF as "\n", TAB as "\t",
// a backslash as "\\" and every other control character (0x00-0x1F, 0x7F)
// as "\xHH" (two lower-case hex digits). Printable and non-ASCII bytes are
// kept. The escaping is reversible with UnescapeFromLog.
std::string EscapeForLog(std::string_view text);

// The inverse of EscapeForLog (for readers of log files, e.g. resume). An
// unknown or incomplete escape is kept as it stands.
std::string UnescapeFromLog(std::string_view text);

namespace detail {

// The opening of a log statement: an empty record when logging is switched
// off or no sink accepts the record; otherwise the opened record with the
// "Function" value attached.
inline ::boost::log::record OpenRecord(BoostLoggerWrapper& logger, attributes::SeverityLevel level,
                                       const char* function) {
    static const ::boost::log::core_ptr core = ::boost::log::core::get();
    if (!core->get_logging_enabled()) {
        return ::boost::log::record();
    }
    ::boost::log::record rec = logger.open_record(::boost::log::keywords::severity = level);
    if (rec) {
        rec.attribute_values().insert(FunctionAttributeName(),
                                      ::boost::log::attributes::make_attribute_value(std::string(function)));
    }
    return rec;
}

// The rest of a log statement: the message is composed into the record's
// stream; at the end of the statement the record goes to the core, unless
// the statement is left by an exception. The logger keeps the severity of the
// record being built in thread-local storage shared by all loggers of the
// thread; it is set back to the statement's level before the record is
// pushed, so a statement run while this one composes its message cannot
// change the severity the sinks see.
class RecordPump {
public:
    RecordPump(BoostLoggerWrapper& logger, ::boost::log::record& rec, attributes::SeverityLevel level)
        : logger_(logger),
          compound_(Provider::allocate_compound(rec)),
          level_(level),
          exceptions_(std::uncaught_exceptions()) {}
    RecordPump(const RecordPump&) = delete;
    RecordPump& operator=(const RecordPump&) = delete;
    ~RecordPump() noexcept(false) {
        Release release{compound_};
        if (exceptions_ >= std::uncaught_exceptions()) {
            ::boost::log::sources::aux::get_severity_level() = static_cast<std::uintmax_t>(level_);
            logger_.push_record(std::move(compound_->stream.get_record()));
        }
    }
    ::boost::log::record_ostream& stream() { return compound_->stream; }

private:
    using Provider = ::boost::log::aux::stream_provider<char>;
    struct Release {
        Provider::stream_compound* compound;
        ~Release() { Provider::release_compound(compound); }
    };
    BoostLoggerWrapper& logger_;
    Provider::stream_compound* compound_;
    attributes::SeverityLevel level_;
    int exceptions_;
};

}  // namespace detail
}  // namespace Common::logging

#define QLOG_DETAIL_CAT2(a, b) a##b
#define QLOG_DETAIL_CAT(a, b) QLOG_DETAIL_CAT2(a, b)

// The record pump hands the record to the core at the end of the statement
// (and drops it when the statement is left by an exception).
#define QLOG_DETAIL_STATEMENT(tag, level, rec)                                                          \
    for (::boost::log::record rec = ::Common::logging::detail::OpenRecord(                              \
             ::Common::logging::tag::get(), ::Common::logging::attributes::level, __PRETTY_FUNCTION__); \
         !!rec;)                                                                                        \
    ::Common::logging::detail::RecordPump(::Common::logging::tag::get(), rec,                           \
                                          ::Common::logging::attributes::level)                         \
        .stream()

#define QLOG_DETAIL(tag, level) QLOG_DETAIL_STATEMENT(tag, level, QLOG_DETAIL_CAT(qlog_record_, __LINE__))

#define QLOG_ERROR QLOG_DETAIL(error, error)
#define QLOG_WARNING QLOG_DETAIL(warning, warning)
#define QLOG_INFO QLOG_DETAIL(info, info)
#define QLOG_MESSAGE QLOG_DETAIL(message, message)
#define QLOG_VERBOSE QLOG_DETAIL(verbose, verbose)

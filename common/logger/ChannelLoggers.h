#pragma once
// Severity scale, logger type and the five channel loggers.

#include <cstdint>
#include <string>

#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/detail/light_rw_mutex.hpp>
#include <boost/log/keywords/channel.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sources/basic_logger.hpp>
#include <boost/log/sources/channel_feature.hpp>
#include <boost/log/sources/features.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/severity_feature.hpp>
#include <boost/log/sources/threading_models.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

namespace Common::logging {

namespace attributes {

// Stored in one byte; written and read by the texts of SeverityLevelName.
enum SeverityLevel : std::uint8_t {
    trace = 0,
    verbose = 1,
    message = 2,
    info = 3,
    warning = 4,
    error = 5,
};

}  // namespace attributes

// "trace", "verbose", "message", "info", "warning", "error"; "unknown" for
// any other value.
const char* SeverityLevelName(attributes::SeverityLevel level);

// The level whose text equals `text` exactly; throws std::runtime_error
// "unable to find severity for string: <text>" otherwise.
attributes::SeverityLevel SeverityLevelFromString(const std::string& text);

// The severity output operator of the log layouts: writes SeverityLevelName.
::boost::log::formatting_ostream& operator<<(::boost::log::formatting_ostream& os,
                                             attributes::SeverityLevel level);

// The attribute name "Function", registered once per process.
const ::boost::log::attribute_name& FunctionAttributeName();

// Formatter function: writes the shortened "Function" value of the record.
void FormatFunctionName(const ::boost::log::record_view& rec, ::boost::log::formatting_ostream& strm);

// The shortening rule of FormatFunctionName on a plain text.
std::string ShortenFunctionName(std::string signature);

// The logger type: a composite logger over char, multi-thread model with a
// light reader-writer mutex, features severity and channel.
class BoostLoggerWrapper
    : public ::boost::log::sources::basic_composite_logger<
          char, BoostLoggerWrapper,
          ::boost::log::sources::multi_thread_model<::boost::log::aux::light_rw_mutex>,
          ::boost::log::sources::features<::boost::log::sources::severity<attributes::SeverityLevel>,
                                          ::boost::log::sources::channel<std::string>>> {
    BOOST_LOG_FORWARD_LOGGER_MEMBERS(BoostLoggerWrapper)
};

// The five channel loggers; Common::logging::<tag>::get() returns the one
// instance of the channel, created on the first call.
BOOST_LOG_GLOBAL_LOGGER(error, BoostLoggerWrapper)
BOOST_LOG_GLOBAL_LOGGER(warning, BoostLoggerWrapper)
BOOST_LOG_GLOBAL_LOGGER(info, BoostLoggerWrapper)
BOOST_LOG_GLOBAL_LOGGER(message, BoostLoggerWrapper)
BOOST_LOG_GLOBAL_LOGGER(verbose, BoostLoggerWrapper)

}  // namespace Common::logging

/*
 * Translates severities to and from text, defines the five channel loggers and writes the
 * shortened function signature of a record. Both translations use the same six words, so a level
 * written to a log can be read back. FormatFunctionName takes the "Function" value out of a record
 * and passes it through ShortenFunctionName.
 */
#include "common/logger/ChannelLoggers.h"

#include <ostream>
#include <stdexcept>

#include <boost/log/attributes/value_extraction.hpp>

namespace Common::logging {

const char* SeverityLevelName(attributes::SeverityLevel level) {
    switch (level) {
    case attributes::trace:
        return "trace";
    case attributes::verbose:
        return "verbose";
    case attributes::message:
        return "message";
    case attributes::info:
        return "info";
    case attributes::warning:
        return "warning";
    case attributes::error:
        return "error";
    }
    // Reached for a value outside 0 to 5; SeverityLevelFromString throws on this text, so it does
    // not convert back.
    return "unknown";
}

attributes::SeverityLevel SeverityLevelFromString(const std::string& text) {
    if (text == "error") return attributes::error;
    if (text == "warning") return attributes::warning;
    if (text == "message") return attributes::message;
    if (text == "info") return attributes::info;
    if (text == "verbose") return attributes::verbose;
    if (text == "trace") return attributes::trace;
    throw std::runtime_error("unable to find severity for string: " + text);
}

::boost::log::formatting_ostream& operator<<(::boost::log::formatting_ostream& os,
                                             attributes::SeverityLevel level) {
    return os << SeverityLevelName(level);
}

const ::boost::log::attribute_name& FunctionAttributeName() {
    static const ::boost::log::attribute_name name("Function");
    return name;
}

// Cuts in three steps: "int ns::Foo<unsigned int>::bar(int)" loses its parameters, then becomes
// "int ns::Foo<>::bar", then "ns::Foo<>::bar". Template arguments must be emptied before the blank
// search, or the blank inside them could be taken for the end of the return type.
std::string ShortenFunctionName(std::string s) {
    const auto paren = s.find('(');
    // Text without a parenthesis comes back whole, including any blanks and template arguments.
    if (paren == std::string::npos) {
        return s;
    }
    s.erase(paren);
    const auto first_lt = s.find('<');
    if (first_lt != std::string::npos) {
        const auto last_gt = s.rfind('>');
        if (last_gt != std::string::npos) {
            // Start (first "<") + 1, count (last ">") - (first "<") - 1, clipped;
            // a negative count (last ">" before first "<") wraps and clips to the end.
            s.erase(first_lt + 1, last_gt - first_lt - 1);
        }
    }
    const auto blank = s.rfind(' ');
    if (blank != std::string::npos) {
        s.erase(0, blank + 1);
    }
    return s;
}

void FormatFunctionName(const ::boost::log::record_view& rec, ::boost::log::formatting_ostream& strm) {
    const auto value = ::boost::log::extract<std::string>(FunctionAttributeName(), rec);
    // A record without the attribute writes nothing here.
    if (!value) {
        return;
    }
    strm << ShortenFunctionName(value.get());
}

// The severity given to each logger is its default for records opened without one; the log
// statements name theirs explicitly.
BOOST_LOG_GLOBAL_LOGGER_INIT(error, BoostLoggerWrapper) {
    return BoostLoggerWrapper(::boost::log::keywords::channel = "error",
                              ::boost::log::keywords::severity = attributes::error);
}
BOOST_LOG_GLOBAL_LOGGER_INIT(warning, BoostLoggerWrapper) {
    return BoostLoggerWrapper(::boost::log::keywords::channel = "warning",
                              ::boost::log::keywords::severity = attributes::warning);
}
BOOST_LOG_GLOBAL_LOGGER_INIT(info, BoostLoggerWrapper) {
    return BoostLoggerWrapper(::boost::log::keywords::channel = "info",
                              ::boost::log::keywords::severity = attributes::info);
}
BOOST_LOG_GLOBAL_LOGGER_INIT(message, BoostLoggerWrapper) {
    return BoostLoggerWrapper(::boost::log::keywords::channel = "message",
                              ::boost::log::keywords::severity = attributes::message);
}
BOOST_LOG_GLOBAL_LOGGER_INIT(verbose, BoostLoggerWrapper) {
    return BoostLoggerWrapper(::boost::log::keywords::channel = "verbose",
                              ::boost::log::keywords::severity = attributes::verbose);
}

}  // namespace Common::logging

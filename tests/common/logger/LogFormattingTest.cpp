// Log line layouts and sink filters.

#include <gtest/gtest.h>

#include <cstring>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/sources/logger.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

#include "LogTestSupport.h"

namespace bl = boost::log;
using namespace Common::logging;

namespace {

// A fixed time, so that expected lines can be written out. The 4512 microseconds print as .004512,
// which shows that leading zeros are kept.
boost::posix_time::ptime Stamp() {
    return boost::posix_time::ptime(
        boost::gregorian::date(2027, 1, 5),
        boost::posix_time::time_duration(14, 3, 9) + boost::posix_time::microseconds(4512));
}

// Formats the id with Boost.Log's own stream, so the text has the same form as in a log line. The
// flush moves buffered characters into the string before it is returned.
std::string ThisThreadId() {
    std::string text;
    bl::formatting_ostream strm(text);
    strm << bl::aux::this_thread::get_id();
    strm.flush();
    return text;
}

// A logger whose records carry every attribute the layouts read.
bl::sources::logger FullLogger(const std::string& channel, int severity) {
    bl::sources::logger lg;
    lg.add_attribute("TimeStamp", bl::attributes::constant<boost::posix_time::ptime>(Stamp()));
    lg.add_attribute("Channel", bl::attributes::constant<std::string>(channel));
    // The cast accepts numbers outside the named levels, which the test of an unknown severity
    // uses.
    lg.add_attribute("Severity", bl::attributes::constant<attributes::SeverityLevel>(
                                     static_cast<attributes::SeverityLevel>(severity)));
    // A full signature, so the layouts have to shorten it: return type, parameters and const go,
    // and Quarro::Basecaller::Run remains.
    lg.add_attribute("Function", bl::attributes::constant<std::string>(
                                     "std::vector<int> Quarro::Basecaller::Run(int) const"));
    lg.add_attribute("ThreadID", bl::attributes::current_thread_id());
    return lg;
}

// Registers a new sink for each call, so the first line belongs to this message. The "<no record>"
// text tells a dropped record from one formatted as an empty line.
std::string FormatWith(const bl::formatter& formatter, bl::sources::logger& lg, const std::string& message) {
    LogTest::CaptureSink sink(formatter);
    BOOST_LOG(lg) << message;
    const auto lines = sink.lines();
    return lines.empty() ? "<no record>" : lines.front();
}

// Reads the index as five flags, from 16 for the time stamp down to 1 for the thread id. Index 21
// = 16 + 4 + 1 shows time stamp, severity and thread id.
LayoutOptions LayoutOf(int index) {
    LayoutOptions layout;
    layout.show_timestamp = index & 16;
    layout.show_channel = index & 8;
    layout.show_severity = index & 4;
    layout.show_function = index & 2;
    layout.show_thread_id = index & 1;
    return layout;
}

// Builds the input of a filter without logging; std::nullopt leaves the attribute out altogether,
// which differs from an empty value.
bl::attribute_value_set Values(std::optional<int> severity, std::optional<std::string> channel) {
    bl::attribute_set source;
    if (severity) {
        source["Severity"] = bl::attributes::constant<attributes::SeverityLevel>(
            static_cast<attributes::SeverityLevel>(*severity));
    }
    if (channel) {
        source["Channel"] = bl::attributes::constant<std::string>(*channel);
    }
    bl::attribute_value_set values(source, bl::attribute_set(), bl::attribute_set());
    // Fetches the values now, because the attribute set they come from ends with this function.
    values.freeze();
    return values;
}

}  // namespace

TEST(LogFormatting, AllThirtyTwoLayouts) {
    LogTest::LoggingGuard guard;
    auto lg = FullLogger("message", 2);
    // Five flags give 32 layouts. The parts are added in their fixed output order, and both forms
    // of buildLogFormatter have to agree on each index.
    for (int index = 0; index < 32; ++index) {
        std::string expected;
        if (index & 16) expected += "2027-01-05 14:03:09.004512 ";
        if (index & 8) expected += "[quarro/message] ";
        if (index & 4) expected += "{message} ";
        if (index & 2) expected += "Quarro::Basecaller::Run: ";
        if (index & 1) expected += "(thread: " + ThisThreadId() + ") ";
        expected += "the text";
        EXPECT_EQ(FormatWith(buildLogFormatter(LayoutOf(index)), lg, "the text"), expected)
            << "index " << index;
        EXPECT_EQ(FormatWith(buildLogFormatter(index), lg, "the text"), expected) << "index " << index;
    }
}

TEST(LogFormatting, MissingValuesKeepTheSeparators) {
    LogTest::LoggingGuard guard;
    bl::sources::logger bare;
    // Brackets, colon and blanks are fixed text of the layout, so they remain when no attribute
    // has a value.
    EXPECT_EQ(FormatWith(buildLogFormatter(8 | 4 | 2 | 1), bare, "m"), "[quarro/] {} : (thread: ) m");
    // The time stamp's blank belongs to its format: nothing at all without a value.
    EXPECT_EQ(FormatWith(buildLogFormatter(16), bare, "m"), "m");
}

TEST(LogFormatting, EmptyChannelAndUnknownSeverity) {
    LogTest::LoggingGuard guard;
    // 7 lies above the highest level, 5, so the name falls back to "unknown".
    auto lg = FullLogger("", 7);
    EXPECT_EQ(FormatWith(buildLogFormatter(8 | 4), lg, "x"), "[quarro/] {unknown} x");
}

TEST(LogFormatting, OnlyFunctionAndThread) {
    LogTest::LoggingGuard guard;
    auto lg = FullLogger("info", 3);
    EXPECT_EQ(FormatWith(buildLogFormatter(3), lg, "x"),
              "Quarro::Basecaller::Run: (thread: " + ThisThreadId() + ") x");
}

TEST(LogFormatting, InvalidIndexThrows) {
    LayoutOptions layout = LayoutOf(0);
    const unsigned char two = 2;
    std::memcpy(&layout.show_timestamp, &two, 1);
    try {
        buildLogFormatter(layout);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid index for log formatting32");
    }
    // Valid indexes run from 0 to 31, so the form that takes a number has to refuse -1 too.
    EXPECT_THROW(buildLogFormatter(-1), std::runtime_error);
}

TEST(LogFilters, SeverityFilter) {
    // This filter goes by severity alone: the channel is ignored, a record without severity is
    // refused, and an empty list admits nothing.
    const auto filter = buildSeverityFilter({attributes::info, attributes::trace});
    EXPECT_TRUE(filter(Values(3, std::string("info"))));
    EXPECT_FALSE(filter(Values(5, std::string("error"))));
    EXPECT_TRUE(filter(Values(0, std::string("anything"))));  // trace listed: no special case
    EXPECT_FALSE(filter(Values(std::nullopt, std::string("info"))));
    const auto empty = buildSeverityFilter({});
    EXPECT_FALSE(empty(Values(3, std::string("info"))));
}

TEST(LogFilters, SinkFilterWithTraceChannels) {
    // The two lists serve different records: levels decide for everything but trace, channels
    // decide for trace. That is why verbose is refused below although its channel is listed.
    const auto filter = buildSinkFilter({attributes::warning}, {"info", "verbose"});
    EXPECT_TRUE(filter(Values(0, std::string("info"))));      // trace of a listed channel
    EXPECT_FALSE(filter(Values(0, std::string("message"))));  // trace of another channel
    EXPECT_TRUE(filter(Values(0, std::nullopt)));             // trace without channel
    EXPECT_FALSE(filter(Values(1, std::string("verbose"))));  // verbose not in the levels
    EXPECT_TRUE(filter(Values(4, std::string("warning"))));
    EXPECT_FALSE(filter(Values(std::nullopt, std::string("info"))));
    // Trace in the levels does not admit trace records of unlisted channels.
    const auto withTrace = buildSinkFilter({attributes::trace}, {"info"});
    EXPECT_FALSE(withTrace(Values(0, std::string("error"))));
    EXPECT_FALSE(buildSinkFilter({}, {})(Values(3, std::string("info"))));
}

// The core filter runs before the sink filters, so a record it drops reaches no sink. It therefore
// has to admit whatever some sink could want.
TEST(LogFilters, CoreFilterIsTheUnionOfAllSinks) {
    LoggerOptions options;
    options[LogFile].levels = {attributes::message};
    options[Stderr].levels = {attributes::error, attributes::trace};
    options[VerboseLogFile].channels = {"info"};
    options[VerboseLogFile].enabled = false;  // disabled sinks count too
    const auto filter = buildCoreFilter(options);
    EXPECT_TRUE(filter(Values(2, std::string("message"))));
    EXPECT_TRUE(filter(Values(5, std::string("error"))));
    // The channel "info" is listed, but channels count for trace records only and no sink has the
    // info level.
    EXPECT_FALSE(filter(Values(3, std::string("info"))));
    EXPECT_TRUE(filter(Values(0, std::string("info"))));
    // Trace in a level list does not help a channel that no sink lists.
    EXPECT_FALSE(filter(Values(0, std::string("error"))));
    EXPECT_FALSE(buildCoreFilter(LoggerOptions())(Values(3, std::string("info"))));
}

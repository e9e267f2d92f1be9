// Log channels, severity levels and log statements.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sources/logger.hpp>
#include <boost/log/sources/record_ostream.hpp>

#include "LogTestSupport.h"

namespace bl = boost::log;
using namespace Common::logging;

namespace LogTest {

// Written by LogAtAllLevels and read afterwards, so the test can compare the logged function with
// the compiler's own spelling.
std::string g_signature;

// Logs one record at every level from a function with a known signature.
void LogAtAllLevels(int value) {
    g_signature = __PRETTY_FUNCTION__;
    QLOG_ERROR << "error " << value;
    QLOG_WARNING << "warning " << value;
    QLOG_INFO << "info " << value;
    QLOG_MESSAGE << "message " << value;
    QLOG_VERBOSE << "verbose " << value;
}

// Returns int, though it never returns, so that the call can stand in a chain of << operands.
int Throwing() { throw std::runtime_error("while composing"); }

}  // namespace LogTest

TEST(LogChannels, SeverityLevelNames) {
    EXPECT_STREQ(SeverityLevelName(attributes::trace), "trace");
    EXPECT_STREQ(SeverityLevelName(attributes::verbose), "verbose");
    EXPECT_STREQ(SeverityLevelName(attributes::message), "message");
    EXPECT_STREQ(SeverityLevelName(attributes::info), "info");
    EXPECT_STREQ(SeverityLevelName(attributes::warning), "warning");
    EXPECT_STREQ(SeverityLevelName(attributes::error), "error");
    // The levels run from 0 (trace) to 5 (error), so 6 is the first value without a name.
    EXPECT_STREQ(SeverityLevelName(static_cast<attributes::SeverityLevel>(6)), "unknown");
    EXPECT_EQ(static_cast<int>(attributes::trace), 0);
    EXPECT_EQ(static_cast<int>(attributes::error), 5);
    EXPECT_EQ(sizeof(attributes::SeverityLevel), 1u);
}

TEST(LogChannels, SeverityLevelFromString) {
    EXPECT_EQ(SeverityLevelFromString("verbose"), attributes::verbose);
    EXPECT_EQ(SeverityLevelFromString("trace"), attributes::trace);
    EXPECT_EQ(SeverityLevelFromString("error"), attributes::error);
    EXPECT_EQ(SeverityLevelFromString("warning"), attributes::warning);
    EXPECT_EQ(SeverityLevelFromString("message"), attributes::message);
    EXPECT_EQ(SeverityLevelFromString("info"), attributes::info);
    // Names must match exactly: upper case, a leading blank and an empty text are refused, and the
    // message repeats the text as given.
    for (const std::string bad : {"VERBOSE", "Error", " error", ""}) {
        try {
            SeverityLevelFromString(bad);
            ADD_FAILURE() << "no exception for '" << bad << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "unable to find severity for string: " + bad);
        }
    }
}

// The results fit three steps: cut at the first "(", drop what stands between the first "<" and
// the last ">", keep what follows the last blank. For "std::vector<int> Foo<int>::Get() const" the
// second step swallows "int> Foo<int", which leaves "std::vector<>::Get".
TEST(LogChannels, ShortenFunctionName) {
    EXPECT_EQ(ShortenFunctionName("void Common::logging::LoggerGroup::updateStreamSink(Common::"
                                  "logging::Loggers, Common::logging::SinkOptions &&)"),
              "Common::logging::LoggerGroup::updateStreamSink");
    EXPECT_EQ(ShortenFunctionName("std::basic_string<char, std::char_traits<char>, "
                                  "std::allocator<char>> Common::FastQRecord::GetReadId() const"),
              "Common::FastQRecord::GetReadId");
    // Without "(": unchanged, blanks included.
    EXPECT_EQ(ShortenFunctionName("no parentheses here"), "no parentheses here");
    EXPECT_EQ(ShortenFunctionName("Common::ProcessLauncher::ProcessLauncher(const "
                                  "std::basic_string<char, std::char_traits<char>, "
                                  "std::allocator<char>> &)"),
              "Common::ProcessLauncher::ProcessLauncher");
    // Member of a class template, plain return type.
    EXPECT_EQ(ShortenFunctionName("void Common::ThreadedLoop<Common::FastQIterable>::Run(int)"),
              "Common::ThreadedLoop<>::Run");
    // Return type and name both with template arguments.
    EXPECT_EQ(ShortenFunctionName("std::vector<int> Foo<int>::Get() const"), "std::vector<>::Get");
    // Call operator.
    EXPECT_EQ(ShortenFunctionName("bool Filter::operator()(const Record &) const"), "Filter::operator");
    // Last ">" before the first "<".
    EXPECT_EQ(ShortenFunctionName("x a>b<c"), "x a>b<c");
    // The cut leaves "x a>b<c". No ">" follows the "<", so the rest after it goes, and the part
    // behind the blank is "a>b<".
    EXPECT_EQ(ShortenFunctionName("x a>b<c(int)"), "a>b<");
    EXPECT_EQ(ShortenFunctionName(""), "");
}

TEST(LogChannels, LoggersAreCreatedOnceWithTheirChannel) {
    EXPECT_EQ(&error::get(), &error::get());
    // The casts allow the addresses to be compared even if the two loggers differ in type.
    EXPECT_NE(static_cast<void*>(&error::get()), static_cast<void*>(&warning::get()));
    std::thread other([] { EXPECT_NE(&info::get(), nullptr); });
    other.join();
    EXPECT_EQ(&info::get(), &info::get());
}

TEST(LogChannels, StatementsNameTheirLevelChannelAndFunction) {
    // Declared before the sink and so destroyed after it: the sink leaves the core first, then the
    // guard resets filter and switch.
    LogTest::LoggingGuard guard;
    LogTest::CaptureSink sink;
    LogTest::LogAtAllLevels(3);
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 5u);
    // Same order as the statements in LogAtAllLevels, as the index pairs each record with its
    // level.
    const char* levels[] = {"error", "warning", "info", "message", "verbose"};
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& rec = records[i];
        EXPECT_EQ(rec.channel.value(), levels[i]);
        EXPECT_EQ(SeverityLevelName(rec.severity.value()), std::string(levels[i]));
        EXPECT_EQ(rec.function.value(), LogTest::g_signature);
        EXPECT_EQ(rec.message, std::string(levels[i]) + " 3");
    }
    // Pins the spelling itself; the loop above only shows that both sides agree.
    EXPECT_EQ(LogTest::g_signature, "void LogTest::LogAtAllLevels(int)");
}

TEST(LogChannels, FunctionIsAttachedAfterTheFilters) {
    LogTest::LoggingGuard guard;
    LogTest::CaptureSink sink;
    bool sawFunction = false;
    bool sawChannel = false;
    // The filter runs while a record is being opened, so it sees the values present at that
    // moment. It lets every record pass and holds references to the two flags, so it must not
    // outlast the test; the guard's destructor resets it.
    bl::core::get()->set_filter([&](const bl::attribute_value_set& values) {
        sawFunction = sawFunction || values.count(FunctionAttributeName()) != 0;
        sawChannel = sawChannel || values.count("Channel") != 0;
        return true;
    });
    QLOG_INFO << "x";
    EXPECT_TRUE(sawChannel);
    EXPECT_FALSE(sawFunction);
    ASSERT_EQ(sink.records().size(), 1u);
}

TEST(LogChannels, MessageIsComposedOnlyForAnOpenedRecord) {
    LogTest::LoggingGuard guard;
    int evaluated = 0;
    // Counts how often an operand is evaluated, which shows whether the part after the macro ran
    // at all.
    auto count = [&] { return ++evaluated; };
    // Switched off.
    bl::core::get()->set_logging_enabled(false);
    QLOG_MESSAGE << count();
    EXPECT_EQ(evaluated, 0);
    // On, but no sink accepts the record.
    bl::core::get()->set_logging_enabled(true);
    // A registered sink is needed here: with none, Boost.Log hands records to its default sink,
    // and the record would be opened.
    LogTest::CaptureSink sink;
    sink.frontend().set_filter([](const bl::attribute_value_set&) { return false; });
    QLOG_VERBOSE << count();
    EXPECT_EQ(evaluated, 0);
    // Accepted.
    sink.frontend().reset_filter();
    QLOG_VERBOSE << count();
    EXPECT_EQ(evaluated, 1);
}

TEST(LogChannels, RecordLeftByAnExceptionIsDiscarded) {
    LogTest::LoggingGuard guard;
    LogTest::CaptureSink sink;
    // "a" is already in the record when the next operand throws; the half-composed record must not
    // reach the sink.
    EXPECT_THROW(QLOG_INFO << "a" << LogTest::Throwing(), std::runtime_error);
    EXPECT_TRUE(sink.records().empty());
    // The same logger has to work again after the exception, without remains of the abandoned
    // text.
    QLOG_INFO << "b";
    EXPECT_EQ(sink.records().size(), 1u);
}

TEST(LogChannels, StatementIsASingleStatement) {
    LogTest::LoggingGuard guard;
    LogTest::CaptureSink sink;
    // A macro that expanded to several statements would not compile before the else, or would log
    // outside the branch or loop. One record from the branch and three from the loop make 4.
    bool flag = false;
    if (flag)
        QLOG_INFO << "not logged";
    else
        QLOG_INFO << "logged";
    for (int i = 0; i < 3; ++i) QLOG_INFO << i;
    ASSERT_EQ(sink.records().size(), 4u);
    EXPECT_EQ(sink.records()[0].message, "logged");
}

TEST(LogChannels, FormatFunctionNameWithoutFunction) {
    LogTest::LoggingGuard guard;
    LogTest::CaptureSink sink{bl::formatter(&FormatFunctionName)};
    bl::sources::logger plain;
    BOOST_LOG(plain) << "no function";
    // The name is right but the value is an int, so reading it as a string finds nothing and the
    // line stays empty.
    plain.add_attribute("Function", bl::attributes::constant<int>(5));  // wrong type
    BOOST_LOG(plain) << "int function";
    QLOG_INFO << "with function";
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "");
    // GoogleTest turns a test into a class named after suite and test, with the body in TestBody;
    // that signature is what gets shortened.
    EXPECT_EQ(lines[2], "LogChannels_FormatFunctionNameWithoutFunction_Test::TestBody");
}

TEST(LogChannels, ManyThreadsLogThroughTheSameLoggers) {
    LogTest::LoggingGuard guard;
    LogTest::CaptureSink sink;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value, since the loop changes it while the thread runs.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                QLOG_VERBOSE << "thread " << t << " record " << i;
            }
        });
    }
    // The join comes before the count: 8 threads with 200 records each give 1600, so a lost record
    // would show.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(sink.records().size(), 1600u);
}

namespace LogTest {
// Logs while the caller's statement is still composing its own record.
std::string LogsWhileComposed() {
    QLOG_VERBOSE << "nested";
    return "outer";
}
}  // namespace LogTest

TEST(LogChannels, NestedStatementDoesNotChangeTheOuterSeverity) {
    LogTest::LoggingGuard guard;
    LogTest::CaptureSink sink;
    QLOG_ERROR << LogTest::LogsWhileComposed();
    const auto records = sink.records();
    // The outer record is opened first but handed over when its statement ends, so the nested one
    // arrives at index 0 and the outer one at index 1.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].message, "outer");
    EXPECT_EQ(records[1].severity, attributes::error);
    EXPECT_EQ(records[0].severity, attributes::verbose);
}

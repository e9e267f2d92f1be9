/*
 * Checks that log statements leave their operands unevaluated while logging is off, and that
 * escaping control characters for the log can be undone.
 */
#include <gtest/gtest.h>

#include "common/logger/Log.h"

namespace {
int g_evaluated = 0;
int Count() { return ++g_evaluated; }
}  // namespace

TEST(LogMacros, CompileAndDoNothingWithoutSinks) {
    boost::log::core::get()->set_logging_enabled(false);
    QLOG_ERROR << "e " << Count();
    QLOG_WARNING << "w " << Count();
    QLOG_INFO << "i " << Count();
    QLOG_MESSAGE << "m " << Count();
    QLOG_VERBOSE << "v " << Count();
    EXPECT_EQ(g_evaluated, 0);
}

TEST(LogEscape, EscapesControlCharacters) {
    using Common::logging::EscapeForLog;
    EXPECT_EQ(EscapeForLog("a\nb"), "a\\nb");
    EXPECT_EQ(EscapeForLog("a\r\nb"), "a\\r\\nb");
    EXPECT_EQ(EscapeForLog("tab\there"), "tab\\there");
    // The explicit length keeps the zero byte, at which a plain literal would end.
    EXPECT_EQ(EscapeForLog(std::string_view("x\0y", 3)), "x\\x00y");
    EXPECT_EQ(EscapeForLog("\x1b[31m"), "\\x1b[31m");
    EXPECT_EQ(EscapeForLog("\x7f"), "\\x7f");
    EXPECT_EQ(EscapeForLog("back\\slash"), "back\\\\slash");
    // Bytes from 0x80 up pass unchanged, so UTF-8 stays readable.
    EXPECT_EQ(EscapeForLog("plain file_name.fast5 \xc3\xa9"), "plain file_name.fast5 \xc3\xa9");
    EXPECT_EQ(EscapeForLog(""), "");
}

TEST(LogEscape, UnescapeRoundTrips) {
    using Common::logging::EscapeForLog;
    using Common::logging::UnescapeFromLog;
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    // Text that already looks like an escape must come back as text, not as a control character.
    all += "\\n\\x";
    EXPECT_EQ(UnescapeFromLog(EscapeForLog(all)), all);
    // Unknown or incomplete escapes stay as they are.
    EXPECT_EQ(UnescapeFromLog("a\\q\\x4"), "a\\q\\x4");
}

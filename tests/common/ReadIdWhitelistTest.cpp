/*
 * Writes small id files, loads them with getReadIdWhitelist and compares the resulting set, or the
 * message of the error thrown. The fixture owns a scratch folder that holds the files and is
 * removed after each test.
 */
#include "common/ReadIdWhitelist.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;
using Ids = std::unordered_set<std::string>;

namespace {

class ReadIdWhitelistTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fs::unique_path("whitelist-test-%%%%%%%%");
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the path is returned. Binary mode keeps carriage returns as given.
    std::string Write(const std::string& text) {
        const std::string path = (dir_ / fs::unique_path("%%%%%%.txt")).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // An empty result means that the load succeeded; only a runtime_error is turned into text.
    std::string LoadError(const std::string& path) {
        try {
            Common::getReadIdWhitelist(path);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }
    fs::path dir_;
};

TEST_F(ReadIdWhitelistTest, LinesBecomeIds) {
    struct Case {
        std::string text;
        Ids expected;
    };
    // Whitespace is dropped anywhere in a line, so "ab cd" becomes "abcd" and the three forms of
    // abc fall together. A blank line gives the empty id, while the newline ending the last line
    // adds nothing. A heading such as read_id is kept like any other line.
    const Case cases[] = {
        {"", Ids{}},
        {"\n\n", Ids{""}},
        {"abc\nabc\r\n abc \n", Ids{"abc"}},
        {"ab cd\nlast", Ids{"abcd", "last"}},
        {"read_id\nx\n\n", Ids{"read_id", "x", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Common::getReadIdWhitelist(Write(c.text)), c.expected) << c.text;
    }
}

TEST_F(ReadIdWhitelistTest, UnloadableFilesThrowWithTheReason) {
    const std::string missing = (dir_ / "missing.txt").string();
    const std::string fifo = (dir_ / "fifo.txt").string();
    // Creating the pipe does not block; only opening it without a partner would.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string reason;
    };
    // A device or a pipe is refused before a byte is read: /dev/zero would
    // be read without end, a pipe without a writer would wait for ever.
    std::vector<Case> cases = {
        {missing, "it does not exist."},
        {dir_.string(), "it is not a regular file."},
        {"/dev/zero", "it is not a regular file."},
        {fifo, "it is not a regular file."},
    };
    if (::geteuid() != 0) {  // permissions do not bind root
        const std::string locked = Write("abc\n");
        // The file exists and is regular, so this case gets past the two other reasons and fails
        // on opening.
        fs::permissions(locked, fs::no_perms);
        cases.push_back({locked, "Permission denied."});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(LoadError(c.path), "Could not load readIdWhitelist file: '" + c.path + "': " + c.reason);
    }
}

}  // namespace

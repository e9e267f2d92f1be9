#include "common/ReadIdWhitelist.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <unordered_set>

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
    std::string Write(const std::string& text) {
        const std::string path = (dir_ / fs::unique_path("%%%%%%.txt")).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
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

TEST_F(ReadIdWhitelistTest, UnloadableFilesThrow) {
    const std::string missing = (dir_ / "missing.txt").string();
    EXPECT_EQ(LoadError(missing), "Could not load readIdWhitelist file: '" + missing + "'");
    EXPECT_EQ(LoadError(dir_.string()), "Could not load readIdWhitelist file: '" + dir_.string() + "'");
    if (::geteuid() != 0) {  // permissions do not bind root
        const std::string locked = Write("abc\n");
        fs::permissions(locked, fs::no_perms);
        EXPECT_EQ(LoadError(locked), "Could not load readIdWhitelist file: '" + locked + "'");
    }
}

}  // namespace

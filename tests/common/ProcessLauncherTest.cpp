/*
 * Runs real programs such as sh, printf and cat through ProcessLauncher and checks statuses,
 * captured output, argument building and file handling. Each test gets a fresh scratch folder from
 * the fixture, which is usually passed as the launcher's directory, so relative paths used by a
 * child land there. A launch leaves its text in launcher.output, which the tests read before
 * launching again.
 */
#include "common/ProcessLauncher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;
using Common::ProcessLauncher;
using Args = std::vector<std::string>;

namespace {

// Gives the message of a runtime_error, or an empty text if nothing was thrown, so a missing error
// shows up as a mismatch. Other exception types pass through and fail the test.
std::string ErrorText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

class ProcessLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each percent sign becomes a random hexadecimal digit, which keeps tests running at the
        // same time out of each other's folders.
        dir_ = fs::temp_directory_path() / fs::unique_path("launcher-test-%%%%%%%%");
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(ProcessLauncherTest, ReturnsRawWaitStatusAndRaisesWhenAsked) {
    ProcessLauncher launcher(dir_.string());
    EXPECT_EQ(launcher.Launch("true", false), 0);
    // A raw wait status carries the exit code in its second byte: exit code 1 reads as 1 * 256 =
    // 256, and exit code 3 below as 768.
    EXPECT_EQ(launcher.Launch("false", false), 256);
    EXPECT_EQ(launcher.Launch(Args{"sh", "-c", "exit 3"}, false), 3 * 256);
    EXPECT_EQ(ErrorText([&] { launcher.Launch("false", true); }),
              "Command 'false' finished with error code 256");
    // A program that cannot be started is reported differently from one that ran and failed.
    EXPECT_EQ(ErrorText([&] { launcher.Launch("no-such-program-for-quarro", true); }),
              "Could not open pipe for command 'no-such-program-for-quarro'.");
    EXPECT_EQ(ErrorText([&] { launcher.Launch("", true); }), "Could not open pipe for command ''.");
}

TEST_F(ProcessLauncherTest, CapturesOutputByteForByte) {
    ProcessLauncher launcher(dir_.string());
    // The doubled backslashes leave the escapes to printf itself, so the zero byte first appears
    // in the child's output and not in an argument, where it would end the text.
    launcher.Launch(Args{"printf", "a\\000b\\n"}, true);
    // The length is given because a string built from the bare literal would stop at the zero
    // byte.
    EXPECT_EQ(launcher.output, std::string("a\0b\n", 4));

    const std::string longLine(5000, 'x');  // longer than the read buffer
    launcher.Launch(Args{"printf", "%s", longLine}, true);
    EXPECT_EQ(launcher.output, longLine);
}

TEST_F(ProcessLauncherTest, OutputLimitIsInclusive) {
    ProcessLauncher launcher(dir_.string());
    launcher.maxOutputSize = 10;
    // Ten bytes need at least three reads of four, so the limit has to hold for the total and not
    // for a single read.
    launcher.readBufferSize = 4;
    launcher.Launch(Args{"printf", "0123456789"}, true);
    EXPECT_EQ(launcher.output, "0123456789");
    EXPECT_EQ(ErrorText([&] { launcher.Launch("printf 0123456789A", true); }),
              "Output read from command 'printf 0123456789A' is longer than allowed buffer.");
}

TEST_F(ProcessLauncherTest, SubstitutedValuesStayOneArgumentWithoutShell) {
    ProcessLauncher launcher(dir_.string());
    const std::string hostile = "x; touch pwned $(touch pwned2) `touch pwned3`";
    // The template is split into arguments before values are put in, so the spaces in the value do
    // not split it.
    const Args args = ProcessLauncher::BuildArguments("printf [%s] {reference}", {{"{reference}", hostile}});
    ASSERT_EQ(args, (Args{"printf", "[%s]", hostile}));
    launcher.Launch(args, true);
    EXPECT_EQ(launcher.output, "[" + hostile + "]");
    // The child runs in dir_, so a shell expanding the value would have created these files here.
    EXPECT_FALSE(fs::exists(dir_ / "pwned") || fs::exists(dir_ / "pwned2") || fs::exists(dir_ / "pwned3"));
    // A tab separates like a space, inserted text is not searched again although it contains
    // {exe}, and an unknown placeholder stays as it is.
    EXPECT_EQ(ProcessLauncher::BuildArguments("{exe}\t-a {exe}{exe} {none}", {{"{exe}", "{exe}1"}}),
              (Args{"{exe}1", "-a", "{exe}1{exe}1", "{none}"}));
}

TEST_F(ProcessLauncherTest, RunsInItsDirectoryWithoutChangingTheProcess) {
    const fs::path before = fs::current_path();
    // SetUp makes only dir_, so these two levels do not exist before the launcher is given them.
    ProcessLauncher launcher((dir_ / "sub" / "dir").string());
    std::atomic<bool> running{true};
    std::atomic<bool> changed{false};
    std::thread watcher([&] {
        while (running) {
            if (fs::current_path() != before) {
                changed = true;
            }
        }
    });
    // The sleep keeps the child alive long enough for the watcher to poll the directory many times
    // during the launch.
    launcher.Launch(Args{"sh", "-c", "pwd; sleep 0.2"}, true);
    // Must come before the join, or the watcher would loop for ever.
    running = false;
    watcher.join();
    EXPECT_FALSE(changed);
    EXPECT_EQ(fs::current_path(), before);
    // The temporary folder may be reached through a symbolic link, and pwd can print the resolved
    // path.
    EXPECT_EQ(launcher.output, fs::canonical(dir_ / "sub" / "dir").string() + "\n");

    EXPECT_ANY_THROW(launcher.Launch("false", true));
    EXPECT_EQ(fs::current_path(), before);
}

TEST_F(ProcessLauncherTest, FilesInTheDirectory) {
    ProcessLauncher launcher(dir_.string());
    const std::string name = launcher.NewFilename(".fasta");
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{4}(-[0-9a-f]{4}){3}\\.fasta"))) << name;
    // Only a name is made up; no file is created for it.
    EXPECT_FALSE(fs::exists(dir_ / name));

    const std::string path = launcher.WriteFile("in/" + name, ">r\nACGT\n");
    EXPECT_EQ(path, (dir_ / "in" / name).string());
    EXPECT_EQ(launcher.ReadFile("in/" + name), (Args{">r", "ACGT"}));
    launcher.Launch(Args{"cat", "in/" + name}, true);  // relative to the directory
    EXPECT_EQ(launcher.output, ">r\nACGT\n");
    launcher.DeleteFile("in/" + name);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_NO_THROW(launcher.DeleteFile("never-there"));
    EXPECT_TRUE(launcher.ReadFile("never-there").empty());
    // The earlier WriteFile made "in" a folder, so it cannot be opened as a file.
    EXPECT_ANY_THROW(launcher.WriteFile("in", "a folder is in the way"));
}

TEST_F(ProcessLauncherTest, TemporaryDirectoryIsPrivateAndRemoved) {
    // Declared outside the block so that the path can still be checked after the launcher is
    // destroyed.
    fs::path temp;
    {
        ProcessLauncher launcher("");
        temp = launcher.workingDirectory;
        EXPECT_TRUE(launcher.isTemporary);
        EXPECT_EQ(temp.parent_path(), fs::temp_directory_path());
        EXPECT_TRUE(std::regex_match(temp.filename().string(), std::regex("[0-9a-f]{4}(-[0-9a-f]{4}){3}")));
        struct stat info {};
        ASSERT_EQ(::stat(temp.c_str(), &info), 0);
        // The mask drops the file type bits and leaves the permissions: access for the owner
        // alone.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // Puts a file in a subfolder, so the removal has to be recursive.
        launcher.WriteFile("a/b.txt", "x");
    }
    EXPECT_FALSE(fs::exists(temp));
    {
        // A directory named by the caller outlives the launcher, unlike the temporary one above.
        ProcessLauncher launcher(dir_.string());
        launcher.WriteFile("kept.txt", "x");
    }
    EXPECT_TRUE(fs::exists(dir_ / "kept.txt"));
}

}  // namespace

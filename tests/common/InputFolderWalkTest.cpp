// The walk of an input folder: which files it finds, how it follows linked
// folders without walking one twice, and what an entry that cannot be
// examined costs.

#include "common/InputFolderWalk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "common/CapturedLog.h"

namespace {

namespace fs = boost::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets a tree of its own under a random name in the temporary folder. The walked folder
// `in` sits one level below `root`, so a test can put files beside the walked folder and still
// have them removed with it.
class InputFolderWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An ofstream does not make folders, so the parent is made first; the first name thereby
        // makes `in` itself.
        for (const char* name : {"a.fast5", "b.txt", "sub/c.fast5", "sub/deeper/d.fast5"}) {
            const fs::path path = in / name;
            fs::create_directories(path.parent_path());
            std::ofstream(path.string()) << "x";
        }
    }
    void TearDown() override {
        // With an error code the removal reports a failure instead of throwing, so a tree that
        // resists removal does not fail the test.
        boost::system::error_code ec;
        fs::remove_all(root, ec);
    }

    // The paths found below `in`, relative to it.
    std::vector<std::string> Walk(bool recursive) {
        std::vector<std::string> found;
        // The first callback chooses by extension, the second receives what was chosen. The paths
        // are made relative by their text alone, so a file reached through a link keeps the link's
        // name, such as "out/e.fast5".
        Common::WalkInputFolder(
            in, recursive, [](const fs::path& path) { return path.extension() == ".fast5"; },
            [&](const fs::path& path) { found.push_back(path.lexically_relative(in).string()); });
        return found;
    }

    // `root` has to stay declared before `in`, which is built from it: members are initialised in
    // order of declaration.
    const fs::path root = fs::temp_directory_path() / fs::unique_path("walk-test-%%%%-%%%%-%%%%");
    const fs::path in = root / "in";
};

TEST_F(InputFolderWalkTest, TakesTheWantedRegularFilesOfTheFolderOrTheTree) {
    EXPECT_THAT(Walk(false), ::testing::ElementsAre("a.fast5"));
    // The order in which a file system lists its entries is not specified, so the tree is compared
    // without order.
    EXPECT_THAT(Walk(true), ::testing::UnorderedElementsAre("a.fast5", "sub/c.fast5", "sub/deeper/d.fast5"));
}

TEST_F(InputFolderWalkTest, LinkedFoldersAreWalkedOnceAndCyclesEnd) {
    fs::create_directory_symlink(in, in / "sub" / "up");  // a cycle
    fs::create_directories(root / "outside");
    std::ofstream((root / "outside" / "e.fast5").string()) << "x";
    // Two links lead to the same folder outside the tree. Which is met first is left open, so the
    // last check adds both counts and asks for a sum of 1.
    fs::create_directory_symlink(root / "outside", in / "out");
    fs::create_directory_symlink(root / "outside", in / "sub" / "out_again");

    const std::vector<std::string> found = Walk(true);
    const std::set<std::string> unique(found.begin(), found.end());
    EXPECT_EQ(unique.size(), found.size()) << "a file was found twice";
    // Three files of the fixture and e.fast5 once.
    EXPECT_EQ(found.size(), 4u);
    EXPECT_EQ(unique.count("out/e.fast5") + unique.count("sub/out_again/e.fast5"), 1u);
}

TEST_F(InputFolderWalkTest, AnEntryThatCannotBeExaminedCostsItselfWithAWarning) {
    // Each link points to the other, so neither name can be resolved. The same pair is made below
    // with names the filter refuses.
    fs::create_symlink(in / "loop2.fast5", in / "loop1.fast5");
    fs::create_symlink(in / "loop1.fast5", in / "loop2.fast5");
    fs::create_symlink(in / "x.txt", in / "loop.txt");
    fs::create_symlink(in / "loop.txt", in / "x.txt");
    fs::create_symlink(in / "missing.fast5", in / "dangling.fast5");
    for (const bool recursive : {false, true}) {
        // Made anew before each walk, so that the flat and the recursive pass are each checked for
        // their own warnings.
        quarro_test::CapturedLog log;
        std::vector<std::string> found;
        EXPECT_NO_THROW(found = Walk(recursive));
        EXPECT_THAT(found, ::testing::Contains("a.fast5"));
        EXPECT_THAT(found, Not(::testing::Contains("loop1.fast5")));
        EXPECT_THAT(found, Not(::testing::Contains("dangling.fast5")));
        const std::string text = log.Text();
        EXPECT_THAT(text, HasSubstr("warning: Skipping input file " + (in / "loop1.fast5").string() + ": "));
        EXPECT_THAT(text, HasSubstr("Skipping input file " + (in / "loop2.fast5").string()));
        // Only names the program takes are worth a warning.
        EXPECT_THAT(text, Not(HasSubstr("loop.txt")));
        // A dangling link has a wanted extension too, but it leads to no file and is passed over
        // without a warning, unlike a loop.
        EXPECT_THAT(text, Not(HasSubstr("dangling")));
    }
}

TEST_F(InputFolderWalkTest, ExcludedFoldersAreNotEntered) {
    fs::create_directory_symlink(in / "sub", in / "sub_link");
    std::vector<std::string> found;
    // The excluded folder is given by its canonical path, which is the same whether it is reached
    // as sub/deeper or sub_link/deeper. The expected result also has c.fast5 under sub, so the
    // real folder must win over the link to it.
    const Common::InputFolderSkips skips = Common::WalkInputFolder(
        in, true, [](const fs::path& path) { return path.extension() == ".fast5"; },
        [&](const fs::path& path) { found.push_back(path.lexically_relative(in).string()); },
        {fs::canonical(in / "sub" / "deeper").string()});
    // Not under its own name, nor through a link to the folder above it.
    EXPECT_THAT(found, ::testing::UnorderedElementsAre("a.fast5", "sub/c.fast5"));
    // Leaving out an excluded folder is not a failure and does not count as a skip.
    EXPECT_EQ(skips.folders, 0u);
}

// Names deeper than a path may be: the folder that cannot be named is
// skipped with a warning and counted, and the walk goes on.
TEST_F(InputFolderWalkTest, AFolderThatCannotBeReachedIsSkippedAndCounted) {
    int fd = open(in.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string name(250, 'd');
    // Going down by descriptor keeps each call to one short name. Twenty levels of 251 bytes,
    // separator included, make 5020, beyond Linux's limit of 4096 for a path. A failed step leaves
    // fd at -1, which ends the loop and trips the assertion after it.
    for (int i = 0; i < 20 && fd >= 0; ++i) {
        mkdirat(fd, name.c_str(), 0755);
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    close(openat(fd, "lost.fast5", O_WRONLY | O_CREAT, 0644));
    close(fd);
    quarro_test::CapturedLog log;
    std::vector<std::string> found;
    const Common::InputFolderSkips skips = Common::WalkInputFolder(
        in, true, [](const fs::path& path) { return path.extension() == ".fast5"; },
        [&](const fs::path& path) { found.push_back(path.filename().string()); });
    EXPECT_THAT(found, ::testing::UnorderedElementsAre("a.fast5", "c.fast5", "d.fast5"));
    // One, though folders lie below it as well: the walk cannot enter the first one it fails to
    // name, so it does not meet the deeper ones.
    EXPECT_EQ(skips.folders, 1u);
    EXPECT_EQ(skips.files, 0u);
    EXPECT_THAT(log.Text(), HasSubstr("warning: Skipping input folder " + (in / name).string()));
    EXPECT_THAT(log.Text(), HasSubstr("File name too long"));
    // The test's own clean-up cannot name it either.
    EXPECT_EQ(std::system(("rm -rf '" + (in / name).string() + "'").c_str()), 0);
}

// A sub-folder without access costs its files alone. Root passes every
// permission, so there the walk runs in a child process as nobody.
TEST_F(InputFolderWalkTest, AFolderWithoutAccessIsSkippedAndCounted) {
    fs::permissions(in / "sub", fs::perms::no_perms);
    const pid_t child = fork();
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        // The group has to change first, since a process that has given up root may no longer set
        // it. Exit code 2 tells the parent that the change was refused.
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            _exit(2);
        }
        std::vector<std::string> found;
        const Common::InputFolderSkips skips = Common::WalkInputFolder(
            in, true, [](const fs::path& path) { return path.extension() == ".fast5"; },
            [&](const fs::path& path) { found.push_back(path.filename().string()); });
        // _exit ends the child at once, without the fixture's TearDown or the test runner's own
        // exit work, which belong to the parent.
        _exit(found == std::vector<std::string>{"a.fast5"} && skips.folders == 1 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Access is given back before the checks, since a failed assertion or a skip leaves the test
    // here and TearDown could not empty the folder otherwise.
    fs::permissions(in / "sub", fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << "cannot run the walk without root's permissions";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the walk did not skip and count the folder alone";
}

TEST_F(InputFolderWalkTest, AFolderThatCannotBeOpenedThrows) {
    // The starting folder differs from one below it: failing to open it is an error for the
    // caller, not a counted skip.
    EXPECT_THROW(Common::WalkInputFolder(
                     root / "nowhere", false, [](const fs::path&) { return true; }, [](const fs::path&) {}),
                 fs::filesystem_error);
}

}  // namespace

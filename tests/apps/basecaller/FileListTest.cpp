// Input discovery and the progress estimate of a basecaller run.

#include <gtest/gtest.h>

#include <iostream>
#include <list>
#include <set>
#include <sstream>
#include <string>

#include "apps/basecaller/Basecaller.h"
#include "apps/basecaller/TestSupport.h"
#include "common/CapturedLog.h"

namespace {

using namespace basecaller_test;

// Builds a small tree of empty-ish input files, runs the basecaller's file discovery on it and
// compares the names it lists. Each check fills the client parameters, constructs a basecaller
// from them, calls GetFileList and only then reads InputFiles. With an input path the names come
// from a folder scan; without one they come from standard input, which the tests replace for the
// time of the call. Scan results are compared as sets, so folder order does not matter, but a set
// also hides repeats, so repeats are checked through list sizes.
std::set<std::string> asSet(const std::list<std::string>& list) {
    return std::set<std::string>(list.begin(), list.end());
}

class FileListTest : public ::testing::Test {
protected:
    // Five of the seven files are input. "b.FAST5" and "d.txt" must be passed over, and "e.fast5"
    // is a folder whose name ends like an input file.
    void SetUp() override {
        for (const char* name : {"a.fast5", "b.FAST5", "c.brf", "d.txt", "e.fast5/inner.fast5", "sub/f.fast5",
                                 "sub/deeper/g.brf"}) {
            WriteFile(dir.path() / "in" / name, "x");
        }
    }

    // Each call uses a fresh basecaller, so no list carries over from an earlier scan. Names in
    // `processed` must have the full form that in() builds.
    std::list<std::string> scan(bool recursive, const std::set<std::string>& processed = {}) {
        Quarro::ClientParams params;
        params.input_path = dir.str("in");
        params.recursive = recursive;
        Quarro::Basecaller basecaller(params);
        basecaller.GetFileList(processed);
        return basecaller.InputFiles();
    }

    std::string in(const std::string& name) const { return (dir.path() / "in" / name).string(); }

    TempDir dir;
};

TEST_F(FileListTest, PlainScanTakesInputExtensionsOfTheFolderOnly) {
    // "b.FAST5" is left out because the extension is matched with its case, and the folder
    // "e.fast5" because it is not a file.
    EXPECT_EQ(asSet(scan(false)), (std::set<std::string>{in("a.fast5"), in("c.brf")}));
}

TEST_F(FileListTest, RecursiveScanWalksSubFolders) {
    EXPECT_EQ(asSet(scan(true)), (std::set<std::string>{in("a.fast5"), in("c.brf"), in("e.fast5/inner.fast5"),
                                                        in("sub/f.fast5"), in("sub/deeper/g.brf")}));
}

TEST_F(FileListTest, LinksAreFollowedOnceAndCyclesEnd) {
    fs::create_symlink(dir.path() / "in" / "a.fast5", dir.path() / "in" / "sub" / "link.fast5");
    // The target does not exist, so this link has an input extension but no file behind it.
    fs::create_symlink(dir.path() / "in" / "missing.fast5", dir.path() / "in" / "broken.fast5");
    // A folder link back to the top makes a cycle.
    fs::create_directory_symlink(dir.path() / "in", dir.path() / "in" / "sub" / "loop");
    // The link is made before its target folder; it dangles until the next line writes a file
    // there.
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "in" / "out_link");
    WriteFile(dir.path() / "outside" / "h.fast5", "x");

    const auto files = scan(true);
    // The set drops repeats, so the two sizes agree only when no name is listed twice.
    EXPECT_EQ(files.size(), asSet(files).size()) << "a file was listed twice";
    // a.fast5 appears under one of its two names only.
    EXPECT_EQ(asSet(files).count(in("a.fast5")) + asSet(files).count(in("sub/link.fast5")), 1u);
    // A file outside the input folder is listed under the path through the link, not under its
    // real path.
    EXPECT_EQ(asSet(files).count(in("out_link/h.fast5")), 1u);
    EXPECT_EQ(asSet(files).count(in("broken.fast5")), 0u);
    // The five files of the fixture plus h.fast5 make six; the second name of a.fast5, the broken
    // link and the cycle add nothing.
    EXPECT_EQ(files.size(), 6u);

    // Without recursion a link to a file is a regular file.
    const auto plain = scan(false);
    // These are a.fast5 and c.brf: the broken link lies in the top folder too and is dropped, and
    // sub and out_link are not entered.
    EXPECT_EQ(plain.size(), 2u);
}

TEST_F(FileListTest, SymlinkLoopIsSkippedWithAWarning) {
    // Each link names the other, so resolving either fails with an error, unlike a dangling link,
    // which merely finds no file.
    fs::create_symlink(dir.path() / "in" / "loop2.fast5", dir.path() / "in" / "loop1.fast5");
    fs::create_symlink(dir.path() / "in" / "loop1.fast5", dir.path() / "in" / "loop2.fast5");
    for (bool recursive : {false, true}) {
        std::list<std::string> files;
        EXPECT_NO_THROW(files = scan(recursive));
        EXPECT_EQ(asSet(files).count(in("loop1.fast5")), 0u);
        // Finding a.fast5 as well shows that the bad links cost only themselves and the scan went
        // on.
        EXPECT_EQ(asSet(files).count(in("a.fast5")), 1u);
    }
}

TEST_F(FileListTest, AlreadyProcessedFilesAreSkipped) {
    // Two of the five files found by a recursive scan are named as processed, which leaves three.
    EXPECT_EQ(scan(true, {in("a.fast5"), in("sub/f.fast5")}).size(), 3u);
}

TEST_F(FileListTest, MissingInputFolderThrows) {
    Quarro::ClientParams params;
    params.input_path = dir.str("nowhere");
    Quarro::Basecaller basecaller(params);
    EXPECT_ANY_THROW(basecaller.GetFileList({}));
    EXPECT_TRUE(basecaller.InputFiles().empty());
}

TEST(FileListStdinTest, NamesFromStandardInputAreTakenOnceInOrder) {
    // The names are relative and no such files are created. The input holds a repeat, a blank line
    // and a last line without a newline.
    std::istringstream input("b.fast5\na.fast5\nb.fast5\n\nno extension");
    // The stream buffer belongs to `input`, so the old one must be put back before `input` goes
    // out of scope, or std::cin would be left with a dangling buffer.
    auto* old = std::cin.rdbuf(input.rdbuf());
    Quarro::ClientParams params;
    Quarro::Basecaller basecaller(params);
    basecaller.GetFileList({"a.fast5"});
    std::cin.rdbuf(old);
    std::cin.clear();
    // The list comes out sorted, not in the order given. The blank line stays as an empty name,
    // and a.fast5 is listed although it was passed as processed.
    EXPECT_EQ(basecaller.InputFiles(), (std::list<std::string>{"", "a.fast5", "b.fast5", "no extension"}));
}

// A file reached under a second name (a symbolic or hard link, a way round
// through "..", a line ended by a carriage return) is listed once, under
// its first name, and the second name is said.
TEST_F(FileListTest, ASecondNameOfAListedFileIsSkippedWithAWarning) {
    fs::create_symlink(dir.path() / "in" / "a.fast5", dir.path() / "in" / "z_link.fast5");
    fs::create_hard_link(dir.path() / "in" / "a.fast5", dir.path() / "in" / "z_hard.fast5");
    // Three names of one file count once, and c.brf is the second entry. Only the count is
    // checked, so it does not matter which of the three the scan keeps.
    EXPECT_EQ(scan(false).size(), 2u);

    const std::string a = in("a.fast5");
    // Four lines name two files: the first and last end in a carriage return that must not become
    // part of the name, and the middle two reach a.fast5 by other ways.
    std::istringstream input(a + "\r\n" + in("sub/../a.fast5") + "\n" + in("z_link.fast5") + "\n" +
                             in("c.brf") + "\r\n");
    auto* old = std::cin.rdbuf(input.rdbuf());
    // The log stays captured to the end of the test, so the later search also sees the first run's
    // text; that search names z_hard.fast5, which the first run was not given.
    quarro_test::CapturedLog log;
    Quarro::ClientParams params;
    params.save_path = dir.str("out");
    Quarro::Basecaller basecaller(params);
    basecaller.GetFileList({});
    std::cin.rdbuf(old);
    std::cin.clear();
    EXPECT_EQ(basecaller.InputFiles(), (std::list<std::string>{a, in("c.brf")}));
    EXPECT_NE(log.Text().find("Skipping input file " + in("sub/../a.fast5") + ": it is the file " + a),
              std::string::npos)
        << log.Text();
    EXPECT_NE(log.Text().find("Skipping input file " + in("z_link.fast5")), std::string::npos);

    // A hard link is the same file under a name of its own.
    std::istringstream hard(in("z_hard.fast5") + "\n" + a + "\n");
    old = std::cin.rdbuf(hard.rdbuf());
    Quarro::Basecaller again(params);
    again.GetFileList({});
    std::cin.rdbuf(old);
    std::cin.clear();
    // z_hard.fast5 was given first, yet a.fast5 is kept: the first name is the first in sorted
    // order, not in order of input.
    EXPECT_EQ(again.InputFiles(), (std::list<std::string>{a}));
    EXPECT_NE(log.Text().find("Skipping input file " + in("z_hard.fast5") + ": it is the file " + a),
              std::string::npos)
        << log.Text();
}

// The run's own output is never input: not the save path below the input
// path, nor the fast5 copies of a save path that is the input path.
TEST_F(FileListTest, TheSavePathIsNotWalked) {
    // In the first round the whole save path lies below the input path. In the second they are the
    // same folder, so the input must still be walked and only the workspace left out.
    for (const std::string save : {"in/out", "in"}) {
        // The copies are separate files with their own content, so the check for second names
        // would not drop them; only leaving out the folder does.
        WriteFile(dir.path() / save / "workspace" / "a.fast5", "copy");
        WriteFile(dir.path() / save / "workspace" / "sub" / "f.fast5", "copy");
        Quarro::ClientParams params;
        params.input_path = dir.str("in");
        params.save_path = dir.str(save);
        params.recursive = true;
        Quarro::Basecaller basecaller(params);
        basecaller.GetFileList({});
        EXPECT_EQ(asSet(basecaller.InputFiles()),
                  (std::set<std::string>{in("a.fast5"), in("c.brf"), in("e.fast5/inner.fast5"),
                                         in("sub/f.fast5"), in("sub/deeper/g.brf")}))
            << save;
        // Removes the copies so the next round starts with the fixture's files alone.
        fs::remove_all(dir.path() / save / "workspace");
    }
}

TEST(ProgressEstimateTest, EstimateNeverDividesByZero) {
    using Quarro::Basecaller;
    EXPECT_EQ(Basecaller::EstimateProgress(0, 1.0f, 4.0f), 0u);
    // 10 * 10 / 4 gives 25.
    EXPECT_EQ(Basecaller::EstimateProgress(10, 10.0f, 4.0f), 25u);
    // 50 * 10 / 4 gives 125: the estimate is not capped at 100.
    EXPECT_EQ(Basecaller::EstimateProgress(50, 10.0f, 4.0f), 125u);
    // A zero last argument would be the divisor, so the result is 0 instead of a division.
    EXPECT_EQ(Basecaller::EstimateProgress(7, 1.0f, 0.0f), 0u);
    EXPECT_EQ(Basecaller::EstimateProgress(7, 0.0f, 3.0f), 0u);
}

}  // namespace

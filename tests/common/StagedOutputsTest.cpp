// Outputs that replace an earlier run's files only when committed: the
// temporary names, the renaming and what is left after a failure.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

#include "TempFolder.h"
#include "common/StagedOutputs.h"

namespace {

using Common::StagedOutputs;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty text, so comparing with non-empty content also
// proves that the file exists.
std::string Read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(StagedOutputs, CommittedFilesReplaceTheEarlierOnesAndUncommittedOnesGo) {
    EXPECT_EQ(StagedOutputs::TemporaryPath("out/sequencing_summary.txt"),
              "out/.sequencing_summary.txt.partial");
    // The same steps run once without a commit, where the destructor must discard the new files,
    // and once with it.
    for (const bool commit : {false, true}) {
        quarro_test::TempFolder dir;
        // Only a.txt has an earlier version, so the test covers both replacing a file and creating
        // a new one.
        std::ofstream(dir.File("a.txt")) << "earlier a";
        {
            // The inner block ends the life of staging before the final checks, which therefore
            // also see what its destructor did.
            StagedOutputs staging;
            for (const char* name : {"a.txt", "b.txt"}) {
                const std::string temporary = staging.Stage(dir.File(name));
                EXPECT_EQ(temporary, StagedOutputs::TemporaryPath(dir.File(name)));
                // The stream closes at the end of this statement, so the text is complete before
                // any rename.
                std::ofstream(temporary) << "new " << name;
            }
            // Until the commit, readers of the final names still see the state of the earlier run.
            EXPECT_EQ(Read(dir.File("a.txt")), "earlier a");
            EXPECT_FALSE(fs::exists(dir.File("b.txt")));
            if (commit) {
                staging.Commit();
            }
        }
        EXPECT_EQ(Read(dir.File("a.txt")), commit ? "new a.txt" : "earlier a");
        EXPECT_EQ(fs::exists(dir.File("b.txt")), commit);
        // No temporary file remains either way: the commit renames it, and without one the
        // destructor removes it.
        EXPECT_FALSE(fs::exists(StagedOutputs::TemporaryPath(dir.File("a.txt"))));
        EXPECT_FALSE(fs::exists(StagedOutputs::TemporaryPath(dir.File("b.txt"))));
    }
}

TEST(StagedOutputs, AFailedRenameIsAnErrorAndLeavesTheRestAsItWas) {
    quarro_test::TempFolder dir;
    fs::create_directories(dir.Path() / "b.txt" / "inside");  // a folder holding something: no rename onto it
    std::ofstream(dir.File("c.txt")) << "earlier c";
    {
        StagedOutputs staging;
        // The order matters: a.txt is renamed first, b.txt fails on the folder, and c.txt is left
        // unrenamed behind it.
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            std::ofstream(staging.Stage(dir.File(name))) << "new " << name;
        }
        try {
            staging.Commit();
            // Reached only if Commit returns normally, which must count as a failure here.
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("b.txt"), std::string::npos) << e.what();
        }
    }
    // A rename that was done before the failure stays in place; the commit is not all or nothing.
    EXPECT_EQ(Read(dir.File("a.txt")), "new a.txt");
    EXPECT_TRUE(fs::is_directory(dir.Path() / "b.txt"));
    EXPECT_EQ(Read(dir.File("c.txt")), "earlier c");
    // Just a.txt, b.txt and c.txt remain. The iterator also lists hidden names, so a leftover
    // temporary file would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 3);
}

// A killed run never reaches the destructor: its temporary files are left
// for the next run to remove, and only they go.
TEST(StagedOutputs, LeftoversOfAKilledRunAreRemovedAndNothingElse) {
    quarro_test::TempFolder dir;
    const fs::path target = dir.Path() / "elsewhere.txt";
    std::ofstream(target) << "kept";
    for (const char* name : {".sequencing_summary.txt.partial", ".fastq_runid_r_0_0.fastq.partial"}) {
        std::ofstream(dir.File(name)) << "half";
    }
    // The link itself has the name of a leftover and goes, but the file it points to must survive.
    fs::create_symlink(target, dir.Path() / ".link.partial");
    // kept: not hidden, hidden without the suffix, the bare suffix, a
    // folder, a leftover one folder down
    for (const char* name : {"notes.partial", ".notes", ".partial", "sequencing_summary.txt"}) {
        std::ofstream(dir.File(name)) << "kept";
    }
    fs::create_directories(dir.Path() / ".folder.partial");
    fs::create_directories(dir.Path() / "pass");
    std::ofstream(dir.Path() / "pass" / ".x.fastq.partial") << "half";

    // Two half-written files and the link make three; the folder with a matching name is not
    // counted.
    EXPECT_EQ(StagedOutputs::RemoveLeftovers(dir.Path().string()), 3u);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"elsewhere.txt", "notes.partial", ".notes", ".partial",
                                           "sequencing_summary.txt", ".folder.partial", "pass"}));
    EXPECT_EQ(Read(target), "kept");
    EXPECT_TRUE(fs::exists(dir.Path() / "pass" / ".x.fastq.partial"));
    // A folder that does not exist is no error and gives zero.
    EXPECT_EQ(StagedOutputs::RemoveLeftovers(dir.File("missing")), 0u);
}

}  // namespace

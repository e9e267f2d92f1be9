// The SAM text the in-process front end writes is valid SAM as samtools
// reads it: simulated reads of every kind (mapped on either strand,
// supplementary and secondary hits, unmapped, empty), under the header.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "AlignmentTestSupport.h"
#include "TempFolder.h"
#include "alignment/Minimap2Caller.h"

namespace {

using namespace alignment_test;

bool HaveSamtools() { return std::system("samtools --version > /dev/null 2>&1") == 0; }

TEST(SamValidity, SamtoolsReadsEveryRecord) {
    if (!HaveSamtools()) {
        GTEST_SKIP() << "samtools is not installed (scripts/install-deps.sh installs it); "
                        "the SAM output is not checked";
    }
    quarro_test::TempFolder dir;
    ThirdPartyAlignment::Minimap2Caller caller(kReferences);
    const std::string header = caller.GetSamHeader() + "\n";
    std::string sam = header;
    std::size_t records = 0;
    auto add = [&](const std::string& text) {
        ASSERT_EQ(text.compare(0, header.size(), header), 0);
        const std::string body = text.substr(header.size());
        sam += body;
        records += Lines(body).size();
    };
    for (const auto& [name, seq] : FastaRecords(kReads)) {
        add(caller.Call(seq, name));
    }
    add(caller.Call("", "empty"));
    add(caller.MakeUnmappedResult("no_alignment").sam);
    const std::string file = dir.File("reads.sam");
    WriteText(file, sam);

    const std::string command =
        "samtools view -c " + file + " > " + dir.File("count.txt") + " 2> " + dir.File("errors.txt");
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadText(dir.File("errors.txt"));
    EXPECT_EQ(ReadText(dir.File("errors.txt")), "");
    EXPECT_EQ(std::stoul(ReadText(dir.File("count.txt"))), records);
    EXPECT_GT(records, FastaRecords(kReads).size());  // secondary and supplementary lines too
}

}  // namespace

// The C layer over libminimap2 against what the minimap2 command line
// writes for the same references and reads, and its handling of bad input.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include <gtest/gtest.h>
#include <minimap.h>

#include "AlignmentTestSupport.h"
#include "TempFolder.h"
#include "alignment/Minimap2Layer.h"

namespace {

using namespace alignment_test;

// Lets unique_ptr release an index at scope end, also when an ASSERT leaves a test early.
// unique_ptr does not call it for null, so a failed load is never unloaded.
struct IndexDeleter {
    void operator()(Minimap2Index* index) const { ovkmm_unload_index(index); }
};
using Index = std::unique_ptr<Minimap2Index, IndexDeleter>;

// The reply is a heap C string that the caller owns: it is copied first and then freed with
// std::free. A null reply is recorded as a failure and becomes "", since a std::string must not be
// built from null.
std::string Align(const Minimap2Index* index, const std::string& name, const std::string& seq,
                  std::int32_t threshold) {
    // The read only borrows the name and the bases, so both strings must outlive the call. The
    // length travels apart from the bases.
    const Minimap2Read read{
        static_cast<std::int32_t>(seq.size()), 0, name.c_str(), seq.c_str(), nullptr, nullptr};
    char* reply = ovkmm_align(index, threshold, read);
    EXPECT_NE(reply, nullptr);
    std::string text = reply == nullptr ? "" : reply;
    std::free(reply);
    return text;
}

// An index file as "minimap2 -d" writes it, through the library itself.
void DumpIndex(const std::string& fasta, const std::string& target) {
    mm_idxopt_t indexOptions;
    mm_mapopt_t mapOptions;
    mm_set_opt(nullptr, &indexOptions, &mapOptions);
    // The options must be filled by mm_set_opt first. The null third argument means that the
    // reader writes no index file itself; mm_idx_dump does it below.
    mm_idx_reader_t* reader = mm_idx_reader_open(fasta.c_str(), &indexOptions, nullptr);
    ASSERT_NE(reader, nullptr);
    mm_idx_t* index = mm_idx_reader_read(reader, 1);
    ASSERT_NE(index, nullptr);
    std::FILE* out = std::fopen(target.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    mm_idx_dump(out, index);
    // Closing flushes the buffered bytes; the test loads this file right after the helper returns.
    std::fclose(out);
    mm_idx_destroy(index);
    mm_idx_reader_close(reader);
}

TEST(Minimap2Layer, RecordsAreThoseOfTheCommandLine) {
    Index index(ovkmm_load_index(kReferences.c_str()));
    ASSERT_NE(index, nullptr);
    ASSERT_EQ(index->n_seq, 2u);
    EXPECT_STREQ(index->seq[0].name, "chr1");
    EXPECT_EQ(index->seq[0].length, 3000u);
    EXPECT_STREQ(index->seq[1].name, "chr2");
    EXPECT_EQ(index->seq[1].length, 1000u);
    const std::int32_t threshold = ovkmm_cache_idx_occ_thres(index.get());
    EXPECT_GT(threshold, 0);

    const auto expected = ExpectedRecords();
    const auto reads = FastaRecords(kReads);
    // The loop below goes by reads, so an expected record without a read would go unnoticed if the
    // counts were not compared.
    ASSERT_EQ(expected.size(), reads.size());
    for (const auto& [name, seq] : reads) {
        // The index's own threshold is the one the command line uses.
        EXPECT_EQ(Align(index.get(), name, seq, threshold), expected.at(name)) << name;
        // A threshold of 0 must give the same line as the index's own value; the other tests pass
        // 0 and rely on this.
        EXPECT_EQ(Align(index.get(), name, seq, 0), expected.at(name)) << name;
    }
}

TEST(Minimap2Layer, ManyThreadsOnOneIndexGiveTheSameLines) {
    Index index(ovkmm_load_index(kReferences.c_str()));
    ASSERT_NE(index, nullptr);
    const auto expected = ExpectedRecords();
    const auto reads = FastaRecords(kReads);
    // One counter per thread: each thread writes its own slot only, so no lock is needed as long
    // as the vector keeps its size.
    std::vector<int> mismatches(6, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (const auto& [name, seq] : reads) {
                    const Minimap2Read read{static_cast<std::int32_t>(seq.size()),
                                            0,
                                            name.c_str(),
                                            seq.c_str(),
                                            nullptr,
                                            nullptr};
                    char* reply = ovkmm_align(index.get(), 0, read);
                    // Null is tested first, as comparing a std::string with a null pointer is
                    // undefined.
                    if (reply == nullptr || expected.at(name) != reply) {
                        ++mismatches[t];
                    }
                    std::free(reply);
                }
            }
        });
    }
    // The counters may be read only after every thread has been joined.
    for (auto& thread : threads) {
        thread.join();
    }
    for (int count : mismatches) {
        EXPECT_EQ(count, 0);
    }
}

TEST(Minimap2Layer, EmptyReadsAndBadRecords) {
    Index index(ovkmm_load_index(kReferences.c_str()));
    ASSERT_NE(index, nullptr);
    // A length of 0 is a valid read and gives an unmapped line with flag 4, unlike the length of
    // -1 below.
    EXPECT_EQ(Align(index.get(), "r0", "", 0), "r0\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\trl:i:0\n");

    // Each of the three records breaks one field: no name, no bases despite a length of 4, or a
    // negative length.
    const Minimap2Read noName{4, 0, nullptr, "ACGT", nullptr, nullptr};
    const Minimap2Read noBases{4, 0, "r", nullptr, nullptr, nullptr};
    const Minimap2Read negative{-1, 0, "r", "", nullptr, nullptr};
    for (const Minimap2Read& read : {noName, noBases, negative}) {
        char* reply = ovkmm_align(index.get(), 0, read);
        // Failures come back as text starting with "ERROR:", not as null, and the caller frees
        // that text too.
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(std::strncmp(reply, "ERROR:", 6), 0) << reply;
        std::free(reply);
    }
    char* reply = ovkmm_align(nullptr, 0, noName);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::strncmp(reply, "ERROR:", 6), 0);
    std::free(reply);
}

TEST(Minimap2Layer, IndexFilesAndFilesThatAreNone) {
    quarro_test::TempFolder dir;
    const std::string mmi = dir.File("references.mmi");
    DumpIndex(kReferences, mmi);
    {
        Index index(ovkmm_load_index(mmi.c_str()));
        ASSERT_NE(index, nullptr);
        EXPECT_EQ(index->n_seq, 2u);
        const auto expected = ExpectedRecords();
        for (const auto& [name, seq] : FastaRecords(kReads)) {
            EXPECT_EQ(Align(index.get(), name, seq, 0), expected.at(name)) << name;
        }
    }

    // A damaged index file is refused, never read: cut anywhere, or extended
    // by a second part.
    const std::string whole = ReadText(mmi);
    // The cuts run from the first 4 bytes to a file that lacks just its last byte, so a short read
    // at the very end must be noticed as well.
    for (std::size_t size :
         {std::size_t{4}, std::size_t{20}, std::size_t{40}, whole.size() / 2, whole.size() - 1}) {
        WriteText(dir.File("cut.mmi"), whole.substr(0, size));
        EXPECT_EQ(ovkmm_load_index(dir.File("cut.mmi").c_str()), nullptr) << size;
    }
    WriteText(dir.File("two.mmi"), whole + whole);
    EXPECT_EQ(ovkmm_load_index(dir.File("two.mmi").c_str()), nullptr);
    std::string badBits = whole;
    // The file keeps its full length here, so only a check of the value itself can refuse it.
    badBits[12] = 60;  // bucket bits
    WriteText(dir.File("bits.mmi"), badBits);
    EXPECT_EQ(ovkmm_load_index(dir.File("bits.mmi").c_str()), nullptr);

    EXPECT_EQ(ovkmm_load_index(dir.File("missing.fasta").c_str()), nullptr);
    EXPECT_EQ(ovkmm_load_index(nullptr), nullptr);

    // A sequence file without records is an index of no references.
    WriteText(dir.File("empty.fasta"), "");
    Index empty(ovkmm_load_index(dir.File("empty.fasta").c_str()));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->n_seq, 0u);
    // The string returned by Align lives until the end of the full expression, so its c_str()
    // stays valid during strncmp.
    EXPECT_EQ(std::strncmp(Align(empty.get(), "r", "ACGT", 0).c_str(), "ERROR:", 6), 0);
}

TEST(Minimap2Layer, TestFunctionIsExportedByItsPlainName) {
    char* text = ovkmm_test();
    ASSERT_NE(text, nullptr);
    // The text has 12 characters; comparing 13 bytes includes the terminating zero.
    EXPECT_EQ(std::memcmp(text, "Hello World.", 13), 0);
    std::free(text);

    // A null name opens the running program itself, so dlsym finds the function only if the
    // program exports it unmangled.
    void* self = dlopen(nullptr, RTLD_NOW);
    ASSERT_NE(self, nullptr);
    using TestFunction = char* (*)();
    auto function = reinterpret_cast<TestFunction>(dlsym(self, "ovkmm_test"));
    ASSERT_NE(function, nullptr) << "ovkmm_test is not in the program's dynamic symbol table";
    char* viaLoader = function();
    EXPECT_STREQ(viaLoader, "Hello World.");
    std::free(viaLoader);
    dlclose(self);
}

}  // namespace

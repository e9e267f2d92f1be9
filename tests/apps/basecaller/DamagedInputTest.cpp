// Whole runs over damaged input files beside good ones (the fixtures of
// tools/fixtures/make_damaged_reads.py, built from the example reads): the
// run ends with 0, calls every good read exactly once, and every read a
// damaged file holds is called, named in a warning, or counted among the
// entries of a damaged index, or its file is named; the closing counts say
// how many of each.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/basecaller/RunOutputs.h"
#include "apps/basecaller/TestSupport.h"

namespace {

using namespace basecaller_test;

const fs::path kFixtures = fs::path(QUARRO_TEST_DATA_DIR) / "damaged";
const std::string kDataPath = std::string(QUARRO_SOURCE_DIR) + "/data";

struct Listed {
    std::vector<std::string> ids;
    std::string warning;
};

// cases.tsv: file (below the fixture folder, or "good"), read ids, warning.
std::map<std::string, Listed> Manifest() {
    std::map<std::string, Listed> cases;
    std::istringstream in(ReadFile(kFixtures / "cases.tsv"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        const auto fields = SplitTabs(line);
        Listed listed;
        std::stringstream ids(fields.at(1));
        for (std::string id; std::getline(ids, id, ',');) {
            listed.ids.push_back(id);
        }
        listed.warning = fields.size() > 2 ? fields[2] : "";
        cases[fields.at(0)] = listed;
    }
    return cases;
}

struct Counts {
    std::uint64_t files = 0;
    std::uint64_t reads = 0;
    std::uint64_t duplicates = 0;
};

// The closing line: "F input files and R reads could not be read, D second
// copies ... skipped and U reads could not be called".
Counts ClosingCounts(const std::string& err) {
    static const std::regex line(
        "(\\d+) input files? and (\\d+) reads? could not be read, (\\d+) second cop(?:y|ies) of");
    std::smatch found;
    Counts counts;
    if (std::regex_search(err, found, line)) {
        counts.files = std::stoull(found[1]);
        counts.reads = std::stoull(found[2]);
        counts.duplicates = std::stoull(found[3]);
    }
    return counts;
}

// Entries of damaged indexes the run counted for `file`.
std::uint64_t Unlisted(const std::string& err, const std::string& file) {
    const std::regex line("index of reads of input file \"[^\"]*" + file + "\" is damaged: (\\d+) of");
    std::smatch found;
    return std::regex_search(err, found, line) ? std::stoull(found[1]) : 0;
}

struct Case {
    std::vector<std::string> files;  // below the fixture folder
    Counts expected;
};

TEST(DamagedInputRunTest, EveryReadIsCalledOnceOrNamed) {
    const auto manifest = Manifest();
    const Listed& good = manifest.at("good");
    // The reads a damaged index hides are counted, not named: their number
    // comes from the run's own warning.
    const std::uint64_t hidden = 0;
    const std::vector<Case> cases = {
        {{"damaged/chunk_index.fast5"}, {0, 1, 0}},
        {{"damaged/group_index.fast5"}, {0, hidden, 0}},
        {{"damaged/group_name.fast5"}, {0, 1, 0}},
        {{"damaged/truncated.fast5"}, {1, 0, 0}},
        {{"damaged/duplicate.fast5"}, {0, 0, 1}},
        {{"damaged/rate_zero.fast5"}, {0, 1, 0}},
        {{"damaged/rate_negative.fast5"}, {0, 1, 0}},
        {{"damaged/rate_huge.fast5"}, {0, 1, 0}},
        {{"damaged/digitisation_zero.fast5"}, {0, 1, 0}},
        {{"damaged/range_nan.fast5"}, {0, 1, 0}},
        {{"damaged/offset_inf.fast5"}, {0, 1, 0}},
        {{"damaged/start_time_max.fast5"}, {0, 1, 0}},
        // Called over the samples it declares, with a warning.
        {{"damaged/short_duration.brf"}, {0, 0, 0}},
        {{"together/multi_header.fast5", "together/single_header.fast5", "together/single_cut.fast5"},
         {3, 0, 0}},
    };
    // Every case once more in one run: what one file does must not depend
    // on the others.
    Case all{{}, {}};
    for (const Case& c : cases) {
        all.files.insert(all.files.end(), c.files.begin(), c.files.end());
        all.expected.files += c.expected.files;
        all.expected.reads += c.expected.reads;
        all.expected.duplicates += c.expected.duplicates;
    }
    std::vector<Case> runs = cases;
    runs.push_back(all);

    for (const Case& c : runs) {
        SCOPED_TRACE(c.files.size() == 1 ? c.files.front() : std::to_string(c.files.size()) + " files");
        TempDir dir;
        const fs::path in = dir.path() / "in";
        fs::create_directories(in);
        for (fs::directory_iterator it(kFixtures / "good"), end; it != end; ++it) {
            fs::copy_file(it->path(), in / it->path().filename());
        }
        for (const std::string& file : c.files) {
            fs::copy_file(kFixtures / file, in / fs::path(file).filename());
        }
        const fs::path save = dir.path() / "out";
        const Result result =
            runProgram(dir, {"-i", in.string(), "-s", save.string(), "-c", kDataPath + "/dna_qro001_fast.cfg",
                             "--data_path", kDataPath, "--disable_pings", "--cpu_threads_per_caller", "2"});
        ASSERT_EQ(result.code, 0) << result.err;
        EXPECT_NE(result.out.find("Basecalling completed successfully."), std::string::npos) << result.out;
        const auto rows = readSummary(save);
        const auto fastq = readFastq(save);
        for (const std::string& id : good.ids) {
            EXPECT_EQ(rows.count(id), 1u) << id << "\n" << result.err;
            EXPECT_EQ(fastq.count(id), 1u) << id;
        }

        std::uint64_t unlisted = 0;
        for (const std::string& file : c.files) {
            const Listed& listed = manifest.at(file);
            const std::string name = fs::path(file).filename().string();
            EXPECT_NE(result.err.find(listed.warning), std::string::npos) << file << "\n" << result.err;
            // A file refused as a whole is named; otherwise each read is.
            const std::string quoted = "\"" + (in / name).string() + "\"";
            bool fileNamed = false;
            for (const std::string& refusal : {"open file " + quoted, "Skipping input file " + quoted,
                                               "input file " + quoted + " cannot be read"}) {
                fileNamed = fileNamed || result.err.find(refusal) != std::string::npos;
            }
            const std::uint64_t hiddenHere = Unlisted(result.err, name);
            unlisted += hiddenHere;
            std::uint64_t called = 0;
            std::uint64_t named = 0;
            for (const std::string& id : listed.ids) {
                const bool isCalled = rows.count(id) != 0 && name != "duplicate.fast5";
                const bool isNamed = result.err.find(id) != std::string::npos;
                called += isCalled ? 1 : 0;
                named += isNamed && !isCalled ? 1 : 0;
            }
            if (!fileNamed) {
                EXPECT_EQ(called + named + hiddenHere, listed.ids.size())
                    << file << ": " << called << " called, " << named << " named, " << hiddenHere
                    << " hidden\n"
                    << result.err;
            }
        }
        const Counts counts = ClosingCounts(result.err);
        EXPECT_EQ(counts.files, c.expected.files) << result.err;
        EXPECT_EQ(counts.reads, c.expected.reads + unlisted) << result.err;
        EXPECT_EQ(counts.duplicates, c.expected.duplicates) << result.err;
        if (c.files == std::vector<std::string>{"damaged/group_index.fast5"}) {
            // Some of the 50 reads are listed and called, the rest counted.
            EXPECT_GT(unlisted, 0u);
            EXPECT_LT(unlisted, 50u);
        }
    }
}

}  // namespace

namespace {

// With fast5 output too: the second copy of a read id is skipped (before,
// its fast5 copy failed the run), and a name from standard input that
// takes a way round ("in/../in/x.fast5") is mapped as the file it names;
// one that would lead the copy out of the workspace costs that file alone.
TEST(DamagedInputRunTest, Fast5OutputWithDuplicatesAndWindingNames) {
    const auto manifest = Manifest();
    TempDir dir;
    const fs::path in = dir.path() / "in";
    fs::create_directories(in / "sub");
    fs::copy_file(kFixtures / "good" / "multi.fast5", in / "multi.fast5");
    fs::copy_file(kFixtures / "good" / "single_a.fast5", in / "single_a.fast5");
    fs::copy_file(kFixtures / "damaged" / "duplicate.fast5", in / "sub" / "duplicate.fast5");
    fs::copy_file(kFixtures / "good" / "single_text_version.fast5", dir.path() / "beside.fast5");
    const fs::path save = dir.path() / "out";
    // Standard input names are relative to the folder the program runs in.
    const std::string names = (in / "sub" / ".." / "multi.fast5").string() + "\n" +
                              (in / "single_a.fast5").string() + "\n" +
                              (in / "sub" / "duplicate.fast5").string() + "\n" + "../../beside.fast5\n";
    const fs::path work = in / "sub";
    WriteFile(dir.path() / "names.txt", names);
    const std::string command = "cd " + Quote(work.string()) + " && " + Quote(kExe) + " -s " +
                                Quote(save.string()) + " -c " + Quote(kDataPath + "/dna_qro001_fast.cfg") +
                                " --data_path " + Quote(kDataPath) + " --disable_pings --fast5_out < " +
                                Quote(dir.str("names.txt")) + " > " + Quote(dir.str("stdout.txt")) + " 2> " +
                                Quote(dir.str("stderr.txt"));
    const int status = std::system(command.c_str());
    const std::string err = ReadFile(dir.path() / "stderr.txt");
    ASSERT_TRUE(WIFEXITED(status)) << err;
    ASSERT_EQ(WEXITSTATUS(status), 0) << err;
    EXPECT_NE(err.find("a read of this id was read from file"), std::string::npos) << err;
    EXPECT_NE(err.find("Skipping input file \"../../beside.fast5\": its fast5 output"), std::string::npos)
        << err;
    const auto rows = readSummary(save);
    const Listed& good = manifest.at("good");
    // The good reads of the two fast5 files, once each.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(rows.count(good.ids[i]), 1u) << good.ids[i];
    }
    EXPECT_EQ(rows.size(), 5u);
    EXPECT_TRUE(fs::exists(save / "workspace" / (in / "multi.fast5").relative_path())) << err;
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "beside.fast5"));
}

}  // namespace

// What becomes of the candidates of a paired-read run over the committed
// simulated pairs: true pairs are called; reads of different molecules come
// back uncalled, as does a read listed twice (never paired with itself), a
// pair that cannot be
// loaded is warned about, and the run ends with the counts. And a run that
// fails leaves the files of an earlier run in its save path as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "apps/basecaller_1d2/Support.h"

namespace {

using namespace pair_test;

const std::string kIndexHeader =
    "filename\tread_id\trun_id\tchannel\tstart_time\tduration\tsequence_length_template\n";

// Two reads on a channel of their own, close in time and of equal length as
// the index says: pair discovery takes them for a pair whatever they are.
void AddCandidate(std::ostringstream& index, const std::map<std::string, std::string>& files,
                  const std::string& channel, const std::string& first, const std::string& second) {
    index << files.at(first) << "\t" << first << "\trun\t" << channel << "\t10\t1\t300\n";
    index << (files.count(second) != 0 ? files.at(second) : files.at(first)) << "\t" << second << "\trun\t"
          << channel << "\t11.1\t1\t300\n";
}

struct CalledRun {
    TempFolder dir;
    fs::path run1 = dir.Path() / "run1";

    CalledRun() {
        const ProgramResult basecall = BasecallWithFast5(dir, kPairs, run1);
        EXPECT_EQ(basecall.code, 0) << basecall.err;
    }
    std::map<std::string, std::string> FileOfRead() const {
        std::map<std::string, std::string> files;
        for (const auto& row : ReadTable(run1 / "sequencing_summary.txt")) {
            files[row.at("read_id")] = row.at("filename");
        }
        return files;
    }
    ProgramResult Pairs(const std::string& index, const fs::path& save) const {
        return RunPairs(
            dir,
            {"-c", "dna_qro001_1d2.cfg", "--data_path", kDataPath, "-i", (run1 / "workspace").string(), "-f",
             index, "-s", save.string(), "--disable_pings", "--quiet"},
            save);
    }
};

TEST(Basecaller1D2Outcomes, NonPairsComeBackUncalledBesideTheCalledPairs) {
    CalledRun called;
    const auto files = called.FileOfRead();
    const auto truePairs = TruePairs(kPairs);
    ASSERT_GT(truePairs.size(), 8u);
    std::ostringstream index;
    index << kIndexHeader;
    std::set<std::pair<std::string, std::string>> nonPairs;
    for (std::size_t k = 0; k < truePairs.size(); ++k) {
        const auto& [first, second] = truePairs[k];
        AddCandidate(index, files, "p" + std::to_string(k), first, second);
        if (k >= 8) {
            continue;
        }
        const auto& other = truePairs[k + 1];
        // Another molecule's second read: a complement strand, but not this
        // molecule's; another molecule's first read, in the other direction;
        // the read itself.
        AddCandidate(index, files, "n" + std::to_string(k), first, other.second);
        AddCandidate(index, files, "r" + std::to_string(k), first, other.first);
        AddCandidate(index, files, "s" + std::to_string(k), first, first);
        nonPairs.insert({first, other.second});
        nonPairs.insert({first, other.first});
        nonPairs.insert({first, first});
    }
    // A read that its file does not hold, and a file that is not there.
    AddCandidate(index, files, "m", truePairs[0].first, "not-in-the-file");
    index << "gone.fast5\tg1\trun\tg\t10\t1\t300\ngone.fast5\tg2\trun\tg\t11.1\t1\t300\n";
    const std::string indexPath = called.dir.File("index.tsv");
    WriteFile(indexPath, index.str());

    const fs::path save = called.dir.Path() / "pairs";
    const ProgramResult r = called.Pairs(indexPath, save);
    ASSERT_EQ(r.code, 0) << r.err << r.log;

    const auto rows = ReadTable(save / "sequencing_summary.txt");
    std::set<std::pair<std::string, std::string>> seen;
    std::size_t calledPairs = 0;
    for (const auto& row : rows) {
        const std::pair<std::string, std::string> ids{row.at("read_id1"), row.at("read_id2")};
        seen.insert(ids);
        if (nonPairs.count(ids) != 0) {
            EXPECT_EQ(row.at("sequence_length"), "0") << ids.first << " " << ids.second;
            EXPECT_EQ(row.at("passes_filtering"), "FALSE");
        } else {
            EXPECT_NE(row.at("sequence_length"), "0") << ids.first << " " << ids.second;
            ++calledPairs;
        }
    }
    EXPECT_EQ(calledPairs, truePairs.size());
    for (const auto& nonPair : nonPairs) {
        EXPECT_EQ(seen.count(nonPair), 1u) << "no summary row for " << nonPair.first << " " << nonPair.second;
    }
    // The uncalled pairs have no fastq record; the called ones one each.
    EXPECT_EQ(ReadFastq(save, nullptr).size(), truePairs.size());

    const std::string found = std::to_string(truePairs.size() + nonPairs.size() + 1);
    EXPECT_NE(r.log.find("Read pairs: " + found + " found, " + std::to_string(truePairs.size()) +
                         " called, " + std::to_string(nonPairs.size()) +
                         " uncalled (strands do not align), 0 uncalled (call failed), 1 not loaded.\n"),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("is left uncalled: its strands do not align (label agreement "), std::string::npos);
    EXPECT_NE(r.log.find("[quarro/warning] Error loading read pair (" + truePairs[0].first +
                         ", not-in-the-file): "),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("[quarro/warning] Left out 2 reads of the index file whose fast5 file is not in the "
                         "input folder: 'gone.fast5' (2 reads)."),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("[quarro/warning] The index file lists read '" + truePairs[0].first +
                         "' more than once; a read is not paired with itself: that candidate comes back "
                         "uncalled."),
              std::string::npos);
    EXPECT_NE(r.log.find("Read pair ('" + truePairs[0].first + "', '" + truePairs[0].first +
                         "') is left uncalled: a read is not paired with itself."),
              std::string::npos);
}

TEST(Basecaller1D2Outcomes, AFailingRunLeavesAnEarlierRunsFilesByteForByte) {
    CalledRun called;
    const fs::path save = called.dir.Path() / "pairs";
    const ProgramResult first = called.Pairs((called.run1 / "sequencing_summary.txt").string(), save);
    ASSERT_EQ(first.code, 0) << first.err << first.log;
    const auto earlier = FolderContents(save);
    ASSERT_EQ(ReadTable(save / "sequencing_summary.txt").size(), TruePairs(kPairs).size());

    struct Case {
        const char* name;
        std::string file;
        std::string index;  // text of the index file; empty: no file
        std::string error;
    };
    const std::vector<Case> cases{
        {"an index lacking a column", "lacking.tsv",
         "filename\tread_id\trun_id\tchannel\tstart_time\tsequence_length_template\na.fast5\tr\tx\t1\t1\t9\n",
         "Required column \"duration\" not found in 1d2 index file: "},
        {"no index file", "absent.tsv", "", "absent.tsv"},
    };
    for (const Case& c : cases) {
        const std::string index = called.dir.File(c.file);
        if (!c.index.empty()) {
            WriteFile(index, c.index);
        }
        const ProgramResult r = called.Pairs(index, save);
        EXPECT_EQ(r.code, 255) << c.name;
        EXPECT_NE(r.log.find(c.error), std::string::npos) << c.name << "\n" << r.log;
        // Every earlier output is as it was, and the run added nothing but
        // its log (which a run within the same second appends to the
        // earlier one's, as every program's logs do).
        const auto isLog = [](const std::string& name) {
            return name.rfind("quarro_basecaller_1d2_log-", 0) == 0;
        };
        auto now = FolderContents(save);
        for (const auto& [name, bytes] : earlier) {
            if (!isLog(name)) {
                EXPECT_EQ(now.count(name) != 0 ? now.at(name) : "(gone)", bytes) << c.name << ": " << name;
            }
            now.erase(name);
        }
        for (const auto& [name, bytes] : now) {
            EXPECT_TRUE(isLog(name)) << c.name << ": " << name;
        }
    }
}

// Two runs over one index give the same summary byte for byte, its rows in
// the order the pairs were found (by run and channel, as text, then start
// time) whatever order the callers finish them in; and the temporary files
// a killed run left in the save path are gone when the next run starts.
TEST(Basecaller1D2Outcomes, TwoRunsGiveTheSameSummaryAndLeftoversOfAKilledRunGo) {
    CalledRun called;
    const std::string index = (called.run1 / "sequencing_summary.txt").string();
    const fs::path save = called.dir.Path() / "pairs";
    // Several callers of one thread each: the calls finish out of order.
    const auto run = [&]() {
        ProgramResult r =
            RunPairs(called.dir,
                     {"-c", "dna_qro001_1d2.cfg", "--data_path", kDataPath, "-i",
                      (called.run1 / "workspace").string(), "-f", index, "-s", save.string(),
                      "--disable_pings", "--quiet", "--num_callers", "3", "--cpu_threads_per_caller", "1"},
                     save);
        EXPECT_EQ(r.code, 0) << r.err << r.log;
        return r;
    };
    run();
    const std::string first = ReadFile(save / "sequencing_summary.txt");
    std::vector<std::pair<std::string, double>> order;  // group, start time of the first read
    for (const auto& row : ReadTable(save / "sequencing_summary.txt")) {
        order.emplace_back(row.at("run_id") + "_" + row.at("channel"), std::stod(row.at("start_time1")));
    }
    ASSERT_EQ(order.size(), TruePairs(kPairs).size());
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

    // What a run killed while writing leaves: hidden temporary files.
    const std::vector<fs::path> leftovers{
        save / ".sequencing_summary.txt.partial", save / ".fastq_runid_killed_0_0.fastq.partial",
        save / ".sequencing_telemetry.js.partial", save / "pass" / ".fastq_runid_killed_0_0.fastq.partial"};
    for (const fs::path& leftover : leftovers) {
        WriteFile(leftover, "half a file");
    }
    const ProgramResult second = run();
    EXPECT_NE(
        second.log.find("Removed 4 temporary output files that an interrupted run left in the save path."),
        std::string::npos)
        << second.log;
    EXPECT_EQ(ReadFile(save / "sequencing_summary.txt"), first);
    for (const fs::path& leftover : leftovers) {
        EXPECT_FALSE(fs::exists(leftover)) << leftover;
    }
}

}  // namespace

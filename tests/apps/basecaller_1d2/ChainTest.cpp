// The whole paired-read chain on the committed simulated pairs: the real
// basecaller with fast5 output, then the paired-read program with the
// bundled paired configuration over its summary and fast5 files. Every true
// pair is found once and no other read is paired; each pair has one summary
// row and, when it was called, one fastq record; and the paired calls are
// more accurate, pair by pair, than the better of their two single-read
// calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apps/basecaller_1d2/Support.h"
#include "data_api/fast5/ReadSource.h"
#include "data_api/views/DataView.h"

namespace {

using namespace pair_test;

// For every read of the basecaller's fast5 output: the move sum and the
// length of the called sequence of its newest single-read call.
std::vector<std::pair<std::uint64_t, std::uint64_t>> MoveSumsAndLengths(const fs::path& workspace) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> result;
    for (const auto& entry : fs::recursive_directory_iterator(workspace)) {
        if (entry.path().extension() != ".fast5") {
            continue;
        }
        DataAPI::Fast5::ReadSource source(entry.path().string(), 1);
        const std::vector<std::string> ids = source.GetReadIds();
        for (const std::string& id : ids) {
            auto read = source.GetRead(id);
            auto basecall = read->GetAnalysisData({"Basecall_1D_000", "Basecall_1D_000"});
            auto moveSet = basecall->GetDataSet({"Move", "BaseCalled_template/Move"});
            std::vector<std::uint8_t> moves(moveSet->format.count);
            skua::data_wrappers::DataView moveView(moves);
            moveSet->GetData(moveView);
            std::string fastq;
            skua::data_wrappers::DataView fastqView;
            fastqView.SetString(fastq);
            basecall->GetDataSet({"Fastq", "BaseCalled_template/Fastq"})->GetData(fastqView);
            const std::size_t first = fastq.find('\n');
            const std::size_t second = fastq.find('\n', first + 1);
            result.push_back(
                {std::accumulate(moves.begin(), moves.end(), std::uint64_t{0}), second - first - 1});
        }
    }
    return result;
}

TEST(Basecaller1D2Chain, SimulatedPairsThroughBothPrograms) {
    TempFolder dir;
    const fs::path run1 = dir.Path() / "run1";
    const ProgramResult basecall = BasecallWithFast5(dir, kPairs, run1);
    ASSERT_EQ(basecall.code, 0) << basecall.err;

    // Each move of the basecaller adds one base: the sums equal the lengths.
    const auto sums = MoveSumsAndLengths(run1 / "workspace");
    ASSERT_EQ(sums.size(), 62u);
    for (const auto& [sum, length] : sums) {
        EXPECT_EQ(sum, length);
    }

    const fs::path save = dir.Path() / "run1_pairs";
    const ProgramResult pairs =
        RunPairs(dir,
                 {"-c", "dna_qro001_1d2.cfg", "--data_path", kDataPath, "-i", (run1 / "workspace").string(),
                  "-f", (run1 / "sequencing_summary.txt").string(), "-s", save.string(), "--disable_pings"},
                 save);
    ASSERT_EQ(pairs.code, 0) << pairs.err << pairs.log;
    const auto truePairs = TruePairs(kPairs);
    const std::set<std::pair<std::string, std::string>> truth(truePairs.begin(), truePairs.end());
    EXPECT_NE(pairs.log.find("Found " + std::to_string(truth.size()) + " read pairs to process."),
              std::string::npos)
        << pairs.log;
    EXPECT_NE(pairs.log.find("Basecalling completed successfully."), std::string::npos);

    const auto rows = ReadTable(save / "sequencing_summary.txt");
    std::multiset<std::pair<std::string, std::string>> found;
    std::multiset<std::string> called;
    for (const auto& row : rows) {
        found.insert({row.at("read_id1"), row.at("read_id2")});
        EXPECT_EQ(row.size(), 20u);
        if (row.at("sequence_length") != "0") {
            called.insert(row.at("read_id1"));
        }
    }
    EXPECT_EQ(found, (std::multiset<std::pair<std::string, std::string>>(truth.begin(), truth.end())));

    std::vector<std::string> duplicates;
    const auto fastq = ReadFastq(save, &duplicates);
    EXPECT_TRUE(duplicates.empty());
    std::multiset<std::string> written;
    for (const auto& [id, sequence] : fastq) {
        written.insert(id);
    }
    EXPECT_EQ(written, called);
    EXPECT_TRUE(fs::exists(save / "sequencing_telemetry.js"));

    // The paired call runs in strand 1's direction: it is held against read
    // 1's truth, each single-read call against its own read's. The median
    // gain is what tools/pair_accuracy.py reports.
    const auto truthOf = ReadTruth(kPairs);
    const auto single = ReadFastq(run1, nullptr);
    std::vector<double> gains;
    for (const auto& [first, second] : truth) {
        const auto call = [](const std::map<std::string, std::string>& calls, const std::string& id) {
            const auto found = calls.find(id);
            return found == calls.end() ? std::string() : found->second;
        };
        const double paired = Identity(call(fastq, first), truthOf.at(first));
        const double better = std::max(Identity(call(single, first), truthOf.at(first)),
                                       Identity(call(single, second), truthOf.at(second)));
        gains.push_back(paired - better);
    }
    ASSERT_FALSE(gains.empty());
    std::sort(gains.begin(), gains.end());
    const double median = gains.size() % 2 == 1
                              ? gains[gains.size() / 2]
                              : 0.5 * (gains[gains.size() / 2 - 1] + gains[gains.size() / 2]);
    EXPECT_GT(median, 0.0) << "median identity gain of the paired calls " << median;
}

}  // namespace

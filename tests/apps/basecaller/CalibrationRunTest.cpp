// quarro_basecaller with --calib_detect over a simulated set in which four of
// six reads are the bundled calibration strand (tests/data/calibration), and
// the start-up errors of a reference that cannot be used.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/basecaller/TestSupport.h"

namespace {

using namespace basecaller_test;

// Starts the basecaller through the shell on a simulated read set and compares what it leaves in a
// temporary folder with the simulator's truth table. RunBasecaller gives back the exit code and
// the error text, Sources says which contig a read came from, and IdsInFastqFiles lists the reads
// written to one folder. A run has to end before its files are read, so the exit code is checked
// first. The last test starts no run and inspects the symbols of the executable.
const std::string kExe = QUARRO_BASECALLER_EXE;
const std::string kDataPath = std::string(QUARRO_SOURCE_DIR) + "/data";
const std::string kConfig = kDataPath + "/dna_qro001_fast.cfg";
const fs::path kSet = fs::path(QUARRO_TEST_DATA_DIR) / "calibration";
const std::string kStrand = "qro001_calibration_strand";

struct Result {
    int code = -1;
    std::string err;
};

// Joins everything into one shell command, so paths and extra arguments pass through Quote.
// Standard input is /dev/null, which keeps the program from waiting for input. The error text goes
// to stderr.txt in the test's folder, and a second run in the same folder overwrites it.
Result RunBasecaller(const TempDir& dir, const std::vector<std::string>& more) {
    std::string command = Quote(kExe) + " -i " + Quote((kSet / "multi").string()) + " -s " +
                          Quote(dir.str("out")) + " -c " + Quote(kConfig) + " --data_path " +
                          Quote(kDataPath) + " --disable_pings -z";
    for (const auto& arg : more) {
        command += " " + Quote(arg);
    }
    command += " < /dev/null > /dev/null 2> " + Quote(dir.str("stderr.txt"));
    const int status = std::system(command.c_str());
    // The value of std::system is a wait status, not an exit code. An exit with -1 arrives here as
    // 255, as eight bits are kept; -1 stands for a process that did not exit normally.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(dir.path() / "stderr.txt")};
}

// read id -> contig of the simulator's truth table.
std::map<std::string, std::string> Sources() {
    std::map<std::string, std::string> sources;
    std::istringstream in(ReadFile(kSet / "reads.tsv"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        const auto fields = SplitTabs(line);
        // The contig is the ninth column; at() throws on a shorter row instead of reading past its
        // end.
        sources[fields.at(0)] = fields.at(8);
    }
    return sources;
}

// Looks at one folder without going down into it, so reads below calibration_strands are not
// counted for the save path itself. A missing folder gives an empty set.
std::set<std::string> IdsInFastqFiles(const fs::path& folder) {
    std::set<std::string> ids;
    if (!fs::is_directory(folder)) {
        return ids;
    }
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
        if (!fs::is_regular_file(it->status()) ||
            it->path().filename().string().rfind("fastq_runid_", 0) != 0) {
            continue;
        }
        std::istringstream in(ReadFile(it->path()));
        std::string header, sequence, plus, quality;
        while (std::getline(in, header) && std::getline(in, sequence) && std::getline(in, plus) &&
               std::getline(in, quality)) {
            // For "@abc runid=1" the blank is at 4, so three characters from position 1 give
            // "abc". Without a blank the length is huge and the rest of the line is taken.
            ids.insert(header.substr(1, header.find(' ') - 1));
        }
    }
    return ids;
}

TEST(BasecallerCalibrationTest, CalibrationStrandsGoToTheirOwnFolder) {
    TempDir dir;
    const Result result = RunBasecaller(dir, {"--calib_detect"});
    ASSERT_EQ(result.code, 0) << result.err;
    const fs::path save = dir.path() / "out";

    std::set<std::string> calibration, others;
    for (const auto& [id, source] : Sources()) {
        (source == kStrand ? calibration : others).insert(id);
    }
    // Guards the comparison below: with an empty calibration set, a run that detected nothing
    // would pass it.
    ASSERT_EQ(calibration.size(), 4u);
    EXPECT_EQ(IdsInFastqFiles(save / "calibration_strands"), calibration);
    EXPECT_EQ(IdsInFastqFiles(save), others);

    std::istringstream summary(ReadFile(save / "sequencing_summary.txt"));
    std::string line;
    std::getline(summary, line);
    const auto header = SplitTabs(line);
    const std::array<const char*, 12> columns = {
        "calibration_strand_genome",        "calibration_strand_genome_start",
        "calibration_strand_genome_end",    "calibration_strand_strand_start",
        "calibration_strand_strand_end",    "calibration_strand_num_insertions",
        "calibration_strand_num_deletions", "calibration_strand_num_aligned",
        "calibration_strand_num_correct",   "calibration_strand_identity",
        "calibration_strand_accuracy",      "calibration_strand_score"};
    // Has to stop the test, since the loop reads header[18] to header[29].
    ASSERT_EQ(header.size(), 30u);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        EXPECT_EQ(header[18 + i], columns[i]);
    }
    // An unknown name gives header.size(), on which fields.at() throws, as rows are as long as the
    // header.
    const auto column = [&](const std::string& name) {
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    std::set<std::string> strands;
    std::size_t rows = 0;
    while (std::getline(summary, line)) {
        const auto fields = SplitTabs(line);
        ASSERT_EQ(fields.size(), header.size());
        ++rows;
        const std::string& id = fields.at(column("read_id"));
        const std::string& genome = fields.at(column("calibration_strand_genome"));
        const std::string& identity = fields.at(column("calibration_strand_identity"));
        if (calibration.count(id)) {
            // A prefix match, so the name with "_rc" at its end passes too.
            EXPECT_EQ(genome.rfind(kStrand, 0), 0u) << genome;
            strands.insert(genome);
            EXPECT_GT(std::stod(identity), 0.85) << "identity of " << id;
        } else {
            // Normal reads of a few hundred bases lie outside the window.
            EXPECT_EQ(genome, "wrong_length");
            EXPECT_EQ(identity, "-1.000000");
        }
    }
    EXPECT_EQ(rows, 6u);
    // The set holds reads of both strands.
    EXPECT_EQ(strands, (std::set<std::string>{kStrand, kStrand + "_rc"}));
}

// Both runs use one folder. A relative reference name is looked up below the data path, which the
// expected message shows.
TEST(BasecallerCalibrationTest, ReferencesThatCannotBeUsedStopTheStart) {
    TempDir dir;
    Result result = RunBasecaller(dir, {"--calib_detect", "--calib_reference", "none.fasta"});
    EXPECT_EQ(result.code, 255);
    EXPECT_NE(result.err.find("Aligner index file " + kDataPath + "/none.fasta does not exist!"),
              std::string::npos)
        << result.err;

    // An absolute path is used as given.
    const std::string empty = dir.str("empty.fasta");
    WriteFile(empty, "");
    result = RunBasecaller(dir, {"--calib_detect", "--calib_reference", empty});
    EXPECT_EQ(result.code, 255);
    EXPECT_NE(result.err.find("Failed to initialise calibration detector: Minimap2 index "
                              "contains 0 sequences."),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "sequencing_summary.txt"));
}

TEST(BasecallerCalibrationTest, ProgramExportsTheAlignerCheckFunction) {
    FILE* pipe = popen(("nm -D --defined-only " + Quote(kExe) + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string symbols;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        symbols.append(buffer, n);
    }
    // Without nm the shell fails and prints nothing to the pipe, and the test is skipped. If there
    // is output, it is judged whatever the exit code.
    if (pclose(pipe) != 0 && symbols.empty()) {
        GTEST_SKIP() << "nm is not installed";
    }
    // " T " marks a global symbol in the code section, and the line end keeps longer names from
    // matching.
    EXPECT_NE(symbols.find(" T ovkmm_test\n"), std::string::npos) << symbols;
}

}  // namespace

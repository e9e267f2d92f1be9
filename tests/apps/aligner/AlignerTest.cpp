// quarro_aligner end to end: the real program and the real alignment library
// on basecalled simulated reads (tests/data/aligner, see its README) and on
// small inputs made here; SAM files are checked with samtools when present.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include "GzipText.h"
#include "TempFolder.h"
#include "apps/ProgramRun.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The build passes both paths in as macros: the program under test and the folder with the test
// data.
const std::string kExe = QUARRO_ALIGNER_EXE;
const fs::path kFixture = fs::path(QUARRO_TEST_DATA_DIR) / "aligner";

using quarro_test::Quote;
using quarro_test::ReadFile;
using quarro_test::WriteFile;
using Result = quarro_test::ProgramResult;

// The decompressor must be pushed before the file: the chain ends with its source, and reads pass
// from there through the filter.
std::string ReadGzip(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    boost::iostreams::filtering_istream in;
    in.push(boost::iostreams::gzip_decompressor());
    in.push(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// getline yields no empty part after a final separator, so "a\n" gives one part and text that ends
// with a line end gives no extra row. Empty parts in the middle are kept, and empty text gives no
// parts.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

// Runs quarro_aligner with `args` (and `input` on standard input); `prefix`
// is shell text put before the command (limits, for instance).
Result RunAligner(const quarro_test::TempFolder& work, const std::vector<std::string>& args,
                  const fs::path& save, const std::string& input = "", const std::string& prefix = "") {
    // The input is always a given string here, so the program reads a file on standard input, an
    // empty one by default, and not the empty device. The save folder doubles as the folder in
    // which the log files are looked for.
    return quarro_test::RunProcess(kExe, work, args, save, input, prefix);
}

bool HaveSamtools() { return std::system("samtools --version > /dev/null 2>&1") == 0; }

// samtools reads the whole file without complaint.
bool SamtoolsAccepts(const fs::path& sam) {
    // Both commands must succeed: quickcheck looks at the file as a whole, while view has to parse
    // each record.
    const std::string quoted = Quote(sam.string());
    return std::system(("samtools quickcheck " + quoted + " && samtools view " + quoted + " > /dev/null 2>&1")
                           .c_str()) == 0;
}

// One summary row by its column names.
using Row = std::map<std::string, std::string>;

// Rows are keyed by the names in the first line, so the tests do not depend on the column order. A
// file that is empty or cannot be read gives no rows.
std::vector<Row> ReadSummary(const fs::path& path) {
    std::vector<Row> rows;
    const std::vector<std::string> lines = Split(ReadFile(path), '\n');
    if (lines.empty()) {
        return rows;
    }
    const std::vector<std::string> names = Split(lines[0], '\t');
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> values = Split(lines[i], '\t');
        Row row;
        // A row of the wrong width is paired up only as far as both lists go, so it cannot be read
        // out of range.
        for (std::size_t k = 0; k < names.size() && k < values.size(); ++k) {
            row[names[k]] = values[k];
        }
        // Keeps the true number of values, since the pairing above would hide a row that is too
        // long. The '#' keeps the key apart from the column names.
        row["#columns"] = std::to_string(values.size());
        rows.push_back(row);
    }
    return rows;
}

// Header lines stay whole for comparison as text, while records are split into their fields. Both
// keep the order of the file.
struct Sam {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> records;
};

Sam ReadSam(const fs::path& path) {
    Sam sam;
    for (const std::string& line : Split(ReadFile(path), '\n')) {
        if (!line.empty() && line[0] == '@') {
            sam.header.push_back(line);
        } else {
            // A blank line becomes a record without fields, which is why several callers check
            // fields.size() before they read the flag.
            sam.records.push_back(Split(line, '\t'));
        }
    }
    return sam;
}

// The read ids of fastq text, in order.
std::vector<std::string> FastqIds(const std::string& fastq) {
    std::vector<std::string> ids;
    const std::vector<std::string> lines = Split(fastq, '\n');
    // Counts on records of exactly four lines. The id runs from after the '@' to the first space:
    // for "@g0 runid=test" the space is at 3, so substr(1, 2) gives "g0".
    for (std::size_t i = 0; i < lines.size(); i += 4) {
        ids.push_back(lines[i].substr(1, lines[i].find(' ') - 1));
    }
    return ids;
}

// The FASTA records of the fixture's reference.
std::map<std::string, std::string> ReadFasta(const fs::path& path) {
    std::map<std::string, std::string> contigs;
    std::string name;
    for (const std::string& line : Split(ReadFile(path), '\n')) {
        if (!line.empty() && line[0] == '>') {
            name = line.substr(1);
        } else {
            // Sequence lines are joined until the next name, so a contig may span several lines.
            // The map sorts contigs by name, and the expected SAM headers are built in that order.
            contigs[name] += line;
        }
    }
    return contigs;
}

// The quality string gets the length of the sequence, without which the program would refuse the
// record. The text after the id gives the space that FastqIds looks for.
std::string FastqRecord(const std::string& id, const std::string& sequence) {
    return "@" + id + " runid=test\n" + sequence + "\n+\n" + std::string(sequence.size(), '5') + "\n";
}

std::string RandomBases(std::mt19937& random, std::size_t n) {
    std::string bases;
    for (std::size_t i = 0; i < n; ++i) {
        // The remainder is taken from the generator directly because the standard fixes the output
        // of mt19937 but not that of its distributions. A given seed therefore yields the same
        // bases everywhere.
        bases += "ACGT"[random() % 4];
    }
    return bases;
}

std::string Finished(const fs::path& file, int reads) {
    return "Successfully finished input file " + file.string() + " (" + std::to_string(reads) + " reads)";
}

class AlignerTest : public ::testing::Test {
protected:
    quarro_test::TempFolder work;
    // Built from work, which must stay declared before it. The folder is not created here: the
    // program makes it, and tests that need something in its way create it first.
    fs::path save = work.Path() / "save";
    const std::string reference = (kFixture / "reference.fasta").string();
};

TEST_F(AlignerTest, HelpAndOptionErrors) {
    const Result help = RunAligner(work, {"--help"}, save);
    EXPECT_EQ(help.code, 0);
    for (const std::string text :
         {"align_ref", "Path to alignment reference.", "min_coverage",
          "Minimum coverage to accept an alignment.", "worker_threads",
          "quarro_aligner -i <input fastq path> -s <output SAM path>\n    --align_ref <reference "
          "file>"}) {
        EXPECT_THAT(help.out, HasSubstr(text));
    }

    const Result noReference =
        RunAligner(work, {"-i", (kFixture / "in").string(), "-s", save.string()}, save);
    // A refused command line ends with 255, whereas a reference that cannot be loaded ends with 1.
    // The message is looked for on standard output, and no summary may have been started.
    EXPECT_EQ(noReference.code, 255);
    EXPECT_THAT(noReference.out, HasSubstr("Missing required option 'align_ref'"));
    EXPECT_FALSE(fs::exists(save / "alignment_summary.txt"));
}

// The committed basecalled reads: two inputs (plain, and gzip in a
// sub-folder) against the two-contig reference they were simulated from.
TEST_F(AlignerTest, BasecalledReadsAlignToWhereTheyCameFrom) {
    const fs::path in = kFixture / "in";
    const Result result =
        RunAligner(work, {"-i", in.string(), "-s", save.string(), "-a", reference, "-r", "-t", "4"}, save);
    ASSERT_EQ(result.code, 0) << result.out << result.err;
    EXPECT_THAT(result.log, HasSubstr("OVK Quarro alignment software version "));
    EXPECT_THAT(result.log,
                HasSubstr("\ninput path:         " + in.string() + "\nsave path:          " + save.string() +
                          "\nalignment ref.:     " + reference + "\nmin. coverage:      0.6"));
    EXPECT_THAT(result.log, HasSubstr("Creating output folder \"" + (save / "sub").string() + "\""));

    // Inputs, their SAM files (only the last extension replaced, the
    // sub-folder mirrored) and their read ids.
    const std::vector<std::pair<fs::path, std::vector<std::string>>> inputs = {
        {save / "reads_a.sam", FastqIds(ReadFile(in / "reads_a.fastq"))},
        {save / "sub" / "reads_b.fastq.sam", FastqIds(ReadGzip(in / "sub" / "reads_b.fastq.gz"))},
    };
    EXPECT_THAT(result.log, HasSubstr(Finished(in / "reads_a.fastq", 140)));
    EXPECT_THAT(result.log, HasSubstr(Finished(in / "sub" / "reads_b.fastq.gz", 100)));

    // The whole header is compared, so it must hold one @SQ line per contig, in name order, and
    // nothing else.
    std::vector<std::string> expectedHeader;
    for (const auto& [name, bases] : ReadFasta(reference)) {
        expectedHeader.push_back("@SQ\tSN:" + name + "\tLN:" + std::to_string(bases.size()));
    }
    // Filled from both SAM files, so that each summary row can later be matched to a read that has
    // a SAM line.
    std::map<std::string, std::string> samOfRead;
    for (const auto& [samPath, ids] : inputs) {
        SCOPED_TRACE(samPath.string());
        ASSERT_TRUE(fs::exists(samPath));
        const Sam sam = ReadSam(samPath);
        EXPECT_EQ(sam.header, expectedHeader);
        // Every read has its primary line, or its unmapped one, in this file.
        std::set<std::string> primary;
        for (const auto& fields : sam.records) {
            ASSERT_GE(fields.size(), 11u);
            // 0x900 joins the secondary bit 0x100 and the supplementary bit 0x800; a line with
            // neither is the read's main one. Flag 16 passes, while 2064 (2048 + 16) does not. A
            // failed insert means that the read has two main lines.
            if ((std::stoi(fields[1]) & 0x900) == 0) {
                EXPECT_TRUE(primary.insert(fields[0]).second) << fields[0];
            }
            samOfRead[fields[0]] = samPath.string();
        }
        // Equal sets mean that no read was lost and that none strayed in from the other input.
        EXPECT_EQ(primary, std::set<std::string>(ids.begin(), ids.end()));
        if (HaveSamtools()) {
            EXPECT_TRUE(SamtoolsAccepts(samPath));
        }
    }

    // One row per record; the alignments against the simulator's truth.
    std::map<std::string, std::vector<std::string>> truth;
    for (const std::string& line : Split(ReadFile(kFixture / "reads.tsv"), '\n')) {
        const std::vector<std::string> f = Split(line, '\t');
        truth[f[0]] = f;  // contig 8, ref_start 9, ref_end 10, strand 11
    }
    const std::vector<Row> rows = ReadSummary(save / "alignment_summary.txt");
    // 140 reads of the first input and 100 of the second, each with one row.
    ASSERT_EQ(rows.size(), 240u);
    int onTarget = 0;
    std::vector<double> identities;
    std::vector<double> coverages;
    std::set<std::string> rowIds;
    for (const Row& row : rows) {
        const std::string& id = row.at("read_id");
        EXPECT_EQ(row.at("#columns"), "13");
        EXPECT_TRUE(rowIds.insert(id).second) << id;
        EXPECT_TRUE(samOfRead.count(id)) << id;
        ASSERT_TRUE(truth.count(id)) << id;
        const auto& t = truth.at(id);
        // Hits on the reverse strand carry "_rc" after the contig name in the summary, so the
        // strand is compared along with the contig.
        const std::string genome = t[8] + (t[11] == "-" ? "_rc" : "");
        // Tests whether two intervals overlap. The summary's start is 1-based, so 1 is taken off
        // to match the table: 101 to 200 against a true 150 to 400 counts, as 100 < 400 and 200 >
        // 150. The genome is compared first, so positions are not parsed for a read on another
        // contig or for an unmapped one.
        if (row.at("alignment_genome") == genome &&
            std::stoi(row.at("alignment_genome_start")) - 1 < std::stoi(t[10]) &&
            std::stoi(row.at("alignment_genome_end")) > std::stoi(t[9])) {
            ++onTarget;
        }
        // Unmapped reads stay out of both medians; they already count against onTarget.
        if (row.at("alignment_genome") != "*") {
            identities.push_back(std::stod(row.at("alignment_identity")));
            const double aligned = std::stod(row.at("alignment_num_aligned"));
            const double length =
                std::stod(row.at("alignment_strand_end")) - std::stod(row.at("alignment_strand_start"));
            // The span on the read also holds inserted bases, so it can exceed the aligned count
            // but never fall below it: 90 aligned and 2 inserted bases span 92.
            EXPECT_LE(aligned, length) << id;
            // The summary has no coverage column, so the ratio is worked out here with column 7 of
            // the truth table as its divisor.
            coverages.push_back(aligned / std::stod(t[7]));
        }
    }
    // 228 of 240 is 95 percent, which leaves room for 12 reads that are unmapped or misplaced.
    EXPECT_GE(onTarget, 228) << "of 240 on their true contig, strand and interval";
    // The medians below index into the lists, which must not be empty. Both lists grow together,
    // so one check covers them.
    ASSERT_FALSE(identities.empty());
    // Only the middle element has to be in place, so a full sort is not needed. With an even count
    // this is the upper of the two middle values.
    std::nth_element(identities.begin(), identities.begin() + identities.size() / 2, identities.end());
    std::nth_element(coverages.begin(), coverages.begin() + coverages.size() / 2, coverages.end());
    // The bundled model calls these reads at a median identity near 0.96.
    EXPECT_GT(identities[identities.size() / 2], 0.93);
    EXPECT_GT(coverages[coverages.size() / 2], 0.9);
}

// Reads made from the reference: a mapped one, a random one, one whose
// coverage lies between the two thresholds tried, and an empty input file.
TEST_F(AlignerTest, UnmappedUnderCoveredAndEmptyInputs) {
    const std::map<std::string, std::string> contigs = ReadFasta(reference);
    const std::string& contig = contigs.at("contig_1");
    // A fixed seed keeps the random read the same in each run, and with it the outcome that it
    // does not map.
    std::mt19937 random(29);
    const fs::path in = work.Path() / "in";
    WriteFile(in / "made.fastq",
              FastqRecord("whole", contig.substr(1000, 800)) +
                  FastqRecord("random", RandomBases(random, 800)) +
                  FastqRecord("half", contig.substr(5000, 400) + RandomBases(random, 400)));
    WriteFile(in / "empty.fastq", "");

    struct Case {
        std::string minCoverage;
        std::string halfGenome;
    };
    // Half of the 800 bases of "half" come from the contig, so its coverage is near 0.5: too low
    // for 0.6 and enough for 0.3. The other two reads must come out the same in both cases.
    for (const Case& c : {Case{"0.6", "*"}, Case{"0.3", "contig_1"}}) {
        SCOPED_TRACE(c.minCoverage);
        // Without this, files left by the first case could satisfy the checks of the second.
        fs::remove_all(save);
        const Result result = RunAligner(work,
                                         {"-i", in.string(), "-s", save.string(), "-a", reference,
                                          "--min_coverage", c.minCoverage, "-t", "2"},
                                         save);
        ASSERT_EQ(result.code, 0) << result.out << result.err;
        // A read that stays unmapped or is under-covered still counts as processed, hence 3.
        EXPECT_THAT(result.log, HasSubstr(Finished(in / "made.fastq", 3)));
        EXPECT_THAT(result.log, HasSubstr(Finished(in / "empty.fastq", 0)));

        std::map<std::string, Row> rows;
        for (const Row& row : ReadSummary(save / "alignment_summary.txt")) {
            rows[row.at("read_id")] = row;
        }
        // The map is keyed by read id, so the size shows that each of the three reads has a row,
        // the unmapped ones included.
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows["whole"].at("alignment_genome"), "contig_1");
        // The read was cut at offset 1000, which is position 1001 when counting from 1. An exact
        // copy has identity 1, written without decimals.
        EXPECT_EQ(rows["whole"].at("alignment_genome_start"), "1001");
        EXPECT_EQ(rows["whole"].at("alignment_identity"), "1");
        EXPECT_EQ(rows["random"].at("alignment_genome"), "*");
        EXPECT_EQ(rows["half"].at("alignment_genome"), c.halfGenome);

        const Sam sam = ReadSam(save / "made.sam");
        std::map<std::string, std::string> flags;
        for (const auto& fields : sam.records) {
            if (fields.size() > 1 && (std::stoi(fields[1]) & 0x900) == 0) {
                flags[fields[0]] = fields[1];
            }
        }
        EXPECT_EQ(flags["whole"], "0");
        EXPECT_EQ(flags["random"], "4");
        // Compares two yes-or-no answers: the flag must be 4 under the 0.6 threshold and must not
        // be 4 under 0.3. Its exact value when mapped is left open.
        EXPECT_EQ(flags["half"] == "4", c.halfGenome == "*");
        // An under-covered read is written as the front end's unmapped record.
        EXPECT_EQ(
            ReadFile(save / "made.sam").find("\nhalf\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n") != std::string::npos,
            c.halfGenome == "*");

        // An input without reads still gets a SAM file that holds just the header.
        EXPECT_EQ(ReadFile(save / "empty.sam"), "@SQ\tSN:contig_1\tLN:24000\n@SQ\tSN:contig_2\tLN:8000\n");
        if (HaveSamtools()) {
            EXPECT_TRUE(SamtoolsAccepts(save / "made.sam"));
            EXPECT_TRUE(SamtoolsAccepts(save / "empty.sam"));
        }
    }
}

// Faulty or hostile input beside 200 good records: every good record is
// aligned and written, each fault is named with its file, and a sequence
// line of 1 GB (1 MB of gzip) costs no memory: the peak read from /proc
// stays far below the line.
TEST_F(AlignerTest, FaultyInputsCostOnlyThemselves) {
    const std::string contig = ReadFasta(reference).at("contig_1");
    std::string first;
    std::string second;
    for (int i = 0; i < 200; ++i) {
        (i < 100 ? first : second) += FastqRecord("g" + std::to_string(i), contig.substr(i * 100, 300));
    }
    // 1000 MiB, or 1048576000 bytes. It is both the size of the overlong line and the base of the
    // memory bound below.
    const std::uint64_t longLine = std::uint64_t{1000} << 20;
    // One faulty input: make fills the fresh input folder, args are added to the command line, and
    // samRecords gives the number of main lines expected in each SAM file.
    struct Case {
        std::string name;
        std::function<void(const fs::path& in)> make;
        std::vector<std::string> args;
        int code;
        std::vector<std::string> logged;  // "<in>" stands for the input folder
        std::map<std::string, int> samRecords;
    };
    const std::vector<Case> cases = {
        {"long line",
         [&](const fs::path& in) {
             // The test passes one block of 1 MiB and the count 1000 instead of building the whole
             // line in its own memory.
             quarro_test::WriteGzipFile((in / "long.fastq.gz").string(), first + "@long runid=test\n",
                                        std::string(1 << 20, 'A'), longLine >> 20, "\n+\n!\n" + second);
         },
         {},
         0,
         {"Invalid fastq record at line 401 of input file <in>/long.fastq.gz: line 402 is longer than "
          "16777216 bytes. Skipped lines 401 to 404; reading goes on at line 405.",
          "Successfully finished input file <in>/long.fastq.gz (200 reads)"},
         {{"long.fastq.sam", 200}}},
        {"invalid record",
         [&](const fs::path& in) {
             // Eight bases against four quality values. The lines keep their usual places, so just
             // this one record is skipped.
             WriteFile(in / "bad.fastq", first + "@bad runid=test\nACGTACGT\n+\n!!!!\n" + second);
         },
         {},
         0,
         {"Invalid fastq record at line 401 of input file <in>/bad.fastq: Sequence is not the same length as "
          "the qstring. Skipped lines 401 to 404; reading goes on at line 405.",
          "Successfully finished input file <in>/bad.fastq (200 reads)"},
         {{"bad.sam", 200}}},
        {"repeated file",
         [&](const fs::path& in) {
             // Both files hold the same 100 ids. The logged texts name neither file, because
             // either may be read first.
             WriteFile(in / "a.fastq", first);
             WriteFile(in / "b.fastq", first);
         },
         {},
         0,
         {" was read before from input file <in>/", "; its record is written again.",
          " repeated 100 read IDs read before in this run; their records were written again."},
         {{"a.sam", 100}, {"b.sam", 100}}},
        {"threads",
         [&](const fs::path& in) { WriteFile(in / "a.fastq", first); },
         {"-t", "1000000"},
         255,
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = work.Path() / "in";
        // Each case starts without the inputs and outputs of the one before, since files left over
        // would change the counts.
        fs::remove_all(in);
        fs::remove_all(save);
        fs::create_directories(in);
        c.make(in);
        std::vector<std::string> args = {"-i", in.string(), "-s", save.string(), "-a", reference};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result result = quarro_test::RunProcessWithPeak(kExe, work, args, save);
        // False for a run that was refused or ended with the wrong code; there is then nothing to
        // count. The memory bound is a quarter of the long line, 262144000 bytes, so a program
        // that held the line whole would exceed it.
        if (!quarro_test::CheckFaultyInputRun(result, c.code, c.logged, in, save / "alignment_summary.txt",
                                              longLine / 4)) {
            continue;
        }
        int total = 0;
        for (const auto& [name, records] : c.samRecords) {
            std::set<std::string> primary;
            for (const auto& fields : ReadSam(save / name).records) {
                if (fields.size() > 1 && (std::stoi(fields[1]) & 0x900) == 0) {
                    primary.insert(fields[0]);
                }
            }
            EXPECT_EQ(primary.size(), static_cast<std::size_t>(records)) << name;
            total += records;
        }
        // Repeated ids are not merged: the case with two equal files expects 100 + 100 rows.
        EXPECT_EQ(ReadSummary(save / "alignment_summary.txt").size(), static_cast<std::size_t>(total));
    }
}

TEST_F(AlignerTest, ReferenceThatCannotBeLoaded) {
    const fs::path in = work.Path() / "in";
    WriteFile(in / "r.fastq", FastqRecord("r", "ACGTACGTAC"));
    WriteFile(work.Path() / "empty.fasta", "");
    WriteFile(work.Path() / "garbage.txt", "no sequence here\n\x01\x02\n");
    // The last case names a folder, which is reported like a missing file. For the garbage text
    // the error is left empty, so only the message up to "with error: " is checked.
    const struct {
        std::string reference;
        std::string error;
    } cases[] = {
        {(work.Path() / "missing.fasta").string(),
         "Aligner index file " + (work.Path() / "missing.fasta").string() + " does not exist!"},
        {(work.Path() / "empty.fasta").string(), "Minimap2 index contains 0 sequences."},
        {(work.Path() / "garbage.txt").string(), ""},
        {work.Path().string(), "Aligner index file " + work.Path().string() + " does not exist!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        fs::remove_all(save);
        const Result result =
            RunAligner(work, {"-i", in.string(), "-s", save.string(), "-a", c.reference}, save);
        // The run ends with 1 and not with the 255 of a refused command line: by then the log and
        // the summary have been started.
        EXPECT_EQ(result.code, 1) << result.out << result.err;
        EXPECT_THAT(result.log, HasSubstr("Failed to load index " + c.reference + " with error: " + c.error));
        // The input was never aligned, so no SAM file may have been opened for it.
        EXPECT_FALSE(fs::exists(save / "r.sam"));
        // The summary consists of its line of column names. A comparison with the whole file also
        // fixes the names and their order.
        EXPECT_EQ(ReadFile(save / "alignment_summary.txt"),
                  "read_id\talignment_genome\talignment_genome_start\talignment_genome_end\t"
                  "alignment_strand_start\talignment_strand_end\talignment_num_insertions\t"
                  "alignment_num_deletions\talignment_num_aligned\talignment_num_correct\t"
                  "alignment_identity\talignment_accuracy\talignment_score\n");
        EXPECT_THAT(result.log, Not(HasSubstr("Done in ")));
    }
}

// A SAM file of this run is never truncated by a later input: the same
// file name from two folders (names on standard input), or an input that
// is its own SAM name.
TEST_F(AlignerTest, TakenSamNamesAreFileErrors) {
    const std::map<std::string, std::string> contigs = ReadFasta(reference);
    const fs::path first = work.Path() / "one" / "x.fastq";
    const fs::path second = work.Path() / "two" / "x.fastq";
    // Replacing the extension of y.sam by .sam gives the same path, so opening the output would
    // wipe the input.
    const fs::path own = save / "y.sam";
    WriteFile(first, FastqRecord("first", contigs.at("contig_1").substr(100, 500)));
    WriteFile(second, FastqRecord("second", contigs.at("contig_2").substr(100, 500)));
    WriteFile(own, "keep me");
    // The order matters: x.fastq from the first folder has to take the name x.sam before the
    // second one asks for it.
    const std::string names = first.string() + "\n" + second.string() + "\n" + own.string() + "\n";

    // With an empty -i the program takes its input files from standard input, one name per line.
    const Result result = RunAligner(work, {"-i", "", "-s", save.string(), "-a", reference}, save, names);
    // Two of the three inputs fail, yet the run as a whole still ends with 0.
    ASSERT_EQ(result.code, 0) << result.out << result.err;
    EXPECT_THAT(result.log, HasSubstr(Finished(first, 1)));
    EXPECT_THAT(result.log, HasSubstr("Error while processing input file " + second.string() +
                                      ": SAM file '" + (save / "x.sam").string() +
                                      "' was written already for input file '" + first.string() + "'"));
    EXPECT_THAT(result.log, HasSubstr("Error while processing input file " + own.string() + ": SAM file '" +
                                      own.string() + "' is the input file itself."));
    // The sequence was cut at offset 100, hence position 101. The second input must not have
    // replaced this record.
    EXPECT_THAT(ReadFile(save / "x.sam"), HasSubstr("\nfirst\t0\tcontig_1\t101\t"));
    // The text is not even fastq; finding it unchanged shows that the file was refused before it
    // was opened for writing.
    EXPECT_EQ(ReadFile(own), "keep me");
    EXPECT_EQ(ReadSummary(save / "alignment_summary.txt").size(), 1u);
}

// Output that cannot be written: a SAM folder that cannot be made, or a SAM
// file that cannot be opened, ends only its input file; SAM writes that start failing part-way through a file
// end each record before its row (rows and SAM lines stay one unit) and
// then the file; a summary that cannot be written ends the run.
TEST_F(AlignerTest, UnwritableOutput) {
    const std::map<std::string, std::string> contigs = ReadFasta(reference);
    const std::string& contig = contigs.at("contig_1");
    const fs::path in = work.Path() / "in";
    std::string many;
    for (int i = 0; i < 40; ++i) {
        many += FastqRecord("m" + std::to_string(i), contig.substr(200 * i, 600));
    }
    WriteFile(in / "a.fastq", many);
    WriteFile(in / "sub" / "b.fastq", FastqRecord("b", contig.substr(300, 500)));
    WriteFile(in / "c.fastq", FastqRecord("c", contig.substr(700, 500)));
    // All three runs below share these arguments; only the state of the save folder and the shell
    // prefix differ.
    const std::vector<std::string> args{"-i", in.string(), "-s", save.string(), "-a", reference,
                                        "-r", "-t",        "3"};

    // "sub" taken by a file: its folder cannot be made; "c.sam" taken by a
    // folder: it cannot be opened.
    WriteFile(save / "sub", "");
    // A folder of that name makes opening the SAM file fail whatever the user's rights are, which
    // removed write permission would not do for root.
    fs::create_directories(save / "c.sam");
    const Result folder = RunAligner(work, args, save);
    // Errors that concern single input files leave the exit code at 0, and a.fastq is finished in
    // full beside them.
    EXPECT_EQ(folder.code, 0) << folder.out << folder.err;
    EXPECT_THAT(folder.log,
                HasSubstr("Error while processing input file " + (in / "sub" / "b.fastq").string() + ": "));
    EXPECT_THAT(folder.log,
                HasSubstr("Error while processing input file " + (in / "c.fastq").string() +
                          ": Failed to open file '" + (save / "c.sam").string() + "' for writing."));
    EXPECT_THAT(folder.log, HasSubstr(Finished(in / "a.fastq", 40)));
    // Clears both obstacles, so that the next run fails for the size limit alone.
    fs::remove_all(save);

    // Files may grow to 16 KiB: the SAM file of a.fastq fails part-way.
    fs::create_directories(save);
    // bash counts ulimit -f in units of 1024 bytes. An ignored signal stays ignored in the started
    // program, so a write past the limit returns an error there instead of ending the process by
    // SIGXFSZ. Each record needs over 1200 bytes for bases and qualities, so at most 13 of the 40
    // fit into 16384 bytes.
    const Result limited = RunAligner(work, args, save, "", "trap '' XFSZ; ulimit -f 16; ");
    EXPECT_EQ(limited.code, 0) << limited.out << limited.err;
    // Two messages are expected: this one for a record that could not be written, and the next one
    // for the file as a whole.
    EXPECT_THAT(limited.log, HasSubstr(": Failed to write SAM file '" + (save / "a.sam").string() +
                                       "'. Continuing with next read."));
    EXPECT_THAT(limited.log, HasSubstr("Error while processing input file " + (in / "a.fastq").string() +
                                       ": Failed to write file '"));
    EXPECT_THAT(limited.log, HasSubstr(Finished(in / "sub" / "b.fastq", 1)));
    // The names of the complete SAM lines; a line cut off at the limit has
    // no line end.
    const std::string samText = ReadFile(save / "a.sam");
    std::set<std::string> complete;
    // Stops after the last line end, so whatever follows it, a record cut short for instance,
    // never enters the set.
    for (std::size_t begin = 0, end; (end = samText.find('\n', begin)) != std::string::npos;
         begin = end + 1) {
        const std::vector<std::string> fields = Split(samText.substr(begin, end - begin), '\t');
        // Header lines have fewer than eleven fields and are passed over here.
        if (fields.size() >= 11) {
            complete.insert(fields[0]);
        }
    }
    int rowsOfA = 0;
    for (const Row& row : ReadSummary(save / "alignment_summary.txt")) {
        // The reads b and c have their lines in other SAM files, so they are left out of the
        // comparison with a.sam.
        if (row.at("read_id") != "b" && row.at("read_id") != "c") {
            ++rowsOfA;
            // This direction must hold: a row without its complete SAM line would mean that the
            // summary ran ahead of the SAM file.
            EXPECT_TRUE(complete.count(row.at("read_id"))) << row.at("read_id");
        }
    }
    // Together the two bounds show that the limit struck in the middle of the file, neither before
    // the first row nor after the last.
    EXPECT_GT(rowsOfA, 0);
    EXPECT_LT(rowsOfA, 40);
    fs::remove_all(save);

    if (fs::exists("/dev/full")) {
        fs::create_directories(save);
        // Writes to /dev/full fail as on a full disk. The link stands where the program puts its
        // summary, so opening works and writing fails.
        fs::create_symlink("/dev/full", save / "alignment_summary.txt");
        const Result full = RunAligner(work, args, save);
        // Unlike a SAM file that fails, this ends the whole run, and the closing "Done in " must
        // not be logged.
        EXPECT_EQ(full.code, 255);
        EXPECT_THAT(full.log, HasSubstr("Failed to write summary file '"));
        EXPECT_THAT(full.log, Not(HasSubstr("Done in ")));
    }
}

TEST(AlignerProgram, ExportsTheLayerTestFunction) {
    // Lists the symbols that the program defines in its dynamic table. The error output is
    // dropped, so a missing nm shows only as an empty answer.
    FILE* pipe = popen(("nm -D --defined-only " + Quote(kExe) + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string symbols;
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        // fgets returns pieces of at most 4095 characters, so longer lines are put together again
        // here.
        symbols += buffer;
    }
    // Skips only if the command failed and printed nothing; whatever was printed is still checked.
    if (pclose(pipe) != 0 && symbols.empty()) {
        GTEST_SKIP() << "nm is not available";
    }
    // "T" marks a global function in the code section. The blank before it and the line end after
    // the name rule out a longer or mangled name.
    EXPECT_THAT(symbols, HasSubstr(" T ovkmm_test\n"));
}

}  // namespace

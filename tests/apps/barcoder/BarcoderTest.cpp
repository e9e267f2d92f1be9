// quarro_barcoder run as a process over generated fastq: random inserts
// with the synthetic kit's barcodes at both ends, at the front only or
// none, with seeded substitutions and indels.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "GzipText.h"
#include "TempFolder.h"
#include "apps/ProgramRun.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kExe = QUARRO_BARCODER_EXE;
const std::string kKit = std::string(QUARRO_SOURCE_DIR) + "/data/barcoding";

using quarro_test::Quote;
using quarro_test::ReadFile;
using quarro_test::WriteFile;
using Result = quarro_test::ProgramResult;

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) {
        parts.push_back(part);
    }
    if (!text.empty() && text.back() == sep) {
        parts.push_back("");
    }
    return parts;
}

std::string ReverseComplement(const std::string& seq) {
    std::string out(seq.rbegin(), seq.rend());
    for (char& c : out) {
        c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
    }
    return out;
}

// The kit's barcodes by name (BC01 ... BC12).
std::map<std::string, std::string> KitBarcodes() {
    std::map<std::string, std::string> barcodes;
    std::ifstream in(kKit + "/syn_barcodes.fasta");
    std::string line;
    std::string name;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        if (line[0] == '>') {
            name = line.substr(1, line.find_first_of(" \t") - 1);
        } else {
            barcodes[name] += line;
        }
    }
    return barcodes;
}

// One generated read and the arrangement it should get.
struct Read {
    std::string id;
    std::string run;
    std::string sequence;
    std::string truth;  // "barcode07", or "unclassified"
    int ends = 0;       // barcodes at both ends (2), the front only (1), none (0)
};

class Generator {
public:
    explicit Generator(unsigned seed) : random(seed), barcodes(KitBarcodes()) {}

    std::string Bases(std::size_t n) {
        std::string out(n, 'A');
        for (char& c : out) {
            c = "ACGT"[random() % 4];
        }
        return out;
    }

    // A few substitutions and at most one indel, as a sequencer makes them.
    std::string Mutate(std::string seq) {
        const int substitutions = static_cast<int>(random() % 3);
        for (int i = 0; i < substitutions; ++i) {
            seq[random() % seq.size()] = "ACGT"[random() % 4];
        }
        switch (random() % 4) {
        case 0:
            seq.erase(random() % seq.size(), 1);
            break;
        case 1:
            seq.insert(random() % seq.size(), 1, "ACGT"[random() % 4]);
            break;
        default:
            break;
        }
        return seq;
    }

    // ends: 2 both, 1 front only, 0 none; barcode index 1..12.
    Read Make(const std::string& id, const std::string& run, int ends, int barcode) {
        char name[8];
        std::snprintf(name, sizeof(name), "%02d", barcode);
        const std::string bc = barcodes.at(std::string("BC") + name);
        std::string seq = Bases(5 + random() % 10);
        if (ends >= 1) {
            seq += Mutate(bc);
        }
        seq += Bases(200 + random() % 300);
        if (ends == 2) {
            seq += Mutate(ReverseComplement(bc));
        }
        seq += Bases(5 + random() % 10);
        return {id, run, seq, ends ? std::string("barcode") + name : "unclassified", ends};
    }

    std::mt19937 random;
    std::map<std::string, std::string> barcodes;
};

std::string Fastq(const std::vector<Read>& reads) {
    std::string text;
    for (const Read& read : reads) {
        text += "@" + read.id + " runid=" + read.run + " read=1 ch=7\n" + read.sequence + "\n+\n" +
                std::string(read.sequence.size(), '5') + "\n";
    }
    return text;
}

Result RunBarcoder(const quarro_test::TempFolder& work, const std::vector<std::string>& args,
                   const fs::path& save) {
    return quarro_test::RunProcess(kExe, work, args, save, std::nullopt);
}

// The summary as rows of cells, header first.
std::vector<std::vector<std::string>> Summary(const fs::path& save) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : Split(ReadFile(save / "barcoding_summary.txt"), '\n')) {
        if (!line.empty()) {
            rows.push_back(Split(line, '\t'));
        }
    }
    return rows;
}

struct FastqRecord {
    std::string header;
    std::string sequence;
};

// Every record of every fastq file below `save`, by read id, with the
// folder it is in.
std::map<std::string, std::pair<std::string, FastqRecord>> Outputs(const fs::path& save) {
    std::map<std::string, std::pair<std::string, FastqRecord>> records;
    for (const auto& entry : fs::recursive_directory_iterator(save)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("fastq_runid_", 0) != 0) {
            continue;
        }
        const bool gz = entry.path().extension() == ".gz";
        const std::string text = gz ? quarro_test::Gunzip(ReadFile(entry.path())) : ReadFile(entry.path());
        const auto lines = Split(text, '\n');
        for (std::size_t i = 0; i + 3 < lines.size(); i += 4) {
            const std::string id = lines[i].substr(1, lines[i].find(' ') - 1);
            records[id] = {entry.path().parent_path().filename().string(), {lines[i], lines[i + 1]}};
        }
    }
    return records;
}

class BarcoderTest : public ::testing::Test {
protected:
    Result RunOn(std::vector<std::string> args) {
        std::vector<std::string> all{"-i", in.string(), "-s", save.string(), "-d", kKit};
        all.insert(all.end(), args.begin(), args.end());
        return RunBarcoder(work, all, save);
    }

    quarro_test::TempFolder work;
    fs::path in = work.Path() / "in";
    fs::path save = work.Path() / "out";
    Generator generator{2026};
};

// Plain and gzip input, two run ids, all twelve barcodes: every record is
// written once, into the folder its row names, with the header field; the
// kit's barcodes are found.
TEST_F(BarcoderTest, FoldersRowsHeadersAndCalls) {
    std::vector<Read> plain;
    std::vector<Read> packed;
    for (int i = 0; i < 160; ++i) {
        const int ends = i % 8 == 0 ? 0 : i % 8 == 1 ? 1 : 2;
        Read read =
            generator.Make("read" + std::to_string(i), i % 5 == 0 ? "runB" : "runA", ends, 1 + i % 12);
        (i % 2 ? packed : plain).push_back(read);
    }
    WriteFile(in / "plain.fastq", Fastq(plain));
    WriteFile(in / "packed.fastq.gz", quarro_test::Gzip(Fastq(packed)));

    const Result result = RunOn({"-t", "3", "--barcode_kits", "SYN-BC12"});
    ASSERT_EQ(result.code, 0) << result.err << result.log;
    EXPECT_THAT(result.log, HasSubstr("Found 2 fastq files."));
    EXPECT_THAT(result.log, HasSubstr("Done in "));
    EXPECT_THAT(result.log, HasSubstr(" (80 reads)"));
    EXPECT_THAT(result.log, HasSubstr("arrangement files:  syn_arrangements.ini \n"));

    const auto rows = Summary(save);
    ASSERT_EQ(rows.size(), 161u);
    ASSERT_EQ(rows[0].size(), 18u);
    EXPECT_EQ(rows[0][0], "read_id");
    EXPECT_EQ(rows[0][17], "barcode_rear_end_index");
    const auto outputs = Outputs(save);
    EXPECT_EQ(outputs.size(), 160u);

    std::map<std::string, Read> truth;
    for (const auto* reads : {&plain, &packed}) {
        for (const Read& read : *reads) {
            truth[read.id] = read;
        }
    }
    int barcoded = 0, right = 0, wrong = 0, bare = 0, bareCalled = 0;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const auto& row = rows[r];
        ASSERT_EQ(row.size(), 18u) << r;
        const Read& read = truth.at(row[0]);
        const std::string& call = row[1];
        if (read.ends == 0) {
            ++bare;
            bareCalled += call != "unclassified";
        } else if (read.ends == 2) {
            ++barcoded;
            right += call == read.truth;
            wrong += call != read.truth && call != "unclassified";
        } else {
            // The kit scores an arrangement by its better end: a front barcode
            // alone may classify the read, but never as another barcode.
            EXPECT_THAT(call, ::testing::AnyOf(read.truth, "unclassified")) << read.id;
        }
        for (int end : {6, 12}) {
            if (row[end] == "[none]") {
                EXPECT_EQ(std::vector<std::string>(row.begin() + end + 1, row.begin() + end + 6),
                          std::vector<std::string>(5, "0"));
            }
        }
        const auto& [folder, record] = outputs.at(row[0]);
        EXPECT_EQ(folder, call);
        EXPECT_THAT(record.header, ::testing::EndsWith(" barcode=" + call));
        EXPECT_EQ(record.sequence, read.sequence);
    }
    EXPECT_GE(right, barcoded * 95 / 100) << right << " of " << barcoded;
    EXPECT_LE(wrong, barcoded / 100);
    EXPECT_LE(bareCalled, bare / 100 + 1);
    // Reads of barcode 2 come from runA and runB: one file per run id.
    EXPECT_TRUE(fs::exists(save / "barcode02" / "fastq_runid_runA_0_0.fastq"));
    EXPECT_TRUE(fs::exists(save / "barcode02" / "fastq_runid_runB_0_0.fastq"));
    EXPECT_TRUE(fs::exists(save / "unclassified" / "fastq_runid_runA_0_0.fastq"));
}

// A new file every "records_per_fastq" records of one run id and folder,
// gzip with --compress_fastq.
TEST_F(BarcoderTest, RotationAndCompression) {
    std::vector<Read> reads;
    for (int i = 0; i < 25; ++i) {
        reads.push_back(generator.Make("r" + std::to_string(i), "run", 2, 3));
    }
    WriteFile(in / "a.fastq", Fastq(reads));
    const Result result = RunOn({"-t", "2", "-q", "10", "--compress_fastq"});
    ASSERT_EQ(result.code, 0) << result.err << result.log;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(save / "barcode03")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fastq_runid_run_0_0.fastq.gz", "fastq_runid_run_0_1.fastq.gz",
                                               "fastq_runid_run_0_2.fastq.gz"}));
    const std::string last = quarro_test::Gunzip(ReadFile(save / "barcode03" / names[2]));
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 20);
}

// With --trim_barcodes every record is shorter than untrimmed by the row's
// two trimmed totals.
TEST_F(BarcoderTest, TrimmedTotals) {
    std::vector<Read> reads;
    for (int i = 0; i < 40; ++i) {
        reads.push_back(generator.Make("t" + std::to_string(i), "run", i % 4 == 0 ? 1 : 2, 1 + i % 12));
    }
    WriteFile(in / "a.fastq", Fastq(reads));
    const Result result = RunOn({"--trim_barcodes"});
    ASSERT_EQ(result.code, 0) << result.err << result.log;
    const auto rows = Summary(save);
    ASSERT_EQ(rows.size(), 41u);
    ASSERT_EQ(rows[0].size(), 20u);
    EXPECT_EQ(rows[0][18], "barcode_front_total_trimmed");
    EXPECT_EQ(rows[0][19], "barcode_rear_total_trimmed");
    std::map<std::string, std::size_t> lengths;
    for (const Read& read : reads) {
        lengths[read.id] = read.sequence.size();
    }
    const auto outputs = Outputs(save);
    int trimmedBoth = 0;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const auto& row = rows[r];
        ASSERT_EQ(row.size(), 20u);
        const int front = std::stoi(row[18]);
        const int rear = std::stoi(row[19]);
        EXPECT_GE(front, 0);
        EXPECT_GE(rear, 0);
        trimmedBoth += front > 0 && rear > 0;
        EXPECT_EQ(outputs.at(row[0]).second.sequence.size(), lengths.at(row[0]) - front - rear) << row[0];
    }
    EXPECT_GE(trimmedBoth, 25);
}

TEST_F(BarcoderTest, PrintKits) {
    const Result result = RunBarcoder(work, {"--print_kits", "-d", kKit}, save);
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out, "Available barcoding kits are:\nSYN-BC12\nSYN-RB12\n");
}

// Refused start-ups and runs: exit -1 (255) with their texts, no output.
TEST_F(BarcoderTest, Refusals) {
    WriteFile(in / "a.fastq", Fastq({generator.Make("x", "run", 2, 1)}));
    const struct {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"-t", "0"}, "Invalid number of threads: 0"},
        {{"-t", "-2"}, "Invalid number of threads: -2"},
        {{"--device", "cuda:0"}, "This build does not support GPU barcoding acceleration."},
        {{"--barcode_kits", "NOPE"},
         "Could not match any specified kit(s) \"NOPE\" with any compatible kits in the loaded "
         "configurations."},
        {{"--barcode_kits", "SYN-RB12", "--require_barcodes_both_ends"},
         "All configurations only have one barcode, so 'require_barcodes_both_ends' cannot be "
         "specified"},
        {{"--arrangements_files", ""}, "No arrangements files specified!"},
        {{"--arrangements_files", "missing.ini"}, "missing.ini"},
    };
    for (const auto& c : cases) {
        fs::remove_all(save);
        const Result result = RunOn(c.args);
        EXPECT_EQ(result.code, 255) << c.text;
        EXPECT_THAT(result.out + result.err, HasSubstr(c.text)) << result.out << result.err;
        EXPECT_FALSE(fs::exists(save / "unclassified")) << c.text;
    }
}

// Requiring both ends with single-barcode arrangements among the loaded
// ones is allowed, with a note; the run goes on.
TEST_F(BarcoderTest, BothEndsRequiredWithMixedArrangements) {
    WriteFile(in / "a.fastq", Fastq({generator.Make("x", "run", 2, 9)}));
    const Result result = RunOn({"--require_barcodes_both_ends"});
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_THAT(result.log, HasSubstr("Specifying 'require_barcodes_both_ends' whilst having "
                                      "barcode kits with only one barcode in the configuration"));
    EXPECT_THAT(result.log, HasSubstr("arrangement files:  syn_arrangements.ini "
                                      "syn_arrangements_single.ini\n"));
    EXPECT_EQ(Summary(save).size(), 2u);
}

// A record without a run id is dropped with a warning; one whose id is
// already being barcoded goes to "unclassified" with a full row; the run
// ends and counts only the written records.
TEST_F(BarcoderTest, DroppedAndDuplicateRecords) {
    std::string text = Fastq({generator.Make("dup", "run", 2, 5), generator.Make("dup", "run", 2, 6),
                              generator.Make("ok", "../../away", 0, 7)});
    text += "@norun read=1\nACGTACGT\n+\n55555555\n";
    // A title without '@' would be written back as no fastq record.
    text += "noat runid=run read=2\nACGTACGT\n+\n55555555\n";
    text += Fastq({generator.Make("after", "run", 0, 8)});
    // A run id too long for a file name: its file name is shortened.
    text += Fastq({generator.Make("long", std::string(300, 'r'), 0, 9)});
    WriteFile(in / "a.fastq", text);
    const Result result = RunOn({"-t", "1"});
    ASSERT_EQ(result.code, 0) << result.err << result.log;
    EXPECT_THAT(result.log, HasSubstr("Unable to detect run ID for read with ID norun. This read "
                                      "will not be processed."));
    EXPECT_THAT(result.log,
                HasSubstr("Invalid fastq record at line 17 of input file " + (in / "a.fastq").string() +
                          ": the title line does not start with '@'. Skipped lines 17 to 20; "
                          "reading goes on at line 21."));
    EXPECT_THAT(result.log, HasSubstr(" (5 reads)"));
    const auto rows = Summary(save);
    ASSERT_EQ(rows.size(), 6u);
    std::multiset<std::string> ids;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        EXPECT_EQ(rows[r].size(), 18u);
        ids.insert(rows[r][0]);
    }
    EXPECT_EQ(ids.count("dup"), 2u);
    EXPECT_EQ(ids.count("norun"), 0u);
    EXPECT_EQ(ids.count("after"), 1u);
    EXPECT_EQ(ids.count("long"), 1u);
    EXPECT_EQ(Outputs(save).count("long"), 1u);
    for (const auto& [id, file] : Outputs(save)) {
        EXPECT_NE(id.find("noat"), 0u) << file.first;
    }
    // A run id from a header cannot place a file outside its folder.
    EXPECT_TRUE(fs::exists(save / "unclassified" / "fastq_runid_.._.._away_0_0.fastq"));
    EXPECT_EQ(Outputs(save).count("ok"), 1u);
    EXPECT_FALSE(fs::exists(work.Path() / "away"));
}

// Faulty or hostile input beside 200 good records: every good record is
// barcoded and written, each fault is named with its file, and a sequence
// line of 1 GB (1 MB of gzip) costs no memory: the peak read from /proc
// stays far below the line.
TEST_F(BarcoderTest, FaultyInputsCostOnlyThemselves) {
    std::vector<Read> firstReads;
    std::vector<Read> secondReads;
    for (int i = 0; i < 200; ++i) {
        (i < 100 ? firstReads : secondReads)
            .push_back(generator.Make("g" + std::to_string(i), "run", 2, 1 + i % 12));
    }
    const std::string first = Fastq(firstReads);
    const std::string second = Fastq(secondReads);
    const std::uint64_t longLine = std::uint64_t{1000} << 20;
    struct Case {
        std::string name;
        std::function<void()> make;
        std::vector<std::string> args;
        int code;
        std::vector<std::string> logged;  // "<in>" stands for the input folder
        std::size_t rows;                 // each good read id twice when the files repeat
    };
    const std::vector<Case> cases = {
        {"long line",
         [&] {
             fs::create_directories(in);
             quarro_test::WriteGzipFile((in / "long.fastq.gz").string(), first + "@long runid=run\n",
                                        std::string(1 << 20, 'A'), longLine >> 20, "\n+\n!\n" + second);
         },
         {},
         0,
         {"Invalid fastq record at line 401 of input file <in>/long.fastq.gz: line 402 is longer than "
          "16777216 bytes. Skipped lines 401 to 404; reading goes on at line 405.",
          "Successfully finished input file <in>/long.fastq.gz (200 reads)"},
         200},
        {"invalid record",
         [&] { WriteFile(in / "bad.fastq", first + "@bad runid=run\nACGTACGT\n+\n!!!!\n" + second); },
         {},
         0,
         {"Invalid fastq record at line 401 of input file <in>/bad.fastq: Sequence is not the same length as "
          "the qstring. Skipped lines 401 to 404; reading goes on at line 405.",
          "Successfully finished input file <in>/bad.fastq (200 reads)"},
         200},
        {"repeated file",
         [&] {
             WriteFile(in / "a.fastq", first + second);
             WriteFile(in / "b.fastq", first + second);
         },
         {},
         0,
         {" was read before from input file <in>/", "; its record is written again.",
          " repeated 200 read IDs read before in this run; their records were written again."},
         400},
        {"threads", [&] { WriteFile(in / "a.fastq", first); }, {"-t", "1000000"}, 255, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(in);
        fs::remove_all(save);
        c.make();
        std::vector<std::string> args{"-i", in.string(),      "-s",      save.string(), "-d",
                                      kKit, "--barcode_kits", "SYN-BC12"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result result = quarro_test::RunProcessWithPeak(kExe, work, args, save);
        if (!quarro_test::CheckFaultyInputRun(result, c.code, c.logged, in, save / "barcoding_summary.txt",
                                              longLine / 4)) {
            continue;
        }
        const auto rows = Summary(save);
        ASSERT_EQ(rows.size(), c.rows + 1);
        std::map<std::string, int> written;
        for (std::size_t r = 1; r < rows.size(); ++r) {
            ++written[rows[r][0]];
        }
        ASSERT_EQ(written.size(), 200u);
        for (const Read& read : firstReads) {
            EXPECT_EQ(written[read.id], static_cast<int>(c.rows / 200)) << read.id;
        }
        EXPECT_EQ(Outputs(save).size(), 200u);
    }
}

// Output that cannot be written fails the run instead of reporting success:
// a summary that cannot be opened, and a worker whose fastq folder cannot
// be made (it ends the run with its text).
TEST_F(BarcoderTest, UnwritableOutputFailsTheRun) {
    WriteFile(in / "a.fastq", Fastq({generator.Make("x", "run", 0, 1)}));
    for (const char* blocked : {"barcoding_summary.txt", "unclassified"}) {
        fs::remove_all(save);
        fs::create_directories(save / blocked);
        if (std::string(blocked) == "unclassified") {
            fs::remove(save / blocked);
            WriteFile(save / blocked, "a file where the folder would go");
        }
        const Result result = RunOn({"-t", "2"});
        EXPECT_EQ(result.code, 255) << blocked;
        EXPECT_THAT(result.log, HasSubstr(". Exiting.")) << blocked;
        EXPECT_THAT(result.log, Not(HasSubstr("Done in "))) << blocked;
    }
}

// Corrupt gzip input ends its file with the file-level error; the other
// file goes on.
TEST_F(BarcoderTest, CorruptGzipEndsOnlyItsFile) {
    WriteFile(in / "a.fastq", Fastq({generator.Make("x", "run", 2, 1)}));
    WriteFile(in / "b.fastq.gz", "not gzip at all");
    const Result result = RunOn({});
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_THAT(result.log, HasSubstr("Error while processing input file " + (in / "b.fastq.gz").string()));
    EXPECT_THAT(result.log,
                HasSubstr("Successfully finished input file " + (in / "a.fastq").string() + " (1 reads)"));
}

}  // namespace

namespace {

// The verbose log shows the first ten candidates of a read, no more.
TEST_F(BarcoderTest, VerboseLogShowsTenCandidates) {
    WriteFile(in / "a.fastq", Fastq({generator.Make("one", "run", 2, 4)}));
    // With a minimum score that every arrangement reaches, all 24 of the kit
    // are candidates.
    const Result result = RunOn({"--barcode_kits", "SYN-BC12", "--verbose_logs", "--min_score=-1000"});
    ASSERT_EQ(result.code, 0) << result.err;
    std::string verbose;
    for (const auto& entry : fs::directory_iterator(save)) {
        if (entry.path().filename().string().rfind("read_processor_verbose_log-", 0) == 0) {
            verbose += ReadFile(entry.path());
        }
    }
    int shown = 0;
    for (std::size_t at = verbose.find("normalised ID:  "); at != std::string::npos;
         at = verbose.find("normalised ID:  ", at + 1)) {
        ++shown;
    }
    EXPECT_EQ(shown, 10) << verbose;
    EXPECT_THAT(verbose, HasSubstr("Done with read one"));
}

}  // namespace

namespace {

// Cells of one column of a tab-separated file with a header line, by the
// value of its "read_id" column.
std::map<std::string, std::string> ColumnByReadId(const fs::path& file, const std::string& name) {
    const auto lines = Split(ReadFile(file), '\n');
    std::map<std::string, std::string> cells;
    if (lines.empty()) {
        return cells;
    }
    const auto header = Split(lines[0], '\t');
    const auto idAt = std::find(header.begin(), header.end(), "read_id") - header.begin();
    const auto valueAt = std::find(header.begin(), header.end(), name) - header.begin();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto row = Split(lines[i], '\t');
        if (row.size() == header.size()) {
            cells[row[idAt]] = row[valueAt];
        }
    }
    return cells;
}

// Simulated barcoded reads, called by the basecaller once with its own
// barcoding stage and once without: the barcoder, over the unbarcoded
// fastq, gives every read the arrangement the stage gave it.
TEST_F(BarcoderTest, AgreesWithTheBasecallersStage) {
    const std::string source = QUARRO_SOURCE_DIR;
    const fs::path sim = work.Path() / "sim";
    const std::string simulate =
        "/usr/bin/python3 " + Quote(source + "/tools/simulator/simulate.py") + " --out " +
        Quote(sim.string()) + " --seed 28 --num-reads 48 --reads-per-file 48 --length-median 500 " +
        "--length-sigma 0.2 --length-min 300 --length-max 900 --contig-sizes 30000 --barcodes " +
        Quote(kKit + "/syn_barcodes.fasta") + " > /dev/null";
    ASSERT_EQ(std::system(simulate.c_str()), 0);
    const auto basecall = [&](const fs::path& out, bool barcoding) {
        std::string command = Quote(QUARRO_BASECALLER_EXE) + " -i " + Quote((sim / "multi").string()) +
                              " -s " + Quote(out.string()) + " -c " +
                              Quote(source + "/data/dna_qro001_fast.cfg") + " --data_path " +
                              Quote(source + "/data") + " --disable_pings -z" +
                              (barcoding ? " --barcode_kits SYN-BC12" : "") + " > /dev/null 2>&1";
        return std::system(command.c_str());
    };
    ASSERT_EQ(basecall(work.Path() / "called", false), 0);
    ASSERT_EQ(basecall(work.Path() / "staged", true), 0);

    const Result result = RunBarcoder(work,
                                      {"-i", (work.Path() / "called").string(), "-s", save.string(), "-d",
                                       kKit, "--barcode_kits", "SYN-BC12", "-t", "2"},
                                      save);
    ASSERT_EQ(result.code, 0) << result.err;
    const auto staged =
        ColumnByReadId(work.Path() / "staged" / "sequencing_summary.txt", "barcode_arrangement");
    const auto barcoded = ColumnByReadId(save / "barcoding_summary.txt", "barcode_arrangement");
    ASSERT_EQ(barcoded.size(), 48u);
    ASSERT_EQ(staged.size(), 48u);
    int classified = 0;
    for (const auto& [id, arrangement] : barcoded) {
        EXPECT_EQ(arrangement, staged.at(id)) << id;
        classified += arrangement != "unclassified";
    }
    EXPECT_GT(classified, 0);
}

}  // namespace

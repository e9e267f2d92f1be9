// Pair discovery over small index tables written here: the gap and length
// limits at their edges, grouping by run and channel text, the file column,
// rows outside the listing, reads listed twice and the telemetry report of
// every candidate.

#include <gtest/gtest.h>

#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "apps/basecaller_1d2/Basecall1D2Params.h"
#include "apps/basecaller_1d2/ReadPairDiscovery.h"
#include "common/CapturedLog.h"
#include "telemetry/BasecallTelemetry.h"

namespace {

using DataSource::FilePair;
using Quarro::Fast5Listing;
using quarro_test::TempFolder;

// The cells are kept as text so that a test can write exactly what the index should hold, such as
// channel "07", an empty cell or a start of "11.4999".
struct Row {
    std::string file, id, run, channel, start, duration, length;
};

// The columns are in the order in which WriteIndex writes the fields of a Row; the two have to
// change together.
const std::string kHeader =
    "filename\tread_id\trun_id\tchannel\tstart_time\tduration\tsequence_length_template";

std::string WriteIndex(const TempFolder& dir, const std::vector<Row>& rows,
                       const std::string& header = kHeader) {
    const std::string path = dir.File("index.txt");
    // The stream is closed when the function returns, so the file is complete before a caller
    // reads it. The name is the same for each call, so a second index in one folder replaces the
    // first.
    std::ofstream out(path);
    out << header << "\n";
    for (const Row& r : rows) {
        out << r.file << "\t" << r.id << "\t" << r.run << "\t" << r.channel << "\t" << r.start << "\t"
            << r.duration << "\t" << r.length << "\n";
    }
    return path;
}

// Maps a file name to its folder; the expected paths are folder, slash and name. These files need
// not exist, because discovery works from the index and this listing alone. The name with a space
// is listed on purpose: only the way the index is read can keep it from matching.
const Fast5Listing kListing{{"a.fast5", "/in"}, {"b.fast5", "/in/sub"}, {"my a.fast5", "/in"}};

// Starts from an empty list on each call, so results do not pile up between cases. Telemetry is
// optional, and exceptions pass through to the test.
std::list<FilePair> Find(const std::string& index, DataSource::BasecallTelemetry* telemetry = nullptr) {
    std::list<FilePair> pairs;
    Quarro::FindReadPairs(index, kListing, telemetry, pairs);
    return pairs;
}

TEST(ReadPairDiscovery, GapAndLengthLimitsAtTheirEdges) {
    // The first read ends at 11.0 s; the second starts `start` later.
    struct Case {
        // The text goes into the start_time column as it stands, so it is a time on the same clock
        // as the first read: 11.4999 against the end at 10 + 1 = 11 is a gap of 0.4999.
        const char* name;
        std::string start;
        std::string length1, length2;
        bool paired;
    };
    // Both limits are exclusive. 11.5 - 11 is exactly 0.5 in binary too, so that edge does not
    // hang on rounding. A start of 10.5 gives a gap of -0.5, which is accepted. A shorter read of
    // 800 against 1000 is refused and 801 accepted, whichever of the two comes first; a length of
    // 0 does not pair, not even with another 0.
    const std::vector<Case> cases{
        {"gap just below 0.5", "11.4999", "1000", "1000", true},
        {"gap of exactly 0.5", "11.5", "1000", "1000", false},
        {"overlapping reads", "10.5", "1000", "1000", true},
        {"lengths 1000 and 800", "11.1", "1000", "800", false},
        {"lengths 1000 and 801", "11.1", "1000", "801", true},
        {"lengths 801 and 1000", "11.1", "801", "1000", true},
        {"lengths 800 and 1000", "11.1", "800", "1000", false},
        {"two empty reads", "11.1", "0", "0", false},
        {"one empty read", "11.1", "1000", "0", false},
    };
    for (const Case& c : cases) {
        TempFolder dir;
        const auto index = WriteIndex(dir, {{"a.fast5", "r1", "run", "7", "10", "1", c.length1},
                                            {"a.fast5", "r2", "run", "7", c.start, "1", c.length2}});
        const auto pairs = Find(index);
        EXPECT_EQ(pairs.size(), c.paired ? 1u : 0u) << c.name;
        // EXPECT_EQ does not stop the test, so the list is checked again before front(), which
        // must not be called on an empty list.
        if (c.paired && !pairs.empty()) {
            EXPECT_EQ(pairs.front(), (FilePair{"/in/a.fast5", "/in/a.fast5", "r1", "r2"})) << c.name;
        }
    }
}

TEST(ReadPairDiscovery, GroupsByRunAndChannelTextAndOrdersByStartTime) {
    TempFolder dir;
    // Rows out of time order; r3 and r1 are in another file; "07" is not "7".
    const auto index = WriteIndex(dir, {{"a.fast5", "r2", "run", "7", "11.2", "1", "500"},
                                        {"b.fast5", "r1", "run", "7", "10", "1", "500"},
                                        {"b.fast5", "r3", "run", "7", "12.3", "1", "500"},
                                        {"a.fast5", "x1", "run", "07", "12.4", "1", "500"},
                                        {"a.fast5", "y1", "other", "7", "10.1", "1", "500"},
                                        {"a.fast5", "x0", "run", "5", "0", "1", "500"}});
    const std::list<FilePair> expected{{"/in/sub/b.fast5", "/in/a.fast5", "r1", "r2"},
                                       {"/in/a.fast5", "/in/sub/b.fast5", "r2", "r3"}};
    // Lists compare element by element, so the order of the pairs is checked as well.
    EXPECT_EQ(Find(index), expected);
}

TEST(ReadPairDiscovery, FileColumnAndRowsOutsideTheListing) {
    TempFolder dir;
    // r3 starts at 12.2, just as r4 does, but its file is not listed. Such rows have to go before
    // neighbours are formed, or r3 could stand between r2 and r4 and cost their pair.
    const std::vector<Row> rows{{"a.fast5", "r1", "run", "1", "10", "1", "500"},
                                {"a.fast5", "r2", "run", "1", "11.1", "1", "500"},
                                {"c.fast5", "r3", "run", "1", "12.2", "1", "500"},
                                {"a.fast5", "r4", "run", "1", "12.2", "1", "500"}};
    // Only "filename_fast5": it is used.
    const std::string alternative =
        "filename_fast5\tread_id\trun_id\tchannel\tstart_time\tduration\tsequence_length_template";
    EXPECT_EQ(Find(WriteIndex(dir, rows, alternative)).size(), 2u);  // r1-r2, r2-r4 (c.fast5 is not listed)

    // Both: "filename" wins (the second column names no listed file).
    {
        // The block closes the stream, and so flushes the rows, before Find opens the file.
        std::ofstream out(dir.File("both.txt"));
        out << "filename\tfilename_fast5\tread_id\trun_id\tchannel\tstart_time\tduration\tsequence_length_"
               "template\n"
            << "a.fast5\tz.fast5\tr1\trun\t1\t10\t1\t500\n"
            << "a.fast5\tz.fast5\tr2\trun\t1\t11.1\t1\t500\n";
    }
    // z.fast5 is not in the listing, so taking the file names from the second column would give no
    // pair at all.
    EXPECT_EQ(Find(dir.File("both.txt")).size(), 1u);

    // A name with a space is read up to the space and matches no listed
    // file; no listed file at all gives no pair and no error.
    {
        // Cut at the space, the name becomes "my", which is not a key of the listing although the
        // full name is.
        std::ofstream out(dir.File("space.txt"));
        out << kHeader << "\n"
            << "my a.fast5\tr1\trun\t1\t10\t1\t500\n"
            << "my a.fast5\tr2\trun\t1\t11.1\t1\t500\n";
    }
    EXPECT_TRUE(Find(dir.File("space.txt")).empty());

    // Empty cells take the defaults: start and duration 0.0 pair the reads.
    {
        std::ofstream out(dir.File("empty.txt"));
        out << kHeader << "\n"
            << "a.fast5\t\t\t1\t\t\t500\n"
            << "a.fast5\tr2\t\t1\t\t\t500\n";
    }
    // Both reads start and end at 0.0, a gap of 0, and their empty run ids count as equal. The
    // first read keeps its empty id in the pair.
    EXPECT_EQ(Find(dir.File("empty.txt")), (std::list<FilePair>{{"/in/a.fast5", "/in/a.fast5", "", "r2"}}));
}

TEST(ReadPairDiscovery, AReadListedTwiceIsACandidateWithItselfAndWarnedAbout) {
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::list<FilePair> pairs;
    };
    // The pre-alignment leaves a read paired with itself uncalled; discovery
    // keeps the candidate so that it is accounted for.
    const std::vector<Case> cases{
        // A row listed twice: r1 with itself, then r1 with r2.
        {"duplicated row",
         {{"a.fast5", "r1", "run", "1", "10", "1", "500"},
          {"a.fast5", "r1", "run", "1", "10", "1", "500"},
          {"a.fast5", "r2", "run", "1", "11.1", "1", "500"}},
         {{"/in/a.fast5", "/in/a.fast5", "r1", "r1"}, {"/in/a.fast5", "/in/a.fast5", "r1", "r2"}}},
        // The second read's row naming the first read.
        {"second row names the first read",
         {{"a.fast5", "r1", "run", "1", "10", "1", "500"}, {"a.fast5", "r1", "run", "1", "11.1", "1", "500"}},
         {{"/in/a.fast5", "/in/a.fast5", "r1", "r1"}}},
    };
    for (const Case& c : cases) {
        TempFolder dir;
        // It must exist before Find runs in order to catch the warning, and a new one for each
        // case keeps earlier text out.
        quarro_test::CapturedLog log;
        EXPECT_EQ(Find(WriteIndex(dir, c.rows)), c.pairs) << c.name;
        EXPECT_NE(log.Text().find("warning: The index file lists read 'r1' more than once; a read is not "
                                  "paired with itself: that candidate comes back uncalled."),
                  std::string::npos)
            << c.name << "\n"
            << log.Text();
    }
}

TEST(ReadPairDiscovery, RowsOutsideTheListingAreCountedInOneWarning) {
    struct Case {
        std::vector<std::string> files;
        std::string warning;
    };
    // At most five files are named and the rest are counted as files, not reads: seven files leave
    // "2 more files". Singular and plural follow the count. With no row left out the log must stay
    // empty.
    const std::vector<Case> cases{
        {{"c.fast5", "d.fast5", "c.fast5"},
         "warning: Left out 3 reads of the index file whose fast5 file is not in the input folder: "
         "'c.fast5' (2 reads), 'd.fast5' (1 read).\n"},
        {{"f1", "f2", "f3", "f4", "f5", "f6", "f7"},
         "warning: Left out 7 reads of the index file whose fast5 file is not in the input folder: "
         "'f1' (1 read), 'f2' (1 read), 'f3' (1 read), 'f4' (1 read), 'f5' (1 read), and 2 more files.\n"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        TempFolder dir;
        // These two always form the one expected pair. The added rows start at 12, before r2 ends
        // at 12.1, so one that was wrongly kept would give further pairs.
        std::vector<Row> rows{{"a.fast5", "r1", "run", "1", "10", "1", "500"},
                              {"a.fast5", "r2", "run", "1", "11.1", "1", "500"}};
        for (const std::string& file : c.files) {
            // The row count makes the ids differ (x2, x3 and so on), so no warning about a read
            // listed twice joins the text that is compared whole below.
            rows.push_back({file, "x" + std::to_string(rows.size()), "run", "1", "12", "1", "500"});
        }
        quarro_test::CapturedLog log;
        EXPECT_EQ(Find(WriteIndex(dir, rows)).size(), 1u);
        EXPECT_EQ(log.Text(), c.warning);
    }
}

TEST(ReadPairDiscovery, MissingColumnsAreNamedInOrder) {
    const std::vector<std::string> columns{"read_id",    "run_id",   "channel",
                                           "start_time", "duration", "sequence_length_template"};
    // Each round leaves out one column and keeps the others, so the message can be right only by
    // naming that very column.
    for (const std::string& missing : columns) {
        TempFolder dir;
        std::string header = "filename";
        for (const std::string& column : columns) {
            if (column != missing) {
                header += "\t" + column;
            }
        }
        const std::string path = dir.File("index.txt");
        // The temporary stream closes at the end of this statement, so the file is complete for
        // Find. It has no data rows: the header alone must trigger the error.
        std::ofstream(path) << header << "\n";
        try {
            Find(path);
            // Reached only if Find did not throw. The failure is recorded without ending the loop,
            // so the remaining columns are still tried.
            ADD_FAILURE() << missing;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Required column \"" + missing + "\" not found in 1d2 index file: " + path);
        }
    }
    TempFolder dir;
    const std::string path = dir.File("index.txt");
    // The file column may have either of two names, so its message has to give both.
    std::ofstream(path) << "read_id\trun_id\tchannel\tstart_time\tduration\tsequence_length_template\n";
    try {
        Find(path);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Required column \"filename\" or \"filename_fast5\" not found in 1d2 index file: " + path);
    }
    // A file that cannot be opened raises the same exception type; its text is left open here.
    EXPECT_THROW(Find(dir.File("absent.txt")), std::runtime_error);
}

TEST(ReadPairDiscovery, EveryCandidateIsReportedToTheTelemetry) {
    TempFolder dir;
    Quarro::Basecall1D2Params params;
    DataSource::BasecallTelemetry telemetry("0.0", params, dir.Str(), true);
    // Three reads of one channel: two candidates, both pairs; a lone read of
    // another channel: none. The second read of length 0 gives an infinite
    // ratio and no failure.
    const auto index = WriteIndex(dir, {{"a.fast5", "r1", "run", "1", "10", "1", "500"},
                                        {"a.fast5", "r2", "run", "1", "11.1", "1", "500"},
                                        {"a.fast5", "r3", "run", "1", "12.2", "1", "0"},
                                        {"a.fast5", "r4", "run", "2", "10", "1", "500"}});
    // r1 and r2 are returned as a pair. r2 and r3 are also neighbours, 0.1 s apart, but the length
    // of 0 refuses them, so the telemetry counts two candidates against one pair.
    EXPECT_EQ(Find(index, &telemetry).size(), 1u);
    // at() below throws for an unknown key, so the run's entry is asserted first.
    ASSERT_EQ(telemetry.runs.count("run"), 1u);
    EXPECT_EQ(telemetry.runs.at("run").cumulative.potential_candidate_pairs_count, 2u);
}

}  // namespace

// Whole runs over small fixtures that a damaged file, a mistyped option or
// an unlucky input folder makes of the example reads: every case ends as it
// should (refused at start-up, or run to the end), says once what happened,
// naming the file, the list or the setting, and writes every good read.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Fast5Patch.h"
#include "apps/basecaller/RunOutputs.h"
#include "apps/basecaller/TestSupport.h"

namespace {

using namespace basecaller_test;

// Runs the real program once per table entry and checks its exit code, its messages and the reads
// it wrote. A plain run over the untouched fixture first supplies the reference ids. Each case
// then gets its own temporary folder with a copy of the fixture, which its `prepare` step may
// damage, add files beside or run with other options. Defaults are filled in only after that step,
// so a case's own options stand. Refused runs are checked for leaving no reads, and completed runs
// for writing exactly the expected set.
const std::string kDataPath = std::string(QUARRO_SOURCE_DIR) + "/data";
// Cases patch the copy in their own input folder, so this file stays intact for the cases after
// them.
const fs::path kMulti =
    fs::path(QUARRO_TEST_DATA_DIR) / "simulated" / "multi" / "QRO57075_pass_c4336886_0.fast5";
// Two of its reads, each the only one of its length (in samples).
constexpr std::uint64_t kChunkedLength = 3690;
// The patch helpers are given a length to pick the read, while the checks look for its id, so each
// length and id here must belong to the same read.
const std::string kChunkedRead = "01f6224b-e94c-474d-bb9a-673042bff45e";
// This number also appears in the message expected for the zero-duration case, so the two must
// change together.
constexpr std::uint32_t kZeroLength = 2982;
const std::string kZeroRead = "a8135b91-2b90-46b1-8c80-2fde3cc49671";

// The ids of the fixture's reads, as a plain run writes them.
const std::set<std::string>& AllIds() {
    // The reference run happens once, on the first call. The ids are copied out before the
    // temporary folder is removed, and later calls return the same set.
    static const std::set<std::string> ids = [] {
        TempDir dir;
        fs::create_directories(dir.path() / "in");
        fs::copy_file(kMulti, dir.path() / "in" / kMulti.filename());
        const Result plain = runProgram(
            dir, {"-i", dir.str("in"), "-s", dir.str("out"), "-c", kDataPath + "/dna_qro001_fast.cfg",
                  "--data_path", kDataPath, "--disable_pings"});
        // A fatal assertion cannot be used here because the lambda returns a value, so a failed
        // run is reported and its ids are still read.
        EXPECT_EQ(plain.code, 0) << plain.err;
        return keys(readFastq(dir.path() / "out"));
    }();
    return ids;
}

// A single-read file of the oldest format whose index of the root group
// cannot be read: no entry names a read, so not even its layout is known.
void WriteDamagedSingleRead(const fs::path& to) {
    std::string bytes = ReadFile(fs::path(QUARRO_TEST_DATA_DIR) / "data_api" / "fast5" / "single_read.fast5");
    const std::size_t tree = bytes.find("TREE");
    // A fatal assertion ends only this helper; its caller goes on, without the damaged file having
    // been written.
    ASSERT_NE(tree, std::string::npos);
    // XOR with a nonzero value changes the byte whatever it held, and the file keeps its length.
    bytes[tree + 25] = static_cast<char>(bytes[tree + 25] ^ 0x5A);
    bytes[tree + 26] = static_cast<char>(bytes[tree + 26] ^ 0xA5);
    WriteFile(to, bytes);
}

// Tells which of the fixture's reads a completed run must write. OnlyTheFirst means the smallest
// id, since the reference ids are a sorted set.
enum class Written { AllButMissing, None, OnlyTheFirst };

// The last two fields have defaults, so an entry may stop after its closing text.
struct Case {
    std::string name;
    // Fills the input folder (holding a copy of the fixture) and adds options.
    std::function<void(const TempDir&, const fs::path& in, std::vector<std::string>& args)> prepare;
    int code;                       // 255: refused at start-up
    // Parts of messages, matched as substrings. An empty list checks nothing, so a case without
    // texts does not prove that the run was silent.
    std::vector<std::string> said;  // on standard error, each exactly once
    // Looked at only for runs that complete; a refused case leaves the loop before this check.
    std::set<std::string> missing;  // reads the run must not write, each named on standard error
    std::string closing;            // the closing counts, when any
    Written written = Written::AllButMissing;
    // True demands that the save path was not created. False demands that it was created, but
    // holds no reads.
    bool refusedBeforeSavePath = true;  // for a refused case
};

TEST(HostileInputRunTest, EachCaseSaysWhatHappenedOnceAndWritesTheGoodReads) {
    const std::set<std::string>& ids = AllIds();
    // Eight is also the count in the message about a list that names no read. A fatal check is
    // needed because later code takes the first id of the set.
    ASSERT_EQ(ids.size(), 8u);
    std::vector<Case> cases = {
        {"a chunk of 2^30 samples declared by one read's signal",
         [](const TempDir&, const fs::path& in, std::vector<std::string>&) {
             // 1u << 30 is 1073741824 elements, and at two bytes a sample 2147483648 bytes, the
             // two figures in the expected message.
             ASSERT_TRUE(
                 quarro_test::PatchSignalChunk((in / kMulti.filename()).string(), kChunkedLength, 1u << 30));
         },
         0,
         {"declares chunks of 1073741824 elements (2147483648 bytes), larger than the data set itself (3690 "
          "elements)"},
         {kChunkedRead},
         "0 input files and 1 read could not be read"},
        {"a duration of 0 beside the read's stored samples",
         [](const TempDir&, const fs::path& in, std::vector<std::string>&) {
             ASSERT_TRUE(quarro_test::PatchReadDuration((in / kMulti.filename()).string(), kZeroLength, 0));
         },
         0,
         {"declares a duration of 0 but its file stores 2982 samples for it: none is read, and the read is "
          "not "
          "called."},
         {kZeroRead},
         "0 reads could not be read, 0 second copies of read ids were skipped and 1 read could not be "
         "called"},
        {"a read-id list that names no read of the input",
         [](const TempDir& dir, const fs::path&, std::vector<std::string>& args) {
             // Neither line matches a read, yet the run still ends with exit code 0; only the
             // message and the empty output show it.
             WriteFile(dir.path() / "ids.txt", "not-a-read\nnor-this-one\n");
             args.insert(args.end(), {"-l", dir.str("ids.txt")});
         },
         0,
         {"The read id list ",
          "ids.txt names none of the 8 reads of this run's input files; no read was called."},
         {},
         "",
         Written::None},
        {"a read-id list that names one read",
         [&ids](const TempDir& dir, const fs::path&, std::vector<std::string>& args) {
             // Writes the smallest id to the list, the same one that OnlyTheFirst later expects in
             // the output.
             WriteFile(dir.path() / "ids.txt", *ids.begin() + "\n");
             args.insert(args.end(), {"-l", dir.str("ids.txt")});
         },
         0,
         {},
         {},
         "",
         Written::OnlyTheFirst},
        {"a read-id list that is a device",
         [](const TempDir&, const fs::path&, std::vector<std::string>& args) {
             // This device never reaches an end of file, so reading it whole would not finish; the
             // refusal has to come from the kind of file.
             args.insert(args.end(), {"-l", "/dev/zero"});
         },
         255,
         {"Could not load readIdWhitelist file: '/dev/zero': it is not a regular file."},
         {},
         "",
         Written::None,
         false},
        {"a configuration file that is a device",
         [](const TempDir&, const fs::path&, std::vector<std::string>& args) {
             // Because `-c` is present, the loop below does not add the default configuration.
             args.insert(args.end(), {"-c", "/dev/zero"});
         },
         255,
         {"Error reading config file: '/dev/zero': it is not a regular file."},
         {},
         "",
         Written::None},
        {"a damaged single-read file beside the good reads",
         [](const TempDir&, const fs::path& in, std::vector<std::string>&) {
             // Nothing is expected to be missing: the damaged file counts as one unreadable input
             // file, and the eight good reads are still written.
             WriteDamagedSingleRead(in / "damaged_single.fast5");
         },
         0,
         {"damaged_single.fast5\" is damaged: 3 of its 3 entries cannot be read and no readable entry names "
          "a "
          "read"},
         {},
         "1 input file and 0 reads could not be read"},
        {"2000 empty fast5 files beside the good reads",
         [](const TempDir&, const fs::path& in, std::vector<std::string>&) {
             // The closing line must count every one of these files, while the message text is
             // checked for the last one only.
             for (int i = 0; i < 2000; ++i) {
                 WriteFile(in / ("empty_" + std::to_string(i) + ".fast5"), "");
             }
         },
         0,
         {"empty_1999.fast5\": Could not open file"},
         {},
         "2000 input files and 0 reads could not be read"},
        {"no CPU thread per caller",
         [](const TempDir&, const fs::path&, std::vector<std::string>& args) {
             args.insert(args.end(), {"--cpu_threads_per_caller", "0"});
         },
         255,
         {"Invalid cpu_threads_per_caller 0: it must be at least 1."},
         {},
         "",
         Written::None},
        {"64 callers of 4 threads",
         [](const TempDir&, const fs::path&, std::vector<std::string>& args) {
             // That is 256 threads for eight reads, so most callers find no work; the run must
             // still end normally with every read written.
             args.insert(args.end(), {"--num_callers", "64", "--cpu_threads_per_caller", "4"});
         },
         0,
         {},
         {},
         ""},
    };
    // Root could open the file, and the expected error would not appear.
    if (::geteuid() != 0) {  // permissions do not bind root
        cases.push_back({"an input file nobody may read",
                         [](const TempDir&, const fs::path& in, std::vector<std::string>&) {
                             // A full copy of the fixture: if it could be opened, its reads would
                             // repeat ids already present instead of counting as an unreadable
                             // file.
                             fs::copy_file(kMulti, in / "locked.fast5");
                             fs::permissions(in / "locked.fast5", fs::no_perms);
                         },
                         0,
                         {"locked.fast5\": Permission denied."},
                         {},
                         "1 input file and 0 reads could not be read"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path in = dir.path() / "in";
        fs::create_directories(in);
        fs::copy_file(kMulti, in / kMulti.filename());
        const fs::path save = dir.path() / "out";
        std::vector<std::string> args{"-i",      in.string(),      "-s", save.string(), "--data_path",
                                      kDataPath, "--disable_pings"};
        // Runs after the fixture is copied, so it can patch the copy, and before the defaults are
        // added, so its options are seen. A fatal assertion inside it leaves only the lambda, and
        // the program is still run.
        c.prepare(dir, in, args);
        // The defaults of these cases where a case names none.
        for (const auto& [option, value] :
             {std::pair<std::string, std::string>{"-c", kDataPath + "/dna_qro001_fast.cfg"},
              {"--cpu_threads_per_caller", "2"}}) {
            // Adds a default only when the option is absent, so no option is passed twice and a
            // case such as 0 threads keeps its value.
            if (std::find(args.begin(), args.end(), option) == args.end()) {
                args.insert(args.end(), {option, value});
            }
        }
        const Result result = runProgram(dir, args);
        // A wrong exit code ends the whole test here, so the cases after it do not run.
        ASSERT_EQ(result.code, c.code) << result.err;
        for (const std::string& text : c.said) {
            const std::size_t first = result.err.find(text);
            // The output is cut to 4000 characters because a run with thousands of bad files can
            // log a great deal.
            EXPECT_NE(first, std::string::npos) << text << "\n" << result.err.substr(0, 4000);
            // If the text was not found at all, `first + 1` wraps to 0 and this search also finds
            // nothing, so only the check above fails.
            EXPECT_EQ(result.err.find(text, first + 1), std::string::npos) << "said twice: " << text;
        }
        if (!c.closing.empty()) {
            EXPECT_NE(result.err.find(c.closing), std::string::npos) << result.err.substr(0, 4000);
        }
        if (c.code != 0) {
            // The two values must differ: a case refused before the save path must leave no
            // folder, and the other kind must leave one.
            EXPECT_NE(fs::exists(save), c.refusedBeforeSavePath);
            EXPECT_TRUE(!fs::exists(save) || readFastq(save).empty());
            // A refused run has no success line and no reads to compare.
            continue;
        }
        EXPECT_NE(result.out.find("Basecalling completed successfully."), std::string::npos);
        std::set<std::string> expected = ids;
        if (c.written != Written::AllButMissing) {
            expected =
                c.written == Written::None ? std::set<std::string>() : std::set<std::string>{*ids.begin()};
        }
        for (const std::string& id : c.missing) {
            EXPECT_NE(result.err.find(id), std::string::npos) << id;
            // Each missing read must be named in the errors and absent from the output, so no read
            // is lost without a message.
            expected.erase(id);
        }
        EXPECT_EQ(keys(readFastq(save)), expected);
    }
}

}  // namespace

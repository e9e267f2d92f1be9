/*
 * Checks how FASTQ records end up on disk: file names, rotation, compression, shortened run ids
 * and failures. A test opens a writer on a temporary folder, hands it records with a slot, run id,
 * file key, folder and batch id, then reads the files back. Before reading, it flushes or closes a
 * slot, closes a batch or lets the writer's destructor run, because records can still sit in a
 * buffer. The expected names join run id, batch and index, as in fastq_runid_run_0_2.fastq, with
 * .gz added when compressed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/CapturedLog.h"
#include "data_source/FastqWriter.h"
#include "data_source/OutputTestSupport.h"
#include "data_source/Resume.h"

namespace {

using Common::BasecallFastqWriter;
using Common::FastQRecord;
using data_source_test::CountRecords;
using data_source_test::Gunzip;
using data_source_test::ListFiles;
using data_source_test::ReadFile;
using data_source_test::TempFolder;

FastQRecord Record(int n) { return FastQRecord("@read" + std::to_string(n) + " runid=run", "ACGT", "!!II"); }

// With a limit of 3, seven records fill two files and leave Record(6) alone in the third (3 + 3 +
// 1). A limit of 0 switches rotation off, so the same records stay in one file.
TEST(FastqWriter, RotatesAfterRecordsPerFileAndKeepsOneFileWithoutLimit) {
    for (std::uint64_t limit : {3, 0}) {
        TempFolder dir;
        {
            // The inner scope destroys the writer before the files are read, which closes the
            // last, partly filled file.
            BasecallFastqWriter writer(dir.Str(), limit, false, 1, false);
            for (int i = 0; i < 7; ++i) {
                writer.Write(0, Record(i), "run", "00_0", dir.Str(), 0);
            }
        }
        if (limit == 3) {
            ASSERT_EQ(ListFiles(dir.Path()),
                      (std::vector<std::string>{"fastq_runid_run_0_0.fastq", "fastq_runid_run_0_1.fastq",
                                                "fastq_runid_run_0_2.fastq"}));
            EXPECT_EQ(CountRecords(ReadFile(dir.Path() / "fastq_runid_run_0_0.fastq")), 3u);
            EXPECT_EQ(CountRecords(ReadFile(dir.Path() / "fastq_runid_run_0_1.fastq")), 3u);
            EXPECT_EQ(ReadFile(dir.Path() / "fastq_runid_run_0_2.fastq"), Record(6).ToFastqText());
        } else {
            ASSERT_EQ(ListFiles(dir.Path()), (std::vector<std::string>{"fastq_runid_run_0_0.fastq"}));
            EXPECT_EQ(CountRecords(ReadFile(dir.Path() / "fastq_runid_run_0_0.fastq")), 7u);
        }
    }
}

// The slots share one index count per run id and batch: slot 0 gets run_0_0, so slot 1 with the
// same key gets run_0_1. A new batch or a new run id begins again at 0, as run_1_0 and other_1_0
// show.
TEST(FastqWriter, SlotsNeverShareAFileAndNewPairsStartAtIndexZero) {
    TempFolder dir;
    {
        BasecallFastqWriter writer(dir.Str(), 0, false, 2, false);
        writer.Write(0, Record(0), "run", "00_0", dir.Str(), 0);
        writer.Write(1, Record(1), "run", "00_0", dir.Str(), 0);
        writer.Write(0, Record(2), "run", "00_1", dir.Str(), 1);
        writer.Write(0, Record(3), "other", "00_1", dir.Str(), 1);
    }
    EXPECT_EQ(ListFiles(dir.Path()),
              (std::vector<std::string>{"fastq_runid_other_1_0.fastq", "fastq_runid_run_0_0.fastq",
                                        "fastq_runid_run_0_1.fastq", "fastq_runid_run_1_0.fastq"}));
    EXPECT_EQ(ReadFile(dir.Path() / "fastq_runid_run_0_1.fastq"), Record(1).ToFastqText());
}

// Writes the same five records plain and compressed, two per file (2 + 2 + 1), so that each
// compressed file can be compared with the plain file of the same name. Each writer lives for one
// pass of the loop, so both sets are closed before they are read.
TEST(FastqWriter, CompressedFilesAreGzipWithZeroTimeAndTheSameContent) {
    TempFolder plain;
    TempFolder packed;
    for (bool compress : {false, true}) {
        const std::string base = compress ? packed.Str() : plain.Str();
        BasecallFastqWriter writer(base, 2, compress, 1, false);
        for (int i = 0; i < 5; ++i) {
            writer.Write(0, Record(i), "ab12cd", "00_7", base, 7);
        }
    }
    const auto names = ListFiles(packed.Path());
    ASSERT_EQ(names,
              (std::vector<std::string>{"fastq_runid_ab12cd_7_0.fastq.gz", "fastq_runid_ab12cd_7_1.fastq.gz",
                                        "fastq_runid_ab12cd_7_2.fastq.gz"}));
    for (const auto& name : names) {
        const std::string bytes = ReadFile(packed.Path() / name);
        // A gzip header takes 10 bytes, so this check keeps the indexing below in range. Bytes 0
        // and 1 are the magic number, byte 3 holds the flags, where a stored name or comment would
        // set a bit, and bytes 4 to 7 hold the modification time.
        ASSERT_GE(bytes.size(), 10u);
        EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
        EXPECT_EQ(bytes[3], 0) << "no file name or comment";
        EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << "mtime must be zero";
        const std::string plainName = name.substr(0, name.size() - 3);
        EXPECT_EQ(Gunzip(packed.Path() / name), ReadFile(plain.Path() / plainName));
    }
}

// CloseFiles ends one slot for good while the other can still open files and write. Using the
// closed slot gives a runtime_error, but a slot number past the end gives out_of_range.
TEST(FastqWriter, FinalisedSlotRefusesWorkWhileOthersGoOn) {
    TempFolder dir;
    BasecallFastqWriter writer(dir.Str(), 0, false, 2, false);
    writer.Write(0, Record(0), "run", "00_0", dir.Str(), 0);
    writer.CloseFiles(0);
    try {
        writer.Write(0, Record(1), "run", "00_0", dir.Str(), 0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Attempted to write record after finalizing the writer.");
    }
    try {
        writer.Flush(0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Attempted to flush after finalizing the writer.");
    }
    writer.Write(1, Record(2), "run", "00_0", dir.Str(), 0);
    // The slot is still open, so the flush is what brings its record to disk for the read below.
    // The index is 1 because slot 0 took 0 for the same run and batch, and closing that slot does
    // not give the number back.
    writer.Flush(1);
    EXPECT_EQ(ReadFile(dir.Path() / "fastq_runid_run_0_1.fastq"), Record(2).ToFastqText());
    EXPECT_THROW(writer.Write(2, Record(3), "run", "00_0", dir.Str(), 0), std::out_of_range);
}

// A failed open uses up no index and leaves no stream to write through; the
// next record tries again.
TEST(FastqWriter, FailedOpenIsRetriedByTheNextRecord) {
    TempFolder dir;
    // This folder does not exist yet, and Write does not create it, so the open fails.
    const auto folder = dir.Path() / "later";
    BasecallFastqWriter writer(dir.Str(), 0, false, 1, false);
    const std::string path = (folder / "fastq_runid_run_0_0.fastq").string();
    try {
        writer.Write(0, Record(0), "run", "00_0", folder.string(), 0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to open file '" + path + "' for writing: No such file or directory.");
    }
    std::filesystem::create_directories(folder);
    // Repeats the slot, key and folder of the failed call. The file gets index 0 and holds
    // Record(1) alone, so Record(0) was not kept for a later attempt.
    writer.Write(0, Record(1), "run", "00_0", folder.string(), 0);
    writer.CloseFiles(0);
    EXPECT_EQ(ReadFile(path), Record(1).ToFastqText());
}

TEST(FastqWriter, ZeroSlotsAreRefused) {
    try {
        BasecallFastqWriter writer("x", 0, false, 0, false);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot create FastqWriter with no writer objects!");
    }
}

// A file already under the wanted name is replaced, not appended to, and the index does not move
// on to avoid it. The second record goes into the file that is now open, so the message must
// appear once.
TEST(FastqWriter, ExistingFileIsTruncatedWithOneMessage) {
    TempFolder dir;
    const auto target = dir.Path() / "fastq_runid_run_0_0.fastq";
    { std::ofstream(target) << "old content that is longer than one record\n\n\n\n\n\n"; }
    quarro_test::CapturedLog log;
    {
        BasecallFastqWriter writer(dir.Str(), 0, false, 1, false);
        writer.Write(0, Record(0), "run", "00_0", dir.Str(), 0);
        writer.Write(0, Record(1), "run", "00_0", dir.Str(), 0);
    }
    EXPECT_EQ(ReadFile(target), Record(0).ToFastqText() + Record(1).ToFastqText());
    const std::string text = log.Text();
    const std::string message = "The output file '" + target.string() + "' will be overwitten.";
    EXPECT_NE(text.find(message), std::string::npos) << text;
    // Equal first and last positions mean a single match; the check above rules out that both are
    // npos.
    EXPECT_EQ(text.find(message), text.rfind(message));
}

// A key is the pass digit, the calibration digit, the subfolder, an underscore and the batch:
// true, false, barcode01 and 7 give 10barcode01_7 with filtering on.
TEST(BasecallFastqWriter, FileKeysAndFolders) {
    TempFolder dir;
    BasecallFastqWriter split(dir.Str(), 0, false, 1, true);
    BasecallFastqWriter joined(dir.Str(), 0, false, 1, false);
    EXPECT_EQ(split.MakeFileKey(true, false, "barcode01", 7), "10barcode01_7");
    EXPECT_EQ(split.MakeFileKey(false, true, "", 4000000000u), "01_4000000000");
    // Without filtering, passing and failing reads belong in the same files, so the pass flag must
    // not split them into two keys.
    EXPECT_EQ(joined.MakeFileKey(true, false, "", 0), joined.MakeFileKey(false, false, "", 0));

    struct Case {
        const BasecallFastqWriter& writer;
        bool passes;
        bool calibration;
        std::string subfolder;
        std::filesystem::path expected;
    };
    // Calibration wins over the pass flag and the barcode, so the third case has neither level in
    // its path. With filtering on, a barcode folder sits below pass or fail; with it off, directly
    // below the base folder.
    const std::vector<Case> cases = {
        {split, true, false, "", dir.Path() / "pass"},
        {split, false, false, "barcode01", dir.Path() / "fail" / "barcode01"},
        {split, true, true, "barcode01", dir.Path() / "calibration_strands"},
        {joined, false, false, "", dir.Path()},
        {joined, true, false, "barcode02", dir.Path() / "barcode02"},
    };
    for (const auto& c : cases) {
        const auto folder = c.writer.GetOutputFolder(c.passes, c.calibration, c.subfolder);
        EXPECT_EQ(std::filesystem::path(folder.string()), c.expected);
        // GetOutputFolder has to create the folder as well as name it, since Write expects it to
        // exist.
        EXPECT_TRUE(std::filesystem::is_directory(c.expected));
    }
    EXPECT_EQ(std::filesystem::path(joined.FastqWriter::GetOutputFolder("sub").string()), dir.Path() / "sub");
}

// Two keys that share a folder (a passing and a failing calibration strand
// with filtering on) must not be given the same file name.
TEST(BasecallFastqWriter, KeysSharingAFolderGetDistinctFiles) {
    TempFolder dir;
    {
        BasecallFastqWriter writer(dir.Str(), 0, false, 1, true);
        for (bool passes : {true, false}) {
            // The keys are 11_3 and 01_3, yet both lead to calibration_strands. An index counted
            // per key would be 0 for both and the files would collide; they must come out as 3_0
            // and 3_1.
            const auto key = writer.MakeFileKey(passes, true, "", 3);
            writer.Write(0, Record(passes ? 1 : 2), "run", key, writer.GetOutputFolder(passes, true, ""), 3);
        }
    }
    EXPECT_EQ(ListFiles(dir.Path()),
              (std::vector<std::string>{"calibration_strands/fastq_runid_run_3_0.fastq",
                                        "calibration_strands/fastq_runid_run_3_1.fastq"}));
}

// The slashes and the newline become underscores, which turns the id into .._.._x_y. The dots can
// stay, because without a slash they are ordinary characters of a name.
TEST(FastqWriter, RunIdCannotLeaveTheFolder) {
    TempFolder dir;
    std::filesystem::create_directories(dir.Path() / "out");
    {
        BasecallFastqWriter writer((dir.Path() / "out").string(), 0, false, 1, false);
        writer.Write(0, Record(0), "../../x\ny", "00_0", (dir.Path() / "out").string(), 0);
    }
    // Listing starts at the parent of the output folder, so a file that landed beside out would
    // show up here.
    EXPECT_EQ(ListFiles(dir.Path()), (std::vector<std::string>{"out/fastq_runid_.._.._x_y_0_0.fastq"}));
}

// A run id too long for a file name is shortened to a prefix and a hash of
// the whole id: stable, distinct between ids, cut on a whole character, and
// the name still tells its batch (a resume reads it back).
TEST(FastqWriter, ARunIdTooLongForAFileNameIsShortenedStably) {
    // The two ids differ in their last character alone, which lies past the kept prefix, so their
    // names can differ only through the hash.
    const std::string longId(300, 'r');
    const std::string otherId = std::string(299, 'r') + "s";
    struct Case {
        std::string runId;
        std::size_t size;
        bool unchanged;
    };
    const Case cases[] = {
        {"ab12cd", 6, true},
        {std::string(Common::kMaxRunIdNameBytes, 'x'), Common::kMaxRunIdNameBytes, true},
        {std::string(Common::kMaxRunIdNameBytes + 1, 'x'), Common::kMaxRunIdNameBytes, false},
        {longId, Common::kMaxRunIdNameBytes, false},
        // Two-byte characters: the prefix must not end inside one.
        {std::string(100, 'a') +
             [] {
                 // Adds 100 two-byte characters to the 100 single bytes, 300 bytes in all. The
                 // longest prefix would end between the two bytes of a character, so it gives up
                 // one byte and the name is one shorter than the limit.
                 std::string text;
                 for (int i = 0; i < 100; ++i) {
                     text += "\xc3\xa9";
                 }
                 return text;
             }(),
         Common::kMaxRunIdNameBytes - 1, false},
    };
    for (const Case& c : cases) {
        const std::string name = Common::RunIdFileNameText(c.runId);
        EXPECT_EQ(name.size(), c.size) << c.runId;
        EXPECT_EQ(name == c.runId, c.unchanged) << c.runId;
        EXPECT_EQ(name, Common::RunIdFileNameText(c.runId));
        // The last dash separates prefix and hash, so its position is the prefix length and also
        // the index of the first byte dropped from the id. The unchanged ids have no dash, so the
        // value is used in the branch below alone.
        const std::size_t dash = name.rfind('-');
        if (!c.unchanged) {
            EXPECT_EQ(name.substr(0, dash), c.runId.substr(0, dash));
            // In UTF-8 a byte with the top bits 10 continues a character; if the first dropped
            // byte were one, the prefix would end in half a character.
            EXPECT_NE(static_cast<unsigned char>(c.runId[dash]) & 0xC0, 0x80u) << "cut inside a character";
        }
    }
    EXPECT_NE(Common::RunIdFileNameText(longId), Common::RunIdFileNameText(otherId));

    TempFolder dir;
    {
        BasecallFastqWriter writer(dir.Str(), 0, true, 1, false);
        writer.Write(0, Record(0), longId, "00_7", dir.Str(), 7);
    }
    const std::string file = "fastq_runid_" + Common::RunIdFileNameText(longId) + "_7_0.fastq.gz";
    EXPECT_EQ(ListFiles(dir.Path()), (std::vector<std::string>{file}));
    EXPECT_EQ(DataSource::BatchIdFromFastqName(file), 7u);
}

// A full disk: every failure reaches the caller.
TEST(FastqWriter, WriteFailuresAreReported) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    for (bool compress : {false, true}) {
        TempFolder dir;
        const std::string name = std::string("fastq_runid_run_0_0.fastq") + (compress ? ".gz" : "");
        // The link carries the name the writer will choose, so the open succeeds and the error
        // comes with the data.
        std::filesystem::create_symlink("/dev/full", dir.Path() / name);
        BasecallFastqWriter writer(dir.Str(), 0, compress, 1, false);
        bool failed = false;
        try {
            // Records may wait in a buffer, so many are written to push data out, and CloseFiles
            // forces out the rest. The error may come from either call; the test accepts both, as
            // long as the message names the file and the cause.
            for (int i = 0; i < 20000 && !failed; ++i) {
                writer.Write(0, Record(i), "run", "00_0", dir.Str(), 0);
            }
            writer.CloseFiles(0);
        } catch (const std::runtime_error& e) {
            failed = true;
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(failed) << "compress=" << compress;
    }
}

// Both slots hold a file for batch 0, and each must be finished with its gzip trailer to be a
// complete stream. The file of batch 1 in slot 0 has to stay open, so Record(2) and Record(3)
// share index 0.
TEST(FastqWriter, ClosingABatchCompletesItsFilesInEverySlot) {
    TempFolder dir;
    BasecallFastqWriter writer(dir.Str(), 0, true, 2, false);
    writer.Write(0, Record(0), "run", "00_0", dir.Str(), 0);
    writer.Write(1, Record(1), "run", "00_0", dir.Str(), 0);
    writer.Write(0, Record(2), "run", "00_1", dir.Str(), 1);
    writer.CloseBatch(0);
    // Batch 0 is complete on disk while the writer still lives.
    EXPECT_EQ(Gunzip(dir.Path() / "fastq_runid_run_0_0.fastq.gz"), Record(0).ToFastqText());
    EXPECT_EQ(Gunzip(dir.Path() / "fastq_runid_run_0_1.fastq.gz"), Record(1).ToFastqText());
    // Batch 1 goes on in its open file.
    writer.Write(0, Record(3), "run", "00_1", dir.Str(), 1);
    writer.CloseFiles(0);
    EXPECT_EQ(Gunzip(dir.Path() / "fastq_runid_run_1_0.fastq.gz"),
              Record(2).ToFastqText() + Record(3).ToFastqText());
}

// Per slot, each batch gets 1000 passing and 500 failing records. With 700 records per file the
// passing keys rotate (700 + 300) and the failing ones do not, so the threads also compete for new
// indexes while they write.
TEST(FastqWriter, ConcurrentSlotsKeepEveryRecordIntact) {
    TempFolder dir;
    constexpr int kSlots = 6;
    constexpr int kRecords = 3000;
    {
        BasecallFastqWriter writer(dir.Str(), 700, true, kSlots, true);
        std::vector<std::thread> workers;
        for (int slot = 0; slot < kSlots; ++slot) {
            // The slot is captured by value because the loop variable changes while the threads
            // run. The writer can be captured by reference, since the threads are joined inside
            // its scope.
            workers.emplace_back([&writer, slot] {
                for (int i = 0; i < kRecords; ++i) {
                    const bool passes = i % 3 != 0;
                    const std::uint32_t batch = static_cast<std::uint32_t>(i % 2);
                    const auto key = writer.MakeFileKey(passes, false, "", batch);
                    const std::string id = std::to_string(slot) + "_" + std::to_string(i);
                    writer.Write(slot, FastQRecord("@" + id, "ACGTACGT", "IIIIIIII"), "run", key,
                                 writer.GetOutputFolder(passes, false, ""), batch);
                }
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
    }
    std::set<std::string> ids;
    for (const auto& name : ListFiles(dir.Path())) {
        const auto lines = data_source_test::Lines(Gunzip(dir.Path() / name));
        ASSERT_EQ(lines.size() % 4, 0u) << name;
        for (std::size_t i = 0; i < lines.size(); i += 4) {
            ASSERT_EQ(lines[i][0], '@');
            EXPECT_EQ(lines[i + 1], "ACGTACGT");
            EXPECT_EQ(lines[i + 2], "+");
            EXPECT_EQ(lines[i + 3], "IIIIIIII");
            // The insert fails for an id seen before, which catches duplicates; the final count of
            // 6 * 3000 = 18000 catches losses.
            EXPECT_TRUE(ids.insert(lines[i].substr(1)).second) << lines[i];
        }
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kSlots * kRecords));
}

}  // namespace

namespace {

// The barcoder's layout: one folder per arrangement, files per run id in
// each, rotated per (run id, arrangement); the destructor completes them.
TEST(BarcodeFastqWriter, ArrangementFoldersRunIdsRotationAndClosing) {
    for (bool compress : {false, true}) {
        TempFolder dir;
        const std::string gz = compress ? ".gz" : "";
        {
            // With two records per file, the five for run and barcode01 split 2 + 2 + 1, so index
            // 2 holds Record(4) alone. The other run id and the other folder each begin at index
            // 0.
            Common::BarcodeFastqWriter writer(dir.Str(), 2, compress, 1, false);
            const auto bc01 = writer.GetOutputFolder("barcode01");
            const auto unclassified = writer.GetOutputFolder("unclassified");
            for (int i = 0; i < 5; ++i) {
                writer.Write(0, Record(i), "run", "barcode01", bc01, 0);
            }
            writer.Write(0, Record(5), "other", "barcode01", bc01, 0);
            writer.Write(0, Record(6), "run", "unclassified", unclassified, 0);
        }
        EXPECT_EQ(
            ListFiles(dir.Path() / "barcode01"),
            (std::vector<std::string>{"fastq_runid_other_0_0.fastq" + gz, "fastq_runid_run_0_0.fastq" + gz,
                                      "fastq_runid_run_0_1.fastq" + gz, "fastq_runid_run_0_2.fastq" + gz}));
        EXPECT_EQ(ListFiles(dir.Path() / "unclassified"),
                  (std::vector<std::string>{"fastq_runid_run_0_0.fastq" + gz}));
        const auto last = dir.Path() / "barcode01" / ("fastq_runid_run_0_2.fastq" + gz);
        EXPECT_EQ(compress ? Gunzip(last) : ReadFile(last), Record(4).ToFastqText());
    }
}

// One short record stays in the buffer, so the full disk shows when the destructor closes the
// file. An exception leaving a destructor would normally end the program, so the failure has to go
// to the log.
TEST(BarcodeFastqWriter, CloseFailureInTheDestructorIsLoggedNotThrown) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    TempFolder dir;
    std::filesystem::create_symlink("/dev/full", dir.Path() / "fastq_runid_run_0_0.fastq");
    quarro_test::CapturedLog log;
    {
        Common::BarcodeFastqWriter writer(dir.Str(), 0, false, 1, false);
        // The folder given is the base folder, where the link lies, although the key is barcode01:
        // Write follows its folder argument and not the key.
        writer.Write(0, Record(0), "run", "barcode01", dir.Str(), 0);
    }
    const std::string failure = "Failed to write to file '" +
                                (dir.Path() / "fastq_runid_run_0_0.fastq").string() +
                                "': No space left on device.";
    EXPECT_NE(log.Text().find(failure), std::string::npos) << log.Text();
}

}  // namespace

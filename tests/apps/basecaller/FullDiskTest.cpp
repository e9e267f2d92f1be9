// A save path on a disk too small for the run's outputs: the run fails
// (exit 255, no success line, no crash), whichever output found the disk
// full, with or without fast5 output; resumed on a larger disk it finishes
// with every read once. The disk is a small tmpfs the test mounts; where
// mounting is not allowed the test is skipped.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/basecaller/RunOutputs.h"
#include "apps/basecaller/TestSupport.h"

namespace {

using namespace basecaller_test;

const std::string kDataPath = std::string(QUARRO_SOURCE_DIR) + "/data";
const fs::path kReads = fs::path(QUARRO_SOURCE_DIR) / "examples" / "reads";

// A tmpfs of a given size at a folder of its own, unmounted when it goes.
class SmallDisk {
public:
    // `inodes`: the files and folders it holds at most (0: tmpfs's default).
    SmallDisk(const fs::path& at, std::uint64_t bytes, std::uint64_t inodes = 0) : at_(at) {
        fs::create_directories(at_);
        const std::string options =
            "size=" + std::to_string(bytes) + (inodes != 0 ? ",nr_inodes=" + std::to_string(inodes) : "");
        mounted_ = mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        error_ = mounted_ ? 0 : errno;
    }
    ~SmallDisk() {
        if (mounted_) {
            umount2(at_.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return mounted_; }
    std::string Why() const { return std::strerror(error_); }
    bool Grow(std::uint64_t bytes) {
        const std::string options = "size=" + std::to_string(bytes);
        return mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT, options.c_str()) == 0;
    }

private:
    fs::path at_;
    bool mounted_ = false;
    int error_ = 0;
};

// An environment variable set for the programs a test runs, as it was again
// afterwards.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        const char* before = std::getenv(name);
        saved_ = before == nullptr ? std::optional<std::string>() : std::string(before);
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (saved_) {
            setenv(name_, saved_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

std::uint64_t FolderBytes(const fs::path& folder) {
    std::uint64_t bytes = 0;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        if (fs::is_regular_file(it->status())) {
            // tmpfs keeps whole pages.
            bytes += (fs::file_size(it->path()) + 4095) / 4096 * 4096;
        }
    }
    return bytes;
}

std::vector<std::string> RunArgs(const fs::path& save, bool fast5, bool resume) {
    std::vector<std::string> args{"-i",
                                  kReads.string(),
                                  "-s",
                                  save.string(),
                                  "-c",
                                  kDataPath + "/dna_qro001_fast.cfg",
                                  "--data_path",
                                  kDataPath,
                                  "--disable_pings",
                                  "--cpu_threads_per_caller",
                                  "2"};
    if (fast5) {
        args.push_back("--fast5_out");
    }
    if (resume) {
        args.push_back("--resume");
    }
    return args;
}

TEST(FullDiskTest, AFullDiskFailsTheRunAndResumeOnALargerOneLosesNothing) {
    TempDir dir;
    {
        SmallDisk probe(dir.path() / "probe", 1 << 20);
        if (!probe.Mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs here (" << probe.Why() << ")";
        }
    }
#if defined(__SANITIZE_ADDRESS__)
    // A fast5 copy whose closing found the disk full is left half closed
    // inside HDF5, and the library's own closing at exit is off (it crashed
    // closing such a file again), so what it holds for that file is
    // unreachable when the program ends. Leaks inside the library go
    // unreported in these runs; this program's own allocations stay checked.
    WriteFile(dir.path() / "leaks.supp", "leak:libhdf5\n");
    const char* lsan = std::getenv("LSAN_OPTIONS");
    const ScopedVariable leaks(
        "LSAN_OPTIONS", std::string(lsan == nullptr ? "" : lsan) + " suppressions=" + dir.str("leaks.supp"));
#endif
    for (const bool fast5 : {false, true}) {
        SCOPED_TRACE(fast5 ? "with fast5 output" : "without fast5 output");
        // What the run writes when it has room: the disks below hold a part
        // of it, the last one all but the end (the telemetry document).
        const fs::path whole = dir.path() / "whole";
        fs::remove_all(whole);
        const Result complete = runProgram(dir, RunArgs(whole, fast5, false));
        ASSERT_EQ(complete.code, 0) << complete.err;
        const std::set<std::string> reads = keys(readSummary(whole));
        ASSERT_EQ(reads.size(), 200u);
        const std::uint64_t needed = FolderBytes(whole);
        for (const std::uint64_t size : {needed / 4, needed * 3 / 4, needed - 16384}) {
            SCOPED_TRACE(std::to_string(size) + " of " + std::to_string(needed) + " bytes");
            const fs::path mountPoint = dir.path() / "disk";
            SmallDisk disk(mountPoint, size);
            ASSERT_TRUE(disk.Mounted()) << disk.Why();
            const fs::path save = mountPoint / "out";
            const Result full = runProgram(dir, RunArgs(save, fast5, false));
            EXPECT_EQ(full.code, 255) << full.err;
            EXPECT_EQ(full.out.find("Basecalling completed successfully."), std::string::npos) << full.out;
            EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;

            ASSERT_TRUE(disk.Grow(needed * 3)) << disk.Why();
            const Result resumed = runProgram(dir, RunArgs(save, fast5, true));
            ASSERT_EQ(resumed.code, 0) << resumed.err;
            EXPECT_NE(resumed.out.find("Basecalling completed successfully."), std::string::npos);
            // readSummary and readFastq fail on a read written twice.
            EXPECT_EQ(keys(readSummary(save)), reads);
            EXPECT_EQ(keys(readFastq(save)), reads);
        }
    }
}

// A disk out of inodes: whichever output cannot be created (the summary,
// a fastq file, the telemetry document) fails the run, named with the
// system's reason.
TEST(FullDiskTest, ADiskOutOfInodesFailsTheRunWithTheReason) {
    TempDir dir;
    {
        SmallDisk probe(dir.path() / "probe", 1 << 20, 16);
        if (!probe.Mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs here (" << probe.Why() << ")";
        }
    }
    struct Case {
        // The root folder, the save path and the run's lock file take three.
        std::uint64_t inodes;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {4, "Could not open summary file '"},
        {5, "Failed to open file '"},
        {6, "Could not open the telemetry document '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inodes);
        const fs::path mountPoint = dir.path() / "disk";
        SmallDisk disk(mountPoint, 64 << 20, c.inodes);
        ASSERT_TRUE(disk.Mounted()) << disk.Why();
        std::vector<std::string> args = RunArgs(mountPoint / "out", false, false);
        args.back() = "1";  // one runner thread: the reads of the fixture are few
        args[1] = (fs::path(QUARRO_TEST_DATA_DIR) / "simulated" / "multi").string();
        const Result full = runProgram(dir, args);
        EXPECT_EQ(full.code, 255) << full.err;
        EXPECT_EQ(full.out.find("Basecalling completed successfully."), std::string::npos) << full.out;
        const std::size_t at = full.err.find(c.failure);
        ASSERT_NE(at, std::string::npos) << full.err;
        EXPECT_NE(full.err.find("No space left on device.", at), std::string::npos) << full.err;
    }
}

}  // namespace

#include "apps/basecaller/Fast5FileMapper.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace stdfs = std::filesystem;

class Fast5FileMapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device seed;
        root = stdfs::temp_directory_path() / ("quarro-fast5-mapper-" + std::to_string(seed()));
        stdfs::create_directories(root / "data" / "run1" / "sub");
        Write(root / "data" / "run1" / "a.fast5", "first");
        Write(root / "data" / "run1" / "sub" / "b.fast5", "second");
        workspace = root / "save" / "workspace";
    }
    void TearDown() override {
        std::error_code ignored;
        stdfs::remove_all(root, ignored);
    }

    static void Write(const stdfs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string Read(const stdfs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string Str(const stdfs::path& path) const { return path.string(); }

    stdfs::path root;
    stdfs::path workspace;
};

TEST_F(Fast5FileMapperTest, SetsTheFast5OutputFields) {
    const Quarro::Fast5FileMapper mapper("in", "out");
    EXPECT_EQ(mapper.software_name, "OVK Quarro basecalling software.");
    EXPECT_EQ(mapper.software_version, "3.2.1+334123b");
    EXPECT_TRUE(mapper.moves);
    EXPECT_TRUE(mapper.trace);
    EXPECT_TRUE(mapper.mod_base);
}

TEST_F(Fast5FileMapperTest, MirrorsTheInputFoldersAndCopiesTheFile) {
    const stdfs::path in = root / "data" / "run1";
    struct Case {
        std::string inputPath;
        stdfs::path file;
        stdfs::path expected;  // below the workspace
    };
    const Case cases[] = {
        {Str(in), in / "a.fast5", "a.fast5"},
        {Str(in), in / "sub" / "b.fast5", stdfs::path("sub") / "b.fast5"},
        {Str(in) + "/", in / "a.fast5", "a.fast5"},
        // Names from standard input (no input path) keep all their folders.
        {"", in / "sub" / "b.fast5", in.relative_path() / "sub" / "b.fast5"},
        // Paths are compared and mapped once normalised as written.
        {"", in / ".." / "run1" / "sub" / "b.fast5", in.relative_path() / "sub" / "b.fast5"},
        {Str(in / ".." / "run1"), in / "." / "a.fast5", "a.fast5"},
        {"", root / "data" / ".." / "data" / "run1" / "a.fast5", in.relative_path() / "a.fast5"},
    };
    for (const Case& c : cases) {
        stdfs::remove_all(workspace);
        Quarro::Fast5FileMapper mapper(c.inputPath, Str(workspace));
        const std::string result = mapper.MapPath(Str(c.file));
        EXPECT_EQ(result, Str(workspace / c.expected)) << c.inputPath << " " << c.file;
        EXPECT_EQ(Read(workspace / c.expected), Read(c.file));
    }
}

TEST_F(Fast5FileMapperTest, RelativeInputPathsMatchElementByElement) {
    const stdfs::path before = stdfs::current_path();
    stdfs::current_path(root / "data");
    struct Restore {
        stdfs::path path;
        ~Restore() { stdfs::current_path(path); }
    } restore{before};

    Quarro::Fast5FileMapper mapper("run1", Str(workspace));
    EXPECT_EQ(mapper.MapPath("run1/a.fast5"), Str(workspace / "a.fast5"));
    Quarro::Fast5FileMapper dotted("./run1", Str(workspace));
    EXPECT_EQ(dotted.MapPath("run1/a.fast5"), Str(workspace / "a.fast5"));
    // A name that leads above the current folder cannot be mapped below the
    // workspace.
    stdfs::current_path(root / "data" / "run1");
    Quarro::Fast5FileMapper none("", Str(workspace));
    EXPECT_THROW(none.MapPath("../other.fast5"), Quarro::Fast5FileMapper::Refused);
}

TEST_F(Fast5FileMapperTest, RefusesFilesOutsideTheInputPathOrTheWorkspace) {
    const stdfs::path in = root / "data" / "run1";
    Write(root / "data" / "other.fast5", "outside");
    struct Case {
        std::string inputPath;
        stdfs::path file;
        std::string error;
    };
    const Case cases[] = {
        {Str(in), root / "data" / "other.fast5", "does not lie below the input path"},
        {Str(in / "sub"), in / "a.fast5", "does not lie below the input path"},
        // Normalised, it lies beside the input path, not below it.
        {Str(in), in / ".." / "other.fast5", "does not lie below the input path"},
        // The input path names the file itself: the workspace would be the target.
        {Str(in / "a.fast5"), in / "a.fast5", "would lie outside"},
    };
    for (const Case& c : cases) {
        Quarro::Fast5FileMapper mapper(c.inputPath, Str(workspace));
        try {
            mapper.MapPath(Str(c.file));
            ADD_FAILURE() << "no error for " << c.file;
        } catch (const Quarro::Fast5FileMapper::Refused& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(stdfs::exists(root / "save" / "other.fast5"));
    EXPECT_FALSE(stdfs::exists(root / "save" / "a.fast5"));
}

// "link/.." is the parent of the folder the link leads to, not the folder
// that holds the link:
// the copy is made of the file the system opens, and placed by where that
// file really lies.
TEST_F(Fast5FileMapperTest, ANameThroughALinkAndDotDotIsCopiedFromTheFileItResolvesTo) {
    const stdfs::path in = root / "data" / "run1";
    stdfs::create_directories(root / "other" / "dir");
    Write(root / "other" / "a.fast5", "the file the system opens");
    stdfs::create_directory_symlink("../../other/dir", in / "link");
    const stdfs::path real = stdfs::canonical(root / "other" / "a.fast5");
    struct Case {
        std::string inputPath;
        stdfs::path expected;  // below the workspace; empty: refused
    };
    const Case cases[] = {
        {"", real.relative_path()},
        // Resolved, the file does not lie below the input path.
        {Str(in), ""},
    };
    for (const Case& c : cases) {
        stdfs::remove_all(workspace);
        Quarro::Fast5FileMapper mapper(c.inputPath, Str(workspace));
        const std::string name = Str(in / "link" / ".." / "a.fast5");
        if (c.expected.empty()) {
            EXPECT_THROW(mapper.MapPath(name), Quarro::Fast5FileMapper::Refused);
            continue;
        }
        EXPECT_EQ(mapper.MapPath(name), Str(workspace / c.expected));
        EXPECT_EQ(Read(workspace / c.expected), "the file the system opens");
        EXPECT_EQ(Read(in / "a.fast5"), "first");
        EXPECT_FALSE(stdfs::exists(workspace / in.relative_path() / "a.fast5"));
    }
}

// A copy is made once: a second file (or the same file again) mapped to it
// would replace it after the first file's reads were written.
TEST_F(Fast5FileMapperTest, ACopyIsNeverMadeTwice) {
    const stdfs::path in = root / "data" / "run1";
    Quarro::Fast5FileMapper mapper(Str(in), Str(workspace));
    mapper.MapPath(Str(in / "a.fast5"));
    Write(workspace / "a.fast5", "with the first file's calls");
    for (const stdfs::path& again : {in / "a.fast5", in / "sub" / ".." / "a.fast5"}) {
        try {
            mapper.MapPath(Str(again));
            ADD_FAILURE() << "no error for " << again;
        } catch (const Quarro::Fast5FileMapper::Refused& e) {
            EXPECT_NE(std::string(e.what()).find("is the copy of input file"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(Read(workspace / "a.fast5"), "with the first file's calls");
}

TEST_F(Fast5FileMapperTest, ALinkInTheWorkspaceCannotLeadTheCopyElsewhere) {
    const stdfs::path elsewhere = root / "elsewhere";
    stdfs::create_directories(elsewhere);
    stdfs::create_directories(workspace);
    stdfs::create_directory_symlink(elsewhere, workspace / "sub");
    Quarro::Fast5FileMapper mapper(Str(root / "data" / "run1"), Str(workspace));
    EXPECT_THROW(mapper.MapPath(Str(root / "data" / "run1" / "sub" / "b.fast5")), std::runtime_error);
    EXPECT_TRUE(stdfs::is_empty(elsewhere));
}

TEST_F(Fast5FileMapperTest, AnEarlierCopyIsReplacedAndNoOutputFolderCopiesNothing) {
    const stdfs::path in = root / "data" / "run1";
    stdfs::create_directories(workspace);
    Write(workspace / "a.fast5", "left by an earlier run, with its basecalls");
    Quarro::Fast5FileMapper mapper(Str(in), Str(workspace));
    mapper.MapPath(Str(in / "a.fast5"));
    EXPECT_EQ(Read(workspace / "a.fast5"), "first");

    stdfs::remove_all(root / "save");
    Quarro::Fast5FileMapper none(Str(in), "");
    EXPECT_EQ(none.MapPath(Str(in / "a.fast5")), Str(in / "a.fast5"));
    EXPECT_FALSE(stdfs::exists(root / "save"));
}

TEST_F(Fast5FileMapperTest, CopiesAcrossFileSystemsByteForByte) {
    // Shared memory is a file system of its own on Linux; where it is not
    // another device than the temporary folder the fast copy serves.
    const stdfs::path other = stdfs::path("/dev/shm") / ("quarro-fast5-mapper-" + root.filename().string());
    std::error_code error;
    stdfs::create_directories(other, error);
    if (error) {
        GTEST_SKIP() << "no second file system to copy to";
    }
    std::string bytes(3 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 131 + 7);
    }
    Write(root / "big.fast5", bytes);
    Quarro::CopyFast5File(Str(root / "big.fast5"), Str(other / "big.fast5"));
    EXPECT_EQ(Read(other / "big.fast5"), bytes);
    // A target that exists already is an error, as with the fast copy.
    EXPECT_ANY_THROW(Quarro::CopyFast5File(Str(root / "big.fast5"), Str(other / "big.fast5")));
    stdfs::remove_all(other, error);
}

}  // namespace

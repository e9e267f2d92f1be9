// Checking a fast5 file in a reader process: a crash of the reader is
// reported, the asking process goes on; ordinary errors are not faults.

#include "data_api/fast5/ChildFileCheck.h"

#include <string>

#include <gtest/gtest.h>

#include "data_api/TestFiles.h"

namespace {

using DataAPI::Fast5::CheckFileInChildProcess;

TEST(ChildFileCheckTest, GoodMissingAndGarbageFilesAreNoFaults) {
    DataApiTest::TempDir dir;
    const std::string garbage = dir.File("garbage.fast5");
    DataApiTest::WriteFileBytes(garbage, "\x89HDF\r\n\x1a\n not really");
    for (const std::string& file :
         {DataApiTest::FixturePath("fast5/multi_read.fast5"),
          DataApiTest::FixturePath("fast5/single_read.fast5"),
          DataApiTest::FixturePath("fast5/multi_read_bad.fast5"), dir.File("missing.fast5"), garbage}) {
        const auto fault = CheckFileInChildProcess(file);
        EXPECT_FALSE(fault) << file << ": " << *fault;
    }
}

TEST(ChildFileCheckTest, AFileThatCrashesTheReaderIsAFault) {
    // Its one read crashes the HDF5 library (under AddressSanitizer: makes
    // it report an error and exit).
    const auto fault = CheckFileInChildProcess(DataApiTest::FixturePath("fast5/crashes_hdf5.fast5"), 60);
    ASSERT_TRUE(fault);
    EXPECT_NE(fault->find("the reader process"), std::string::npos) << *fault;
}

}  // namespace

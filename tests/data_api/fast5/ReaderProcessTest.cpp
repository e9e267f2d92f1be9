// Reading fast5 files through a reader process: what comes back equals what
// the file holds, ordinary errors stay errors, and a crash, a hang or a stop
// costs the request alone (and the reader process), never the asking one.

#include "data_api/fast5/ReaderProcess.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data_api/TestFiles.h"
#include "data_api/fast5/IsolatedReadSource.h"
#include "data_api/fast5/ReadSource.h"

namespace {

using DataAPI::Fast5::IsolatedReadSource;
using DataAPI::Fast5::ReaderFault;
using DataAPI::Fast5::ReaderProcess;

const std::string kMulti =
    std::string(QUARRO_TEST_DATA_DIR) + "/simulated/multi/QRO57075_pass_c4336886_0.fast5";
const std::string kCrash = DataApiTest::FixturePath("fast5/crashes_hdf5.fast5");

TEST(ReaderProcess, ReadsComeBackAsTheFileHoldsThem) {
    auto reader = std::make_shared<ReaderProcess>(60);
    DataAPI::Fast5::ReadSource direct(kMulti, 1, false);
    IsolatedReadSource isolated(reader, kMulti);
    ASSERT_EQ(isolated.GetReadIds(), direct.GetReadIds());
    EXPECT_TRUE(isolated.IsMultiRead());
    EXPECT_EQ(isolated.UnlistedEntries(), 0u);
    // Asked ahead, taken out of order: each answer stays with its read.
    const std::vector<std::string> ids = direct.GetReadIds();
    isolated.Prefetch(ids[1]);
    isolated.Prefetch(ids[0]);
    for (const std::string& id : {ids[0], ids[1], ids[2]}) {
        const auto near = direct.GetRead(id);
        const auto far = isolated.GetRead(id);
        EXPECT_EQ(far->read_id, near->read_id);
        EXPECT_EQ(far->duration, near->duration);
        EXPECT_EQ(far->start_time, near->start_time);
        EXPECT_EQ(far->sampling_rate, near->sampling_rate);
        EXPECT_EQ(far->run_id, near->run_id);
        EXPECT_EQ(far->metadata.size(), near->metadata.size());
        EXPECT_EQ(far->GetRawData(0, 0), near->GetRawData(0, 0));
        EXPECT_EQ(far->GetRawData(10, 5), near->GetRawData(10, 5));
        EXPECT_EQ(far->GetScaledRawData(0, 0), near->GetScaledRawData(0, 0));
    }
    EXPECT_EQ(reader->ProcessesStarted(), 1u);
    EXPECT_THROW(isolated.CreateRead("new"), std::runtime_error);
}

TEST(ReaderProcess, OrdinaryErrorsAreErrorsAndNoFaults) {
    ReaderProcess reader(60);
    DataApiTest::TempDir dir;
    const std::string garbage = dir.File("garbage.fast5");
    DataApiTest::WriteFileBytes(garbage, "\x89HDF\r\n\x1a\n not really");
    for (const std::string& file : {dir.File("missing.fast5"), garbage}) {
        try {
            reader.TakeListing(reader.RequestListing(file));
            ADD_FAILURE() << file;
        } catch (const ReaderFault& fault) {
            ADD_FAILURE() << file << ": " << fault.what();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("Could not open file"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(reader.TakeRead(reader.RequestRead(kMulti, "no-such-read")), std::runtime_error);
    EXPECT_EQ(reader.ProcessesStarted(), 1u);
}

// The fixture crashes the HDF5 library as its one read is read. That
// request is tried once more in a fresh process, then reported; the
// requests behind it are answered by a reader started for them.
TEST(ReaderProcess, ACrashCostsItsRequestAloneAfterASecondTry) {
    ReaderProcess reader(60);
    const auto listing = reader.TakeListing(reader.RequestListing(kCrash));
    ASSERT_EQ(listing.ids.size(), 1u);
    const auto crashing = reader.RequestRead(kCrash, listing.ids.front());
    const auto behind = reader.RequestListing(kMulti);
    try {
        reader.TakeRead(crashing);
        ADD_FAILURE() << "no fault";
    } catch (const ReaderFault& fault) {
        // Under AddressSanitizer the library's fault is a report and exit 1.
        EXPECT_NE(std::string(fault.what()).find("the reader process"), std::string::npos) << fault.what();
    }
    EXPECT_EQ(reader.TakeListing(behind).ids.size(), 8u);
    EXPECT_EQ(reader.ProcessesStarted(), 3u);
    // After three faults its file's requests are refused at once.
    for (int i = 0; i < 2; ++i) {
        EXPECT_THROW(reader.TakeRead(reader.RequestRead(kCrash, listing.ids.front())), ReaderFault);
    }
    const auto started = reader.ProcessesStarted();
    try {
        reader.TakeRead(reader.RequestRead(kCrash, listing.ids.front()));
        ADD_FAILURE() << "no fault";
    } catch (const ReaderFault& fault) {
        EXPECT_NE(std::string(fault.what()).find("skipped after reading it failed 3 times"),
                  std::string::npos)
            << fault.what();
    }
    EXPECT_EQ(reader.ProcessesStarted(), started);
}

// A FIFO no one writes hangs the library as it opens the file.
TEST(ReaderProcess, AHangIsCutOffAndAStopEndsTheWaitAtOnce) {
    DataApiTest::TempDir dir;
    const std::string fifo = dir.File("hang.fast5");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        ReaderProcess reader(1);
        try {
            reader.TakeListing(reader.RequestListing(fifo));
            ADD_FAILURE() << "no fault";
        } catch (const ReaderFault& fault) {
            EXPECT_NE(std::string(fault.what()).find("did not finish within 1 s"), std::string::npos)
                << fault.what();
        }
        // A hang is not tried twice; the next request gets a fresh reader.
        EXPECT_EQ(reader.TakeListing(reader.RequestListing(kMulti)).ids.size(), 8u);
        EXPECT_EQ(reader.ProcessesStarted(), 2u);
    }
    std::atomic<bool> wanted{true};
    ReaderProcess reader(600, &wanted);
    std::thread stopper([&wanted] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        wanted = false;
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        reader.TakeListing(reader.RequestListing(fifo));
        ADD_FAILURE() << "no fault";
    } catch (const ReaderFault& fault) {
        EXPECT_NE(std::string(fault.what()).find("stopped"), std::string::npos) << fault.what();
    }
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace

namespace {

// An answer cut anywhere, or with a count larger than what follows, is an
// error, never a read of made-up data.
TEST(ReaderWire, DamagedAnswersAreErrors) {
    DataAPI::Fast5::ReadRecord record;
    record.duration = 3;
    record.read_id = "r1";
    record.metadata["channel_id"]["range"] = 1400.0;
    record.metadata["raw_data"]["start_mux"] = 2u;
    record.signal.duration = 3;
    record.signal.samples = {1, 2, 3};
    record.signal.unread_samples = 32718;
    const std::string whole = DataAPI::Fast5::ReaderWire::EncodeRead(record);
    const auto back = DataAPI::Fast5::ReaderWire::DecodeRead(whole);
    EXPECT_EQ(back.read_id, "r1");
    EXPECT_EQ(back.signal.samples, record.signal.samples);
    EXPECT_EQ(back.signal.unread_samples, 32718u);
    EXPECT_EQ(boost::any_cast<unsigned int>(back.metadata.at("raw_data").at("start_mux")), 2u);
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        EXPECT_THROW(DataAPI::Fast5::ReaderWire::DecodeRead(whole.substr(0, cut)), std::runtime_error) << cut;
    }
    EXPECT_THROW(DataAPI::Fast5::ReaderWire::DecodeRead(whole + "x"), std::runtime_error);
    std::string huge = DataAPI::Fast5::ReaderWire::EncodeListing({});
    huge[9] = '\x7f';  // the count of ids
    EXPECT_THROW(DataAPI::Fast5::ReaderWire::DecodeListing(huge), std::runtime_error);
}

}  // namespace

/*
 * Drives the handler through a small subclass whose load step is a function the test supplies, so
 * no read file is opened. The metadata tests start from one valid fake read, change a single value
 * and run it through FillReadInfo, then compare the filled holder or the text of the exception.
 * The k-mer test looks at the order and the caching of the tables. The last tests let the worker
 * thread fail or run freely and watch from the test thread, so they wait for a state to appear
 * before they check it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/any.hpp>

#include "common/CapturedLog.h"
#include "data_source/FileDataHandler.h"

namespace {

using DataSource::FileDataHandler;

// An input read whose metadata the test sets freely.
class FakeRead : public DataAPI::ReadData {
public:
    // The stored types matter as much as the values, because the metadata holds boost::any: the
    // channel number is text, the scaling values are doubles and start_mux is unsigned. A case
    // that swaps in another type can be refused even when the number is the same.
    FakeRead() {
        read_id = "read-1";
        run_id = "run-1";
        sample_id = "sample";
        read_number = 42;
        // At 4000 samples per second, 8000 samples are 2 seconds, which is why the identity test
        // expects 10:00:02 from an experiment start of 10:00:00.
        start_time = 8000;
        duration = 5;
        sampling_rate = 4000.0;
        metadata["tracking_id"]["exp_start_time"] = std::string("2018-03-01T10:00:00Z");
        metadata["channel_id"]["channel_number"] = std::string("512");
        metadata["channel_id"]["offset"] = 10.0;
        metadata["channel_id"]["range"] = 1400.0;
        metadata["channel_id"]["digitisation"] = 8192.0;
        metadata["raw_data"]["start_mux"] = 3u;
    }
    std::vector<DataAPI::NamedPath> GetAnalysisList() override { return {}; }
    std::shared_ptr<DataAPI::AnalysisData> GetAnalysisData(const DataAPI::NamedPath&) override {
        return nullptr;
    }
    // The requested range is ignored; five samples come back to agree with `duration`.
    std::vector<int16_t> GetRawData(uint32_t, uint32_t) override { return {1, 2, 3, 4, 5}; }
    std::vector<float> GetScaledRawData(uint32_t, uint32_t) override { return {}; }
    void SetMetaData(const DataAPI::AttributeGroups&) override {}
    void SetRawData(const std::vector<int16_t>&) override {}
    void SetScaledRawData(const std::vector<float>&) override {}
    std::shared_ptr<DataAPI::AnalysisData> AddAnalysisData(const std::string&,
                                                           const DataAPI::AttributeMap&) override {
        return nullptr;
    }
};

// A handler whose loader runs a given step.
class TestHandler : public FileDataHandler {
public:
    // The default step reports false at once, so tests that only convert metadata have a loader
    // with nothing to do. The 5 given to the base equals the `model_stride` expected from
    // FillReadInfo.
    explicit TestHandler(std::function<bool()> step = [] { return false; })
        : FileDataHandler(5, nullptr, 0), step_(std::move(step)) {
        // Started here and not earlier because the base is constructed before `step_`: the thread
        // calls loadRead(), which needs both the finished override and an initialised `step_`.
        startWorkerThread();
    }
    // Joins while `step_` and the override still exist. By the time the base destructor runs, both
    // are gone, and a thread still calling loadRead() would use a destroyed function.
    ~TestHandler() override { JoinWorkerThread(); }
    bool GetRead(std::int32_t, AsyncCaller::ReadHolder&) override { return false; }
    void PassCalledRead(AsyncCaller::ReadHolder&, int) override {}
    void NoMoreData() override {}
    std::uint64_t NumPendingFiles() override { return 0; }
    std::uint64_t NumReadsCompleted() override { return 0; }
    std::uint64_t NumBlocksCompleted() override { return 0; }
    std::uint64_t NumSamplesCompleted() override { return 0; }

protected:
    // Runs on the worker thread. An exception from the step is deliberately not caught here, so
    // that it reaches the handling in the base class.
    bool loadRead() override { return step_(); }

private:
    std::function<bool()> step_;
};

// The tables count in base 4 with A=0, C=1, G=2, T=3 and the last letter changing fastest. ACG is
// therefore 0*16 + 1*4 + 2 = 6, and entry 4 of the two-letter table is CA.
TEST(FileDataHandler, KmerTablesAreOrderedAndCached) {
    TestHandler handler;
    EXPECT_EQ(handler.GetKmerList(1), (std::vector<std::string>{"A", "C", "G", "T"}));
    const auto& three = handler.GetKmerList(3);
    ASSERT_EQ(three.size(), 64u);
    EXPECT_EQ(std::vector<std::string>(three.begin(), three.begin() + 5),
              (std::vector<std::string>{"AAA", "AAC", "AAG", "AAT", "ACA"}));
    EXPECT_EQ(three.back(), "TTT");
    // Comparing addresses, not contents, shows that a second call hands out the same table, so
    // references taken earlier stay usable.
    EXPECT_EQ(&handler.GetKmerList(3), &three);
    const auto& index = handler.GetKmerIndexMap(3);
    EXPECT_EQ(index.at("ACG"), 6);
    EXPECT_EQ(index.size(), 64u);
    EXPECT_EQ(&handler.GetKmerIndexMap(3), &index);
    EXPECT_EQ(handler.GetKmerList(2)[4], "CA");
}

TEST(FileDataHandler, FillReadInfoTakesIdentityTimingAndScaling) {
    TestHandler handler;
    auto read = std::make_shared<FakeRead>();
    AsyncCaller::ReadHolder1D holder;
    ASSERT_TRUE(handler.FillReadInfo(read, holder));
    EXPECT_EQ(holder.info.read_id, "read-1");
    EXPECT_EQ(holder.info.run_id, "run-1");
    EXPECT_EQ(holder.info.sample_id, "sample");
    EXPECT_EQ(holder.info.read_number, 42);
    EXPECT_EQ(holder.info.start_time, 8000u);
    EXPECT_EQ(holder.info.duration, 5u);
    // With no basecalling done yet, the template covers the whole read: it starts at 0 and has the
    // length of `duration`.
    EXPECT_EQ(holder.info.template_length, 5u);
    EXPECT_EQ(holder.info.template_start, 0u);
    EXPECT_EQ(holder.info.priority, 0);
    EXPECT_FLOAT_EQ(holder.info.sampling_rate, 4000.0f);
    EXPECT_EQ(holder.info.start_time_utc, "2018-03-01T10:00:02Z");
    EXPECT_EQ(holder.info.channel, 512);
    EXPECT_EQ(holder.info.mux, 3);
    EXPECT_EQ(holder.model_stride, 5u);
    EXPECT_EQ(holder.raw, (std::vector<std::int16_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(holder.digitisation_offset, 10);
    // The scale is range over digitisation, 1400 / 8192 or about 0.171 per raw step; the offset is
    // kept apart as an integer.
    EXPECT_FLOAT_EQ(holder.pa_scale, 1400.0f / 8192.0f);
}

TEST(FileDataHandler, StartTimeForms) {
    TestHandler handler;
    struct Case {
        std::string expStart;
        std::uint64_t startSamples;
        std::string expected;
    };
    // The start sample is divided by the rate of 4000 and the fraction dropped: 7999 samples are
    // 1.99975 s and add one second. The 4000 samples of the second case add one second too, which
    // has to carry through to the next year.
    const std::vector<Case> cases = {
        {"2018-03-01T10:00:00Z", 0, "2018-03-01T10:00:00Z"},
        {"2018-12-31T23:59:59Z", 4000, "2019-01-01T00:00:00Z"},
        {"2018-03-01T10:00:00Z", 7999, "2018-03-01T10:00:01Z"},
        // Unparsable: kept as it came, never a made-up time.
        {"yesterday", 8000, "yesterday"},
    };
    for (const auto& c : cases) {
        auto read = std::make_shared<FakeRead>();
        read->metadata["tracking_id"]["exp_start_time"] = c.expStart;
        read->start_time = c.startSamples;
        AsyncCaller::ReadHolder1D holder;
        handler.FillReadInfo(read, holder);
        EXPECT_EQ(holder.info.start_time_utc, c.expected) << c.expStart;
    }
}

TEST(FileDataHandler, MetadataForms) {
    TestHandler handler;
    struct Case {
        std::string group;
        std::string name;
        boost::any value;
        std::string error;  // empty: succeeds
        // These two values are compared only when `error` is empty, so refused cases leave them at
        // 0. Successful cases give both, which shows that changing one field leaves the other
        // alone.
        std::int32_t channel = 0;
        std::int16_t offset = 0;
    };
    // Channel text is read leniently: leading blanks and trailing letters are passed over, but a
    // number must come first and fit 32 bits. A double loses its fraction, 511.9 giving 511. The
    // offset is narrowed to 16 bits, so 65536 + 7 comes out as 7. A bool is refused although C++
    // would convert it to a number.
    const std::vector<Case> cases = {
        {"channel_id", "channel_number", std::string("512"), "", 512, 10},
        {"channel_id", "channel_number", std::string(" 512abc"), "", 512, 10},
        {"channel_id", "channel_number", 512, "", 512, 10},
        {"channel_id", "channel_number", 511.9, "", 511, 10},
        // Each refusal names the field and what it holds.
        {"channel_id", "channel_number", std::string("x12"),
         "Meta data field 'channel_id/channel_number' is not a channel number: it holds the text \"x12\"."},
        {"channel_id", "channel_number", std::string("99999999999"),
         "Meta data field 'channel_id/channel_number' is not a channel number: it holds the text "
         "\"99999999999\"."},
        {"channel_id", "channel_number", true,
         "Meta data field 'channel_id/channel_number' is not a number: it holds a value of an unknown kind."},
        {"channel_id", "offset", -240.0, "", 512, -240},
        {"channel_id", "offset", 65536 + 7, "", 512, 7},
        {"channel_id", "range", std::string("1400"),
         "Meta data field 'channel_id/range' is not a number: it holds the text \"1400\"."},
        {"raw_data", "start_mux", 3,
         "Meta data field 'raw_data/start_mux' is not an unsigned 32-bit integer: it holds the 32-bit "
         "integer 3."},
        {"tracking_id", "exp_start_time", 5,
         "Meta data field 'tracking_id/exp_start_time' is not a text: it holds the 32-bit integer 5."},
    };
    for (const auto& c : cases) {
        auto read = std::make_shared<FakeRead>();
        // Assigning a boost::any replaces the type along with the value, and the type is what many
        // of these cases are about.
        read->metadata[c.group][c.name] = c.value;
        AsyncCaller::ReadHolder1D holder;
        if (c.error.empty()) {
            handler.FillReadInfo(read, holder);
            EXPECT_EQ(holder.info.channel, c.channel) << c.name;
            EXPECT_EQ(holder.digitisation_offset, c.offset) << c.name;
        } else {
            try {
                handler.FillReadInfo(read, holder);
                // Records the failure without leaving the test, so the remaining cases still run.
                ADD_FAILURE() << c.name << " should fail";
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), c.error) << c.name;
            }
        }
    }
    // Raw read files give every JSON integer as a long.
    for (const boost::any& mux : {boost::any(4l), boost::any(-1l), boost::any(4.0)}) {
        auto read = std::make_shared<FakeRead>();
        read->metadata["raw_data"]["start_mux"] = mux;
        AsyncCaller::ReadHolder1D holder;
        // The type is tested first because any_cast<long> throws when the value is a double.
        if (mux.type() == typeid(long) && boost::any_cast<long>(mux) == 4) {
            handler.FillReadInfo(read, holder);
            EXPECT_EQ(holder.info.mux, 4);
        } else {
            EXPECT_THROW(handler.FillReadInfo(read, holder), std::runtime_error);
        }
    }

    auto read = std::make_shared<FakeRead>();
    // Removes the whole group, not one entry in it, so the message names the group alone.
    read->metadata.erase("tracking_id");
    AsyncCaller::ReadHolder1D holder;
    try {
        handler.FillReadInfo(read, holder);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Meta data is missing 'tracking_id' field.");
    }
}

// Values no device gives would become times of zero, negative or endless
// length, or a signal of no numbers: the read is refused, the field named.
TEST(FileDataHandler, AbsurdValuesAreRefusedNamingTheirField) {
    TestHandler handler;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* field;
        // A function and not a value, since some fields are members of the read and others are
        // entries in its metadata map.
        std::function<void(FakeRead&)> spoil;
    };
    // Being finite and positive is not enough for a rate: 1e300 is refused too. The last case sets
    // every bit of the start time, which at 4000 samples per second would be about 4.6e15 seconds.
    const std::vector<Case> cases = {
        {"channel_id/sampling_rate", [](FakeRead& r) { r.sampling_rate = 0.0; }},
        {"channel_id/sampling_rate", [](FakeRead& r) { r.sampling_rate = -4000.0; }},
        {"channel_id/sampling_rate", [](FakeRead& r) { r.sampling_rate = 1e300; }},
        {"channel_id/sampling_rate", [nan](FakeRead& r) { r.sampling_rate = nan; }},
        {"channel_id/digitisation", [](FakeRead& r) { r.metadata["channel_id"]["digitisation"] = 0.0; }},
        {"channel_id/range", [nan](FakeRead& r) { r.metadata["channel_id"]["range"] = nan; }},
        {"channel_id/range", [inf](FakeRead& r) { r.metadata["channel_id"]["range"] = inf; }},
        {"channel_id/offset", [nan](FakeRead& r) { r.metadata["channel_id"]["offset"] = nan; }},
        {"channel_id/offset", [inf](FakeRead& r) { r.metadata["channel_id"]["offset"] = -inf; }},
        {"raw_data/start_time", [](FakeRead& r) { r.start_time = ~std::uint64_t{0}; }},
    };
    for (const Case& c : cases) {
        auto read = std::make_shared<FakeRead>();
        c.spoil(*read);
        AsyncCaller::ReadHolder1D holder;
        try {
            handler.FillReadInfo(read, holder);
            ADD_FAILURE() << c.field << " passed";
        } catch (const std::runtime_error& e) {
            // rfind with position 0 tests whether the message starts with this text; how the bad
            // value is printed after "holds" is left open.
            EXPECT_EQ(std::string(e.what()).rfind(std::string("Meta data field '") + c.field + "' holds ", 0),
                      0u)
                << e.what();
        }
    }
    // The bounds themselves pass.
    for (const double rate : {1.0, 1e6}) {
        auto read = std::make_shared<FakeRead>();
        read->sampling_rate = rate;
        // A start of zero lies at zero seconds for every rate, so the outcome depends on the rate
        // alone.
        read->start_time = 0;
        AsyncCaller::ReadHolder1D holder;
        EXPECT_NO_THROW(handler.FillReadInfo(read, holder)) << rate;
    }
}

// Any of these arithmetic types converts, but the text "1" does not: parsing text is special to
// the channel number. An empty value throws as well.
TEST(FileDataHandler, AnyToNumberAcceptsNumbersOnly) {
    EXPECT_FLOAT_EQ(FileDataHandler::AnyToNumber<float>(boost::any(static_cast<short>(-3))), -3.0f);
    EXPECT_FLOAT_EQ(FileDataHandler::AnyToNumber<float>(boost::any(2.5)), 2.5f);
    EXPECT_EQ(FileDataHandler::AnyToNumber<std::int32_t>(boost::any(7ul)), 7);
    EXPECT_THROW(FileDataHandler::AnyToNumber<float>(boost::any()), std::runtime_error);
    EXPECT_THROW(FileDataHandler::AnyToNumber<float>(boost::any(std::string("1"))), std::runtime_error);
}

// Polls up to 2500 times with 2 ms pauses, so it gives up after about 5 seconds at the earliest.
// The condition runs on the calling thread, so whatever it reads must be safe to share with the
// worker.
bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 2500; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

TEST(FileDataHandler, LoaderFailureIsRecordedAndKept) {
    struct Case {
        std::function<bool()> step;
        std::string text;
    };
    // A standard exception has its text quoted, while a thrown int carries none and gets a fixed
    // message. The explicit bool return type is needed because a lambda that only throws would
    // otherwise return void and not fit `step`.
    const std::vector<Case> cases = {
        {[]() -> bool { throw std::runtime_error("disk gone"); },
         "Exception thrown in FileDataHandler worker thread: disk gone"},
        {[]() -> bool { throw 5; }, "Unknown exception thrown in FileDatahandler worker thread."},
    };
    for (const auto& c : cases) {
        // Declared outside the inner block so that it outlives the handler and still captures what
        // the handler's destructor logs.
        quarro_test::CapturedLog log;
        {
            TestHandler handler(c.step);
            // The failure happens on the worker thread, so checking for it right after
            // construction could come too early.
            ASSERT_TRUE(WaitFor([&] { return !handler.IsActive(); }));
            try {
                handler.ThrowIfLoaderFailed();
                FAIL();
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.text);
            }
            // Having been thrown once does not clear the failure: the join still reports it, and
            // so does the destructor's message below.
            EXPECT_FALSE(handler.JoinWorkerThread());
        }
        EXPECT_NE(log.Text().find("Error detected in FileDataHandler worker thread during destructor."),
                  std::string::npos);
    }
}

TEST(FileDataHandler, LoaderCallsAgainAtOnceAndStopsOnJoin) {
    // Atomic because the worker writes it while the test reads it, and declared before the handler
    // so that it is destroyed after the thread has been joined.
    std::atomic<int> calls{0};
    // The step asks to be called again 999 times and returns false from call 1000 on. With about 5
    // seconds of waiting, a pause much above 5 ms after each true would miss the target.
    TestHandler handler([&calls] { return ++calls < 1000; });
    ASSERT_TRUE(WaitFor([&] { return calls >= 1000; }));
    EXPECT_TRUE(handler.JoinWorkerThread());
    EXPECT_NO_THROW(handler.ThrowIfLoaderFailed());
    // A normal join leaves the handler active; in these tests it turns inactive only through a
    // loader failure.
    EXPECT_TRUE(handler.IsActive());
}

}  // namespace

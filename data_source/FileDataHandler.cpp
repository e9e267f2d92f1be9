/*
 * Runs the loader thread that polls the derived class for input, and turns single input reads into
 * checked, filled read holders. The thread calls loadRead() until `running` goes false or an
 * exception is caught; that exception is kept in loaderFailure, where other threads find it after
 * the loop has ended. Filling a holder checks the sampling rate and calibration values first,
 * because the later steps divide by them. The k-mer tables are separate from all this: they are
 * built on demand, each kind under its own mutex.
 */
#include "data_source/FileDataHandler.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include <time.h>

#include "common/TimeUtils.h"
#include "common/logger/Log.h"
#include "data_api/types/MetadataField.h"

namespace DataSource {

namespace {

// The letters stand in ascending order, so the 2-bit codes 0 to 3 sort as their letters do; the
// order of GetKmerList() rests on this.
constexpr const char* kKmerLetters = "ACGT";

// A sleep that a signal cuts short is resumed for the time left.
void SleepMilliseconds(long milliseconds) {
    // nanosleep() refuses a nanosecond part of a full second or more, hence the split: 1500 ms
    // becomes 1 s and 500000000 ns.
    timespec wanted{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    timespec left{};
    while (nanosleep(&wanted, &left) != 0 && errno == EINTR) {
        wanted = left;
    }
}

// "exp_start_time" plus the read's offset, as "%FT%TZ". False (and the
// text left alone) when the experiment start does not parse.
bool ReadStartTime(const std::string& expStartTime, std::uint64_t startSamples, float samplingRate,
                   std::string& out) {
    // An experiment start at 12:00:00Z and a read starting at sample 40000 with 4000 Hz give an
    // offset of 10 s and so 12:00:10Z. Fractional seconds do not match the format and count as not
    // parsed.
    std::tm parsed{};
    const char* end = strptime(expStartTime.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parsed);
    if (end == nullptr) {
        return false;
    }
    // Dividing by a rate of zero gives infinity or NaN, and converting those, or a value too large
    // for time_t, to an integer is undefined; the test below turns such offsets into 0.
    const float offset = static_cast<float>(startSamples) / samplingRate;
    // A read without a usable sampling rate keeps the experiment start.
    const std::time_t seconds =
        std::isfinite(offset) && std::fabs(offset) < 1e12f ? static_cast<std::time_t>(offset) : 0;
    // timegm() reads the fields as UTC; mktime() would shift the result by the machine's time
    // zone.
    const std::time_t when = timegm(&parsed) + seconds;
    std::tm utc{};
    try {
        utc = Common::ThreadSafeGmtime(&when);
    } catch (const std::exception&) {
        return false;
    }
    char text[32] = {};
    if (std::strftime(text, sizeof(text), "%FT%TZ", &utc) == 0) {
        return false;
    }
    out = text;
    return true;
}

// A channel number held as text is tried first; any other value goes through the typed conversion,
// which gets the field's names too.
std::int32_t ChannelNumber(const DataAPI::AttributeGroups& metadata) {
    const boost::any& value = DataAPI::MetadataField(metadata, "channel_id", "channel_number");
    if (const auto number = DataAPI::ChannelNumberText(value)) {
        return *number;
    }
    return DataAPI::MetadataValueAs<std::int32_t>(value, "channel_id", "channel_number");
}

// Fast5 files hold the mux as an unsigned 32-bit attribute. Raw read files
// keep every JSON integer as a long, so a long in range is taken too;
// anything else is refused as before.
unsigned int StartMux(const DataAPI::AttributeGroups& metadata) {
    const boost::any& value = DataAPI::MetadataField(metadata, "raw_data", "start_mux");
    // The pointer form of any_cast gives null for another type instead of throwing. The range test
    // keeps a negative long from wrapping: -1 would otherwise become 4294967295.
    if (const auto* number = boost::any_cast<long>(&value)) {
        if (*number >= 0 && *number <= static_cast<long>(std::numeric_limits<unsigned int>::max())) {
            return static_cast<unsigned int>(*number);
        }
    }
    return DataAPI::MetadataValueAs<unsigned int>(value, "raw_data", "start_mux", true);
}

// Values no device gives, which would turn into times of zero, negative or
// endless length, or into a signal of no numbers, and so into a call or a
// summary row of garbage: such a read is refused, the field named.
constexpr double kMinSamplingRate = 1.0;
constexpr double kMaxSamplingRate = 1e6;
constexpr double kMaxStartSeconds = 1e9;  // about 31 years into the run

// 17 significant digits identify a double exactly, so a value just past a limit is not shown
// rounded to the limit.
[[noreturn]] void RefuseValue(const char* field, double value, const std::string& why) {
    char shown[64];
    std::snprintf(shown, sizeof(shown), "%.17g", value);
    throw std::runtime_error(std::string("Meta data field '") + field + "' holds " + shown + ": " + why +
                             ".");
}

// The rate is checked first because the start time check divides by it. At 4000 Hz the start limit
// is 4e12 samples; a read at exactly the limit is still accepted.
void CheckReadValues(const DataAPI::ReadData& read, double offset, double range, double digitisation) {
    const double rate = read.sampling_rate;
    if (!std::isfinite(rate) || rate < kMinSamplingRate || rate > kMaxSamplingRate) {
        RefuseValue("channel_id/sampling_rate", rate, "a sampling rate must lie between 1 Hz and 1 MHz");
    }
    if (!std::isfinite(digitisation) || digitisation <= 0.0) {
        RefuseValue("channel_id/digitisation", digitisation, "the digitisation must be a positive number");
    }
    if (!std::isfinite(range) || range <= 0.0) {
        RefuseValue("channel_id/range", range, "the range must be a positive number");
    }
    if (!std::isfinite(offset)) {
        RefuseValue("channel_id/offset", offset, "the offset must be a finite number");
    }
    if (static_cast<double>(read.start_time) / rate > kMaxStartSeconds) {
        RefuseValue("raw_data/start_time", static_cast<double>(read.start_time),
                    "a read cannot start more than 1e9 s (31 years) into its run");
    }
}

}  // namespace

// The thread is not started here: loadRead() is virtual, and the derived object it must reach does
// not exist yet. fileProcessor is never null after construction, which GetFileProcessor() relies
// on.
FileDataHandler::FileDataHandler(std::uint64_t modelStride_,
                                 std::unique_ptr<AsyncCaller::FileProcessor> processor, std::int32_t dim)
    : AsyncCaller::DataHandler(dim),
      modelStride(modelStride_),
      fileProcessor(processor ? std::move(processor) : std::make_unique<AsyncCaller::FileProcessor>()) {}

FileDataHandler::~FileDataHandler() {
    // The derived destructor has joined the thread; this only guards against
    // a derived class that forgot to.
    running = false;
    if (loaderThread.joinable()) {
        loaderThread.join();
    }
}

// Flags and latch are set before the thread exists, since WorkerLoop() returns at once when
// `running` is false or an old failure is still recorded. No earlier thread may still be joinable
// here: assigning over one ends the process.
void FileDataHandler::startWorkerThread() {
    active = true;
    running = true;
    loaderFailure.Reset();
    loaderThread = std::thread(&FileDataHandler::WorkerLoop, this);
}

// The failure is stored before the flags are cleared, so a thread that sees the handler inactive
// because of it can already find the reason.
void FileDataHandler::recordFailure() {
    loaderFailure.StoreCurrent("Exception thrown in FileDataHandler worker thread: ",
                               "Unknown exception thrown in FileDatahandler worker thread.");
    running = false;
    active = false;
}

void FileDataHandler::WorkerLoop() {
    if (!running) {
        return;
    }
    try {
        do {
            if (loaderFailure.Failed()) {
                return;
            }
            // `continue` in a do-while goes to the `running` test, so a stop takes effect between
            // two loads even when input never runs dry.
            if (active && loadRead()) {
                continue;
            }
            SleepMilliseconds(10);
        } while (running);
    } catch (...) {
        recordFailure();
    }
}

// The loop tests `running` only between loadRead() calls, so the join waits for a call in
// progress. A derived destructor must call this before its members go, as loadRead() may be using
// them. Calling it again is harmless: the thread is no longer joinable.
bool FileDataHandler::JoinWorkerThread() {
    running = false;
    if (loaderThread.joinable()) {
        loaderThread.join();
    }
    if (loaderFailure.Pending()) {
        QLOG_WARNING << "Error detected in FileDataHandler worker thread during destructor.";
        return false;
    }
    return true;
}

void FileDataHandler::ThrowIfLoaderFailed() const { loaderFailure.ThrowIfFailed(); }

bool FileDataHandler::FillReadInfo(const std::shared_ptr<DataAPI::ReadData>& read,
                                   AsyncCaller::ReadHolder1D& holder) {
    AsyncCaller::ReadInfo& info = holder.info;
    info.priority = AsyncCaller::PRIORITY_NORMAL;
    info.read_id = read->read_id;
    info.run_id = read->run_id;
    info.sample_id = read->sample_id;
    info.read_number = static_cast<std::int32_t>(read->read_number);
    info.start_time = read->start_time;
    info.template_start = 0;
    info.duration = read->duration;
    info.template_length = read->duration;
    info.sampling_rate = static_cast<float>(read->sampling_rate);

    const DataAPI::AttributeGroups& metadata = read->metadata;
    const auto calibration = [&metadata](const char* name) {
        return DataAPI::MetadataFieldAs<double>(metadata, "channel_id", name);
    };
    const double offsetValue = calibration("offset");
    const double rangeValue = calibration("range");
    const double digitisationValue = calibration("digitisation");
    // Comes before the signal is fetched and before the start time is computed, so a read with
    // unusable values is refused without that work.
    CheckReadValues(*read, offsetValue, rangeValue, digitisationValue);

    std::vector<std::int16_t> signal = read->GetRawData(0, 0);

    const std::string expStartTime =
        DataAPI::MetadataFieldAs<std::string>(metadata, "tracking_id", "exp_start_time");
    // The unparsed text is put in first because ReadStartTime() leaves its output alone on
    // failure.
    info.start_time_utc = expStartTime;
    if (!ReadStartTime(expStartTime, info.start_time, info.sampling_rate, info.start_time_utc)) {
        QLOG_WARNING << "Could not parse exp_start_time '" << Common::logging::EscapeForLog(expStartTime)
                     << "' of read '" << Common::logging::EscapeForLog(info.read_id)
                     << "'; its start time is left as it was given.";
    }

    holder.model_stride = modelStride;

    info.channel = ChannelNumber(metadata);
    info.mux = static_cast<std::int32_t>(StartMux(metadata));
    const auto offset =
        static_cast<std::int16_t>(DataAPI::MetadataFieldAs<std::int32_t>(metadata, "channel_id", "offset"));
    const auto range = static_cast<float>(rangeValue);
    const auto digitisation = static_cast<float>(digitisationValue);
    // The last argument is the scale of one raw count: a range of 1024 and a digitisation of 8192
    // give 0.125.
    holder.SetRawData(signal, offset, true, range / digitisation);
    return true;
}

// A path /in/a"b&c.fast5 comes out as "a&"b&&c.fast5", outer quotes included. A path ending in a
// slash gives just the two quotes.
std::string FileDataHandler::QuotedFileName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"' || c == '&') {
            quoted += '&';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

const std::vector<std::string>& FileDataHandler::GetKmerList(std::uint16_t k) {
    // Held while the list is built, so a second caller waits rather than seeing a half-filled
    // list. Later insertions do not move map elements, which keeps returned references valid.
    std::lock_guard<std::mutex> lock(kmerListMutex);
    auto found = kmerLists.find(k);
    if (found != kmerLists.end()) {
        return found->second;
    }
    // Tested before the map entry is made, so a refused length leaves no empty list to be found
    // next time. From k = 32 on, the shift by 2 * k below would reach the width of the 64-bit
    // type.
    if (k >= 32) {
        throw std::length_error("k-mer length " + std::to_string(k) + " is too large.");
    }
    std::vector<std::string>& list = kmerLists[k];
    const std::uint64_t count = std::uint64_t{1} << (2 * k);
    list.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string kmer(k, 'A');
        for (std::uint16_t j = 0; j < k; ++j) {
            // The index is read as base-4 digits, the lowest one giving the last letter. For k = 3
            // and i = 6 the digits from the end are 2, 1, 0, which makes "ACG".
            kmer[k - 1 - j] = kKmerLetters[(i >> (2 * j)) & 3];
        }
        list[i] = std::move(kmer);
    }
    return list;
}

const std::map<std::string, std::int32_t>& FileDataHandler::GetKmerIndexMap(std::uint16_t k) {
    // This mutex is taken before the list mutex inside GetKmerList(), which never takes this one,
    // so the two cannot deadlock.
    std::lock_guard<std::mutex> lock(kmerIndexMutex);
    auto found = kmerIndexMaps.find(k);
    if (found != kmerIndexMaps.end()) {
        return found->second;
    }
    // Fetched before the index entry is created: when the length is refused, no empty index stays
    // behind.
    const std::vector<std::string>& list = GetKmerList(k);
    std::map<std::string, std::int32_t>& index = kmerIndexMaps[k];
    for (std::size_t i = 0; i < list.size(); ++i) {
        index.emplace(list[i], static_cast<std::int32_t>(i));
    }
    return index;
}

}  // namespace DataSource

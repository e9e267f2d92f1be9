/*
 * Builds the line formatters and the record filters for the sinks and the core. The five layout
 * flags become an index that selects one of 32 formatters instantiated at compile time; it writes
 * its pieces in a fixed order and then the message. The filters hold their own copies of levels
 * and channels, so later changes to the options do not reach them until a new filter is set.
 */
#include "common/logger/LogFormatting.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

namespace Common::logging {

namespace {

namespace bl = ::boost::log;

// The name is looked up in the library's registry once and kept, so formatting a record does not
// repeat the string lookup.
const bl::attribute_name& TimeStampName() {
    static const bl::attribute_name name("TimeStamp");
    return name;
}
const bl::attribute_name& ChannelName() {
    static const bl::attribute_name name("Channel");
    return name;
}
const bl::attribute_name& SeverityName() {
    static const bl::attribute_name name("Severity");
    return name;
}
const bl::attribute_name& ThreadIdName() {
    static const bl::attribute_name name("ThreadID");
    return name;
}

// "%Y-%m-%d %H:%M:%S.%f " of a local ptime (six-digit fraction).
void WriteTimeStamp(const bl::record_view& rec, bl::formatting_ostream& strm) {
    const auto value = bl::extract<boost::posix_time::ptime>(TimeStampName(), rec);
    if (!value) {
        return;
    }
    const boost::posix_time::ptime& t = value.get();
    // A special value such as not-a-date-time has no calendar or clock fields to print, so its
    // name is written instead.
    if (t.is_special()) {
        strm << boost::posix_time::to_simple_string(t) << ' ';
        return;
    }
    const auto date = t.date();
    const auto tod = t.time_of_day();
    // The fraction is counted in ticks whose length depends on how the library was built. With
    // 1,000,000,000 ticks per second, half a second is 500,000,000 ticks and becomes 500000.
    // Multiplying before dividing keeps the integer division from losing the fraction.
    const long long micros = static_cast<long long>(tod.fractional_seconds()) * 1000000LL /
                             boost::posix_time::time_duration::ticks_per_second();
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d.%06lld ",
                  static_cast<int>(date.year()), static_cast<int>(date.month()), static_cast<int>(date.day()),
                  static_cast<int>(tod.hours()), static_cast<int>(tod.minutes()),
                  static_cast<int>(tod.seconds()), micros);
    strm << buffer;
}

// One fixed formatter per layout index; the pieces are chosen at compile time.
template <int Index>
struct LayoutFormatter {
    // Each flag is one bit of the index: 21 = 16 + 4 + 1 selects time stamp, severity and thread.
    static constexpr bool kTimeStamp = (Index & 16) != 0;
    static constexpr bool kChannel = (Index & 8) != 0;
    static constexpr bool kSeverity = (Index & 4) != 0;
    static constexpr bool kFunction = (Index & 2) != 0;
    static constexpr bool kThread = (Index & 1) != 0;

    void operator()(const bl::record_view& rec, bl::formatting_ostream& strm) const {
        if constexpr (kTimeStamp) {
            WriteTimeStamp(rec, strm);
        }
        if constexpr (kChannel) {
            // The brackets are written even when the record has no channel, so the line keeps its
            // shape; the severity and thread pieces do the same.
            strm << "[quarro/";
            if (const auto channel = bl::extract<std::string>(ChannelName(), rec)) {
                strm << channel.get();
            }
            strm << "] ";
        }
        if constexpr (kSeverity) {
            strm << "{";
            if (const auto severity = bl::extract<attributes::SeverityLevel>(SeverityName(), rec)) {
                strm << severity.get();
            }
            strm << "} ";
        }
        if constexpr (kFunction) {
            FormatFunctionName(rec, strm);
            // Written even when the record has no function name.
            strm << ": ";
        }
        if constexpr (kThread) {
            strm << "(thread: ";
            if (const auto id =
                    bl::extract<bl::attributes::current_thread_id::value_type>(ThreadIdName(), rec)) {
                strm << id.get();
            }
            strm << ") ";
        }
        if (const auto msg = rec[bl::expressions::smessage]) {
            strm << msg.get();
        }
    }
};

template <int... I>
bl::formatter MakeFormatter(int index, std::integer_sequence<int, I...>) {
    // The fold compares the index with 0, 1, 2 and so on. The comma expression yields true after
    // the assignment, so the search stops at the match and just one formatter is built. An index
    // outside the sequence would leave the default formatter, which is why the caller checks the
    // range first.
    bl::formatter result;
    (void)((index == I && (result = bl::formatter(LayoutFormatter<I>()), true)) || ...);
    return result;
}

using LevelList = std::vector<attributes::SeverityLevel>;
using ChannelSet = std::unordered_set<std::string>;

bool Contains(const LevelList& levels, attributes::SeverityLevel level) {
    return std::find(levels.begin(), levels.end(), level) != levels.end();
}

struct SeverityFilter {
    LevelList levels;
    bool operator()(const bl::attribute_value_set& values) const {
        const auto severity = bl::extract<attributes::SeverityLevel>(SeverityName(), values);
        // A record without a severity is rejected.
        return severity && Contains(levels, severity.get());
    }
};

struct SeverityAndTraceFilter {
    LevelList levels;
    ChannelSet channels;
    bool operator()(const bl::attribute_value_set& values) const {
        const auto severity = bl::extract<attributes::SeverityLevel>(SeverityName(), values);
        if (!severity) {
            return false;
        }
        // Trace is decided by channel alone: listing trace among the levels does not let a trace
        // record through here.
        if (severity.get() != attributes::trace) {
            return Contains(levels, severity.get());
        }
        const auto channel = bl::extract<std::string>(ChannelName(), values);
        return !channel || channels.count(channel.get()) != 0;
    }
};

}  // namespace

bl::formatter buildLogFormatter(int index) {
    if (index < 0 || index > 31) {
        throw std::runtime_error("Invalid index for log formatting" + std::to_string(index));
    }
    return MakeFormatter(index, std::make_integer_sequence<int, 32>());
}

bl::formatter buildLogFormatter(const LayoutOptions& layout) {
    // The flags count as the integer value of their byte (0 or 1).
    auto byte = [](const bool& flag) {
        // The byte is copied out as stored, and the weights below turn the flags into bits: time
        // stamp and severity alone give 16 + 4 = 20.
        unsigned char b;
        static_assert(sizeof(bool) == 1);
        std::memcpy(&b, &flag, 1);
        return static_cast<int>(b);
    };
    const int index = 16 * byte(layout.show_timestamp) + 8 * byte(layout.show_channel) +
                      4 * byte(layout.show_severity) + 2 * byte(layout.show_function) +
                      byte(layout.show_thread_id);
    return buildLogFormatter(index);
}

bl::filter buildSeverityFilter(const LevelList& levels) { return SeverityFilter{levels}; }

bl::filter buildSinkFilter(const LevelList& levels, const ChannelSet& channels) {
    return SeverityAndTraceFilter{levels, channels};
}

// Merges the settings of the sinks into one test, so a non-trace record wanted by any of them gets
// past the core. Lists of info, error and warning, error merge to info, error, warning.
bl::filter buildCoreFilter(const std::array<SinkOptions, kLoggerCount>& sinkOptions) {
    LevelList levels;
    ChannelSet channels;
    for (const SinkOptions& sink : sinkOptions) {
        for (const auto level : sink.levels) {
            // The levels are kept in a vector, so duplicates are held back by hand; the channel
            // set does this itself.
            if (!Contains(levels, level)) {
                levels.push_back(level);
            }
        }
        channels.insert(sink.channels.begin(), sink.channels.end());
    }
    return SeverityAndTraceFilter{std::move(levels), std::move(channels)};
}

bl::filter buildCoreFilter(const LoggerOptions& options) { return buildCoreFilter(options.sinkOptions); }

}  // namespace Common::logging

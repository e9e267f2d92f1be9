#pragma once
// Line layouts of the sinks and the sink and core filters.

#include <array>
#include <unordered_set>
#include <vector>

#include <boost/log/core/record_view.hpp>
#include <boost/log/expressions/filter.hpp>
#include <boost/log/expressions/formatter.hpp>

#include "common/logger/LoggerOptions.h"

namespace Common::logging {

// The formatter of the layout index 16*timestamp + 8*channel + 4*severity +
// 2*function + thread_id; throws std::runtime_error "Invalid index for log
// formatting<index>" for an index outside 0..31.
::boost::log::formatter buildLogFormatter(const LayoutOptions& layout);

// Index form of buildLogFormatter (the same 32 layouts).
::boost::log::formatter buildLogFormatter(int index);

// Passes records whose "Severity" is in `levels`.
::boost::log::filter buildSeverityFilter(const std::vector<attributes::SeverityLevel>& levels);

// Passes non-trace records whose severity is in `levels`, and trace records
// whose "Channel" is in `channels` (or that have no channel).
::boost::log::filter buildSinkFilter(const std::vector<attributes::SeverityLevel>& levels,
                                     const std::unordered_set<std::string>& channels);

// The core filter: the sink-filter test over the union of the four sinks'
// levels and trace channels (enabled or not).
::boost::log::filter buildCoreFilter(const LoggerOptions& options);
::boost::log::filter buildCoreFilter(const std::array<SinkOptions, kLoggerCount>& sinkOptions);

}  // namespace Common::logging

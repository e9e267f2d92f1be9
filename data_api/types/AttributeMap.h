#pragma once
// Attribute maps: the metadata of reads, HDF5 groups, data sets and data
// views. A value holds exactly one of eleven kinds: signed and unsigned
// integers of 8, 16, 32 and 64 bits (signed char, unsigned char, short,
// unsigned short, int, unsigned int, long, unsigned long), float, double or
// std::string. Booleans, arrays and nested maps have no representation.
// Numbers are read back with AnyToNumber, which accepts any numeric kind;
// strings with boost::any_cast<std::string>.

#include <map>
#include <string>

#include <boost/any.hpp>

#include "data_api/types/AnyToNumber.h"

namespace DataAPI {

// Attribute name to value, keys in byte order.
using AttributeMap = std::map<std::string, boost::any>;

// Group name to its attributes: the read metadata map ("raw_data",
// "channel_id", "tracking_id", "context_tags") and the summary subgroups of
// an analysis.
using AttributeGroups = std::map<std::string, AttributeMap>;

}  // namespace DataAPI

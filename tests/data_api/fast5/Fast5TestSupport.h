#pragma once
// Helpers of the fast5 tests: fixture paths, writable copies, exception
// texts, typed attribute lookups and the metadata of a new read.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <boost/any.hpp>

#include "data_api/TestFiles.h"
#include "data_api/types/AttributeMap.h"

namespace Fast5Test {

inline std::string Fixture(const std::string& name) { return DataApiTest::FixturePath("fast5/" + name); }

// A writable copy of a fixture inside `dir`.
inline std::string CopyFixture(const DataApiTest::TempDir& dir, const std::string& name) {
    const std::string copy = dir.File(name);
    std::filesystem::copy_file(Fixture(name), copy, std::filesystem::copy_options::overwrite_existing);
    return copy;
}

// Runs `action` and checks that it throws a std::exception (of any kind)
// whose text is `text`.
inline void ExpectThrowsWith(const std::function<void()>& action, const std::string& text) {
    try {
        action();
        ADD_FAILURE() << "no exception; expected: " << text;
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), text);
    }
}

template <typename T>
T As(const DataAPI::AttributeMap& map, const std::string& name) {
    const auto it = map.find(name);
    if (it == map.end()) {
        throw std::runtime_error("missing attribute " + name);
    }
    return boost::any_cast<T>(it->second);
}

// The metadata a basecaller's device would give a new read.
inline DataAPI::AttributeGroups NewReadMetadata(const std::string& read_id, uint32_t duration,
                                                double offset = 10.0, double range = 1400.0,
                                                double digitisation = 8192.0) {
    DataAPI::AttributeGroups metadata;
    metadata["raw_data"] = {{"read_id", read_id},
                            {"start_time", static_cast<unsigned long>(777)},
                            {"duration", static_cast<unsigned int>(duration)},
                            {"start_mux", static_cast<unsigned int>(1)},
                            {"read_number", static_cast<unsigned int>(17)},
                            {"median_before", 210.5}};
    metadata["channel_id"] = {{"digitisation", digitisation},
                              {"offset", offset},
                              {"range", range},
                              {"sampling_rate", 4000.0},
                              {"channel_number", std::string("7")}};
    metadata["tracking_id"] = {{"run_id", std::string("run-new")},
                               {"flow_cell_id", std::string("FLOW1")},
                               {"sample_id", std::string("sample-new")}};
    return metadata;
}

inline bool HavePythonH5py() {
    return std::filesystem::exists("/usr/bin/python3") &&
           std::system("/usr/bin/python3 -c 'import h5py' > /dev/null 2>&1") == 0;
}

inline bool HaveH5dump() { return std::system("h5dump --version > /dev/null 2>&1") == 0; }

// Standard output of a shell command.
inline std::string CommandOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            output.append(buffer, n);
        }
        pclose(pipe);
    }
    return output;
}

}  // namespace Fast5Test

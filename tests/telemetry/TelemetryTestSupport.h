#pragma once
// Shared helpers of the telemetry tests: a parameter set with the telemetry
// options, read metadata and called reads.

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <boost/any.hpp>
#include <boost/filesystem.hpp>

#include "common/Parameters.h"
#include "data_api/types/AttributeMap.h"
#include "pipeline/ChunkData1D.h"
#include "pipeline/ReadHolder1D.h"
#include "pipeline/ReadHolderMD.h"

namespace TelemetryTest {

// A parameter set with a handful of options of every printed kind.
class TestParams : public Common::Parameters {
public:
    TestParams() {
        DefineOptions();
        dataPath = "/nonexistent-data";
    }
    bool ValidateParams() override { return true; }

    std::string model_file = "/models/dna/template_r9.4_450bps.jsn";
    std::string input_path = "/home/someone/reads";
    std::string save_path = "/home/someone/out";
    std::string compatible_kits;
    std::string read_id_list = "lists/wanted.txt";
    std::string arrangements_files = "/a/barcode_arrs_nb12.cfg /b/barcode_arrs_nb24.cfg";
    std::string kit = "SQK-LSK109";
    std::string ping_url;
    bool disable_pings = false;
    bool quiet = true;
    unsigned long ping_segment_duration = 60;
    int port_count = -3;
    float min_qscore = 7.0f;

protected:
    void DefineOptions() override {
        AddOption("model_file,m", "Path to JSON model file.", &model_file);
        AddOption("input_path,i", "Input.", &input_path);
        AddOption("save_path,s", "Output.", &save_path);
        AddOption("compatible_kits", "Kits.", &compatible_kits);
        AddOption("read_id_list,l", "Ids.", &read_id_list);
        AddOption("arrangements_files", "Arrangements.", &arrangements_files);
        AddOption("kit", "Kit.", &kit);
        AddOption("ping_url", "URL to send pings to", &ping_url);
        AddOption("disable_pings", "Disable.", &disable_pings, Flag);
        AddOption("quiet,z", "Quiet.", &quiet, Flag);
        AddOption("ping_segment_duration", "Minutes.", &ping_segment_duration);
        AddOption("port_count", "An int.", &port_count);
        AddOption("min_qscore", "A float.", &min_qscore);
    }
};

// Metadata of one loaded read as the read sources give it.
inline DataAPI::AttributeGroups ReadMetadata(const std::string& run_id, boost::any channel,
                                             double median_before = 220.0) {
    DataAPI::AttributeGroups groups;
    groups["tracking_id"]["run_id"] = run_id;
    groups["tracking_id"]["flow_cell_id"] = std::string("FAK00001");
    groups["tracking_id"]["exp_script_name"] = std::string("/opt/scripts/sequencing_run.py");
    groups["context_tags"]["experiment_kit"] = std::string("genomic_dna");
    groups["channel_id"]["channel_number"] = std::move(channel);
    groups["raw_data"]["median_before"] = median_before;
    return groups;
}

struct CalledRead {
    std::string run_id;
    std::uint64_t start = 0;     // samples
    std::uint64_t duration = 0;  // samples
    float sampling_rate = 4000.0f;
    std::uint64_t template_length = 0;
    std::uint64_t stride = 5;
    std::size_t bases = 0;
    float mean_qscore = 0.0f;
    bool passes = true;
    float median = 0.0f;
    float mad = 0.0f;
};

inline AsyncCaller::ReadHolder1D MakeRead(const CalledRead& r) {
    AsyncCaller::ReadHolder1D read;
    read.info.run_id = r.run_id;
    read.info.start_time = r.start;
    read.info.duration = r.duration;
    read.info.sampling_rate = r.sampling_rate;
    read.info.template_length = r.template_length;
    read.info.median = r.median;
    read.info.mad = r.mad;
    read.model_stride = r.stride;
    read.mean_qscore = r.mean_qscore;
    read.passes_filtering = r.passes;
    read.sequence.assign(r.bases, 'A');
    auto chunk = std::make_unique<AsyncCaller::ChunkData1D>();
    chunk->sequence = read.sequence;
    read.chunks.push_back(std::move(chunk));
    return read;
}

// A read at 4000 samples per second that passes the quality filter.
inline AsyncCaller::ReadHolder1D MakeSimpleRead(const std::string& run_id, std::uint64_t start,
                                                std::uint64_t duration, std::uint64_t template_length,
                                                std::uint64_t stride, std::size_t bases, float mean_qscore) {
    return MakeRead(
        {run_id, start, duration, 4000.0f, template_length, stride, bases, mean_qscore, true, 0.0f, 0.0f});
}

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir()
        : path(boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("quarro-telemetry-%%%%-%%%%-%%%%")) {
        boost::filesystem::create_directories(path);
    }
    ~TempDir() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    boost::filesystem::path path;
};

}  // namespace TelemetryTest

namespace TelemetryTest {

// Two runs (default 60-minute segments): "run_a" with called reads in
// segments 1 and 2, "run_b" with one failed read in segment 1 and one read
// in segment 3 that is registered but never called.
template <typename Telemetry>
void FeedScenario(Telemetry& telemetry) {
    telemetry.RegisterRead(ReadMetadata("run_a", std::string("12"), 200.0), 12000, 2000000, 4000.0f);
    telemetry.RegisterRead(ReadMetadata("run_a", 12L, 210.0), 8000, 15000000, 4000.0f);
    telemetry.RegisterRead(ReadMetadata("run_a", std::string("7"), 230.0), 4000, 100000, 4000.0f);
    telemetry.RegisterRead(ReadMetadata("run_b", std::string("3"), 190.0), 40000, 0, 4000.0f);
    // 7300 s: segment 3 of run_b, registered but never called.
    telemetry.RegisterRead(ReadMetadata("run_b", std::string("3"), 185.0), 4000, 29196000, 4000.0f);

    // 503 s: segment 1; pass, 500 bases per second.
    telemetry.AddCalledRead(
        MakeRead({"run_a", 2000000, 12000, 4000.0f, 12000, 5, 1500, 9.2f, true, 80.0f, 10.0f}));
    // 3752 s: segment 2; pass, 1000 bases per second.
    telemetry.AddCalledRead(
        MakeRead({"run_a", 15000000, 8000, 4000.0f, 8000, 10, 2000, 12.0f, true, 90.0f, 12.0f}));
    // 26 s: segment 1; below the quality filter, 300 bases per second.
    telemetry.AddCalledRead(
        MakeRead({"run_a", 100000, 4000, 4000.0f, 4000, 5, 300, 5.0f, false, 70.0f, 8.0f}));
    // 10 s: a failed call without bases.
    telemetry.AddCalledRead(MakeRead({"run_b", 0, 40000, 4000.0f, 40000, 5, 0,
                                      std::numeric_limits<float>::infinity(), false, 60.0f, 6.0f}));
}

}  // namespace TelemetryTest

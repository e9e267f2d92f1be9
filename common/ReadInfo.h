#pragma once
// The description of one strand as it travels through the pipeline: a single
// read holder carries one, a read-pair holder one per strand. It lives in the
// common library because the fastq header builder reads it and the common
// library must not depend on the pipeline.

#include <cstdint>
#include <string>

namespace AsyncCaller {

struct ReadInfo {
    std::string read_id;
    std::string filename;  // input file as the data handler found it
    std::string run_id;
    std::string sample_id;
    std::string start_time_utc;  // read start as "%FT%TZ", as the header shows it
    std::string barcode_kits;    // kits to test this read against
    std::int32_t channel = 0;
    std::int32_t mux = 0;
    std::int32_t read_number = 0;
    std::int32_t batch_id = 0;
    std::uint64_t read_tag = 0;         // running count within one data handler
    std::uint64_t start_time = 0;       // samples
    std::uint64_t duration = 0;         // samples
    std::uint64_t template_start = 0;   // samples; 0 until trimmed
    std::uint64_t template_length = 0;  // samples from template_start
    float sampling_rate = 0.0f;         // samples per second
    float median = 0.0f;                // template signal level, pA
    float mad = 0.0f;                   // template signal spread, pA
    float scaling_median = 0.0f;        // normalisation pair of the chunks
    float scaling_mad = 0.0f;
    std::int32_t priority = 0;   // 1 high, 0 normal
    std::int32_t client_id = 0;  // basecall server's client; 0 elsewhere
    float pt_median = 0.0f;      // adapter-scaling results
    float pt_stdv = 0.0f;
    float pt_mad = 0.0f;
    bool pt_scaled = false;
    bool trim_barcodes = false;
};

}  // namespace AsyncCaller

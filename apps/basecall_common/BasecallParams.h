#pragma once
// The basecalling parameter set: every setting of the basecalling pipeline
// with its default, registered as options. The program parameter classes
// derive from it; components read the members directly.

#include <cstdint>
#include <string>

#include "barcoding/BarcodingOptions.h"
#include "common/Parameters.h"

namespace BasecallCore {
struct CallSettings;
}

namespace AsyncCaller {

class BasecallParams : public Common::Parameters {
public:
    BasecallParams();
    BasecallParams(const BasecallParams&) = default;
    ~BasecallParams() override;

    // Registers the basecalling options and the barcoding group (not
    // required). Public so that a throw-away parameter set can be prepared
    // for LoadConfigFile without a command line.
    void DefineOptions() override;
    // False, with one record on the error channel, when a number of callers,
    // CPU threads or GPU runners is 0.
    bool ValidateParams() override;

    // Bounds of the sizes a run accepts; beyond them a run only exhausts the
    // machine's memory or threads.
    static constexpr std::uint64_t kMaxChunkSize = 100000;
    static constexpr std::uint64_t kMaxChunksPerRunner = 10000;
    // Every runner thread keeps buffers for a whole batch of chunks, whatever
    // the reads: chunks_per_runner x chunk_size chunk rows of about this many
    // bytes (the bundled model's input samples and widest activation per
    // row, with the decoding's share). Their estimate over all runner
    // threads may take at most half of the machine's physical memory, the
    // rest being the program's, the waiting signal's and everyone else's.
    static constexpr std::uint64_t kBatchBytesPerChunkRow = 360;

    // Refuses settings with which no read could be called: no CPU thread,
    // sizes beyond the bounds above, batch buffers beyond half of
    // `physical_memory_bytes` (the machine's when not given; no bound when
    // it is 0, unknown), an odd overlap or one below 2, a chunk size not
    // above the overlap. Throws std::runtime_error with a text naming the
    // setting.
    void CheckRunnable() const;
    void CheckRunnable(std::uint64_t physical_memory_bytes) const;

    // Applies one configuration file on top of the values params holds, then
    // (when argc and argv are given) the command line again so that it wins.
    // A bare model_file is taken relative to the file's folder. The file
    // becomes the configuration file of params. An unreadable file sets
    // nothing; parser errors propagate.
    static void LoadConfigFile(BasecallParams& params, const std::string& config_file, int argc,
                               const char* const* argv);

    std::string kernel_path;
    std::string model_file;
    std::string device;
    std::string port;  // registered by the program classes
    std::string trace_categories_logs;
    std::string ping_url;
    std::uint64_t ping_segment_duration;
    std::uint64_t log_speed_frequency;
    bool quiet;
    bool cpu_mode;  // not an option: set by start-up
    bool gpu_mode;  // not an option: never true in this build
    bool builtin_scripts;
    bool verbose_logs;
    bool print_workflows;
    bool disable_pings;
    std::string compatible_flowcells;
    std::string compatible_kits;
    std::string compatible_kits_with_barcoding;
    std::string flowcell;
    std::string kit;
    std::string calib_reference;
    float calib_min_coverage;
    std::uint64_t calib_min_sequence_length;
    std::uint64_t calib_max_sequence_length;
    bool calib_detect;
    std::uint64_t chunk_size;
    std::uint64_t overlap;
    std::uint64_t gpu_runners_per_device;
    std::uint64_t cpu_threads_per_caller;
    std::uint64_t chunks_per_runner;
    std::uint64_t chunks_per_caller;
    std::uint64_t num_callers;
    float stay_penalty;
    float qscore_offset;
    float qscore_scale;
    float temp_weight;
    float temp_bias;
    float min_qscore;
    bool hp_correct;
    bool qscore_filtering;
    bool post_out;
    std::string trim_strategy;
    std::uint64_t dmean_win_size;
    float dmean_threshold;
    float jump_threshold;
    float trim_threshold;
    std::uint64_t trim_min_events;
    std::uint64_t max_search_len;
    float scaling_med;
    float scaling_mad;
    bool override_scaling;
    bool pt_scaling;
    float pt_median_offset;
    float adapter_pt_range_scale;
    float pt_required_adapter_drop;
    std::uint64_t pt_minimum_read_start_index;
    bool reverse_sequence;
    bool u_substitution;
    Barcoding::BarcodingOptions barcoding;
    std::uint64_t num_barcode_threads;
};

// The call settings a model is loaded with, as the options give them.
BasecallCore::CallSettings CallSettingsOf(const BasecallParams& params);

}  // namespace AsyncCaller

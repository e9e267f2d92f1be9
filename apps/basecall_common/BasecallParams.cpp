/*
 * Holds the settings of a basecalling run and turns a configuration file and a command line into a
 * checked set of values. The constructor supplies the starting values, and DefineOptions ties
 * option names to pointers to the members. LoadConfigFile parses the file and then the arguments
 * through those options, so DefineOptions has to come first. ValidateParams reports zero counts by
 * its return value, whereas CheckRunnable throws on sizes the run cannot go on with.
 * CallSettingsOf then hands the decoding values to the basecalling core.
 */
#include "apps/basecall_common/BasecallParams.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/log/core/core.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>

#include "common/Utilities.h"
#include "common/logger/Log.h"
#include "nn/loader/BasecallConfig.h"

namespace AsyncCaller {

namespace po = boost::program_options;
namespace fs = boost::filesystem;

namespace {

// Whole megabytes (10^6 bytes), rounded up so that no refused size reads as
// the bound itself.
std::string Megabytes(std::uint64_t bytes) { return std::to_string((bytes + 999999) / 1000000) + " MB"; }

}  // namespace

// These values have to pass CheckRunnable together. One caller with 4 threads gives 4 runners, the
// overlap of 50 is even, and the chunk size of 1000 is larger than it. Changing one of them means
// checking it against the others.
BasecallParams::BasecallParams()
    // No usage-report service is run for this suite: nothing leaves the
    // machine unless the user names an https URL.
    : ping_url(),
      ping_segment_duration(60),
      log_speed_frequency(0),
      quiet(false),
      cpu_mode(true),
      gpu_mode(false),
      builtin_scripts(true),
      verbose_logs(false),
      print_workflows(false),
      disable_pings(false),
      calib_min_coverage(0.6f),
      calib_min_sequence_length(0),
      calib_max_sequence_length(0),
      calib_detect(false),
      chunk_size(1000),
      overlap(50),
      gpu_runners_per_device(20),
      cpu_threads_per_caller(4),
      chunks_per_runner(20),
      chunks_per_caller(10000),
      num_callers(1),
      stay_penalty(1.0f),
      qscore_offset(0.0f),
      qscore_scale(1.0f),
      temp_weight(1.0f),
      temp_bias(1.0f),
      min_qscore(7.0f),
      hp_correct(true),
      qscore_filtering(false),
      post_out(false),
      trim_strategy("dna"),
      dmean_win_size(2),
      dmean_threshold(1.0f),
      jump_threshold(1.0f),
      trim_threshold(5.0f),
      trim_min_events(3),
      max_search_len(1000),
      scaling_med(0.0f),
      scaling_mad(0.0f),
      override_scaling(false),
      pt_scaling(false),
      pt_median_offset(2.5f),
      adapter_pt_range_scale(5.2f),
      pt_required_adapter_drop(30.0f),
      pt_minimum_read_start_index(30),
      reverse_sequence(false),
      u_substitution(false),
      num_barcode_threads(4) {}

BasecallParams::~BasecallParams() = default;

// Each entry passes the address of a member, and parsing writes through that address. The options
// therefore belong to this one object: a copy made afterwards would not receive what is parsed
// through them, and the object has to stay in place while they are used. Range limits are not
// applied here. A value outside them is accepted by the parser and refused later by CheckRunnable.
void BasecallParams::DefineOptions() {
    // Short names for the last argument in the table below. LoadConfigFile parses the file and the
    // arguments against two separate option sets, so where an entry is registered decides which
    // source can set it.
    constexpr int cmd = CommandLine;
    constexpr int cfg = ConfigFile;
    constexpr int flag = Flag;
    AddOption("print_workflows", "Output available workflows.", &print_workflows, flag);
    AddOption("compatible_flowcells", "Compatible flowcell list", &compatible_flowcells, cfg);
    AddOption("compatible_kits", "Compatible kit list", &compatible_kits, cfg);
    AddOption("compatible_kits_with_barcoding", "Compatible barcoding kit list",
              &compatible_kits_with_barcoding, cfg);
    AddOption("flowcell", "Flowcell to find a configuration for", &flowcell, cmd);
    AddOption("kit", "Kit to find a configuration for", &kit, cmd);
    // The part after the comma is the one-letter form, here -m. A bare file name is treated
    // differently by source: see LoadConfigFile.
    AddOption("model_file,m", "Path to JSON model file.", &model_file);
    // The limits in this text and in the texts below are written out as literals, while
    // CheckRunnable compares against constants. Both have to change together, or the help will
    // promise a range that is not the one enforced.
    AddOption("chunk_size",
              "Stride intervals per chunk (at most 100000; the runners' batch buffers, about 360 bytes "
              "x chunk_size x chunks_per_runner x runner threads, at most half of the physical memory).",
              &chunk_size);
    AddOption("chunks_per_runner",
              "Maximum chunks per runner (at most 10000; the runners' batch buffers, about 360 bytes "
              "x chunk_size x chunks_per_runner x runner threads, at most half of the physical memory).",
              &chunks_per_runner);
    AddOption("chunks_per_caller",
              "Soft limit on number of chunks in each caller's queue. New reads will not be queued "
              "while this is exceeded.",
              &chunks_per_caller);
    // Its rules depend on another option: the value must be even, at least 2 and smaller than
    // chunk_size.
    AddOption("overlap", "Overlap between chunks (in stride intervals).", &overlap);
    AddOption("gpu_runners_per_device", "Number of runners per GPU device.", &gpu_runners_per_device);
    // The limit holds for the product with num_callers as well, so 2 callers with 1024 threads
    // each are refused although each number is within its own range.
    AddOption("cpu_threads_per_caller", "Number of CPU worker threads per basecaller (1 to 1024).",
              &cpu_threads_per_caller);
    AddOption("num_callers", "Number of parallel basecallers to create (at most 1024).", &num_callers);
    AddOption("post_out",
              "Return full posterior matrix in output fast5 file and/or called read message from "
              "server.",
              &post_out, flag);
    AddOption("stay_penalty",
              "Scaling factor to apply to stay probability calculation during transducer decode.",
              &stay_penalty);
    AddOption("qscore_offset", "Qscore calibration offset.", &qscore_offset);
    AddOption("qscore_scale", "Qscore calibration scale factor.", &qscore_scale);
    AddOption("temp_weight", "Temperature adjustment for weight matrix in softmax layer of RNN.",
              &temp_weight);
    AddOption("temp_bias", "Temperature adjustment for bias vector in softmax layer of RNN.", &temp_bias);
    AddOption("hp_correct", "Whether to use homopolymer correction during decoding.", &hp_correct);
    AddOption("builtin_scripts", "Whether to use GPU kernels that were included at compile-time.",
              &builtin_scripts);
    AddOption("device,x", "Specify basecalling device: 'auto', or 'cuda:<device_id>'.", &device, cmd);
    AddOption("kernel_path,k", "Path to GPU kernel files location (only needed if builtin_scripts is false).",
              &kernel_path, cmd);
    AddOption("quiet,z", "Quiet mode. Nothing will be output to STDOUT if this option is set.", &quiet, flag);
    AddOption("trace_categories_logs", "Enable trace logs - list of strings with the desired names.",
              &trace_categories_logs);
    AddOption("verbose_logs", "Enable verbose logs.", &verbose_logs, flag);
    AddOption("qscore_filtering", "Enable filtering of reads into PASS/FAIL folders based on min qscore.",
              &qscore_filtering, flag);
    AddOption("min_qscore", "Minimum acceptable qscore for a read to be filtered into the PASS folder",
              &min_qscore);
    AddOption("disable_pings", "Disable the transmission of telemetry pings.", &disable_pings, flag);
    AddOption("ping_url", "URL to send pings to", &ping_url);
    AddOption("ping_segment_duration", "Duration in minutes of each ping segment.", &ping_segment_duration);
    AddOption("calib_detect", "Enable calibration strand detection and filtering.", &calib_detect, flag);
    AddOption("calib_reference", "Reference FASTA file containing calibration strand.", &calib_reference);
    AddOption("calib_min_sequence_length",
              "Minimum sequence length for reads to be considered candidate calibration strands.",
              &calib_min_sequence_length);
    AddOption("calib_max_sequence_length",
              "Maximum sequence length for reads to be considered candidate calibration strands.",
              &calib_max_sequence_length);
    AddOption("calib_min_coverage", "Minimum reference coverage to pass calibration strand detection.",
              &calib_min_coverage);
    AddOption("trim_threshold",
              "Threshold above which data will be trimmed (in standard deviations of current level "
              "distribution).",
              &trim_threshold);
    AddOption("trim_min_events", "Adapter trimmer minimum stride intervals after stall that must be seen.",
              &trim_min_events);
    AddOption("max_search_len", "Maximum number of samples to search through for the stall", &max_search_len);
    AddOption("reverse_sequence", "Reverse the called sequence (for RNA sequencing).", &reverse_sequence);
    AddOption("u_substitution", "Substitute 'U' for 'T' in the called sequence (for RNA sequencing).",
              &u_substitution);
    AddOption("override_scaling",
              "Manually provide scaling parameters rather than estimating them from each read.",
              &override_scaling, flag);
    AddOption("scaling_med", "Median current value to use for manual scaling.", &scaling_med, cmd);
    AddOption("scaling_mad", "Median absolute deviation to use for manual scaling.", &scaling_mad, cmd);
    AddOption("trim_strategy", "Trimming strategy to apply: 'dna' or 'rna' (or 'none' to disable trimming)",
              &trim_strategy);
    AddOption("dmean_win_size", "Window size for coarse stall event detection", &dmean_win_size);
    AddOption("dmean_threshold", "Threhold for coarse stall event detection", &dmean_threshold);
    AddOption("jump_threshold", "Threshold level for rna stall detection", &jump_threshold);
    AddOption("pt_scaling", "Enable polyT/adapter max detection for read scaling.", &pt_scaling, flag);
    AddOption("pt_median_offset", "Set polyT median offset for setting read scaling median (default 2.5)",
              &pt_median_offset);
    AddOption("adapter_pt_range_scale",
              "Set polyT/adapter range scale for setting read scaling median absolute deviation "
              "(default 5.2)",
              &adapter_pt_range_scale);
    AddOption("pt_required_adapter_drop",
              "Set minimum required current drop from adapter max to polyT detection. (default "
              "30.0)",
              &pt_required_adapter_drop);
    AddOption("pt_minimum_read_start_index",
              "Set minimum index for read start sample required to attempt polyT scaling. (default "
              "30)",
              &pt_minimum_read_start_index);
    AddOption("log_speed_frequency", "How often to print out basecalling speed.", &log_speed_frequency);
    AddOption("num_barcode_threads", "Number of worker threads to use for barcoding (at most 1024).",
              &num_barcode_threads);
    // The barcoding settings register themselves through this object, and CheckRunnable later
    // looks at their kit list to decide whether zero barcoding threads are acceptable.
    barcoding.AddOptions(*this, false);
}

// Returns false instead of throwing, so the caller has to act on the result. The number of GPU
// runners is tested whatever device is chosen, which means a zero there fails a CPU run too.
bool BasecallParams::ValidateParams() {
    if (num_callers != 0 && cpu_threads_per_caller != 0 && gpu_runners_per_device != 0) {
        return true;
    }
    std::ostringstream text;
    text << " Invalid number of basecallers/CPU threads/GPU runners: number of basecallers: " << num_callers
         << ", number of CPU threads: " << cpu_threads_per_caller
         << ", number of GPU runners: " << gpu_runners_per_device;
    QLOG_ERROR << text.str();
    // Programs validate before they set up logging; the warning must still
    // reach the user.
    if (!boost::log::core::get()->get_logging_enabled()) {
        std::cerr << text.str() << std::endl;
    }
    return false;
}

// Supplies the memory size of this machine. The overload takes it as a number, so its verdict
// depends on nothing but the settings and that argument.
void BasecallParams::CheckRunnable() const { CheckRunnable(Common::PhysicalMemoryBytes()); }

// Throws a runtime_error for the first rule broken and returns quietly otherwise. The order
// matters: single values are bounded before they are multiplied, and the overlap is checked before
// chunk_size is compared with it.
void BasecallParams::CheckRunnable(std::uint64_t physical_memory_bytes) const {
    // Zero callers end the set-up with their own message. Zero threads
    // would be run on the caller's own thread after the validation has
    // called the number invalid: a run must not go on with a setting it
    // called invalid. Sizes beyond these bounds only exhaust the machine's
    // memory.
    const auto refuseAbove = [](const char* name, std::uint64_t value, std::uint64_t bound) {
        // The bound itself is still accepted.
        if (value > bound) {
            throw std::runtime_error(AboveBoundText(name, value, bound));
        }
    };
    if (cpu_threads_per_caller == 0) {
        throw std::runtime_error("Invalid cpu_threads_per_caller 0: it must be at least 1.");
    }
    refuseAbove("chunk_size", chunk_size, kMaxChunkSize);
    refuseAbove("chunks_per_runner", chunks_per_runner, kMaxChunksPerRunner);
    refuseAbove("num_callers", num_callers, kMaxThreads);
    refuseAbove("cpu_threads_per_caller", cpu_threads_per_caller, kMaxThreads);
    // Both factors are at most kMaxThreads by now, so with 1024 the product cannot exceed
    // 1,048,576 and does not overflow. Zero callers give zero runners and pass the memory check
    // with zero bytes.
    const std::uint64_t runners = num_callers * cpu_threads_per_caller;
    if (runners > kMaxThreads) {
        throw std::runtime_error("Invalid num_callers " + std::to_string(num_callers) +
                                 " with cpu_threads_per_caller " + std::to_string(cpu_threads_per_caller) +
                                 ": at most " + std::to_string(kMaxThreads) + " threads in all.");
    }
    // The bounds above keep each factor small enough for the products.
    const std::uint64_t rows = chunks_per_runner * chunk_size * runners;
    // With the starting values this is 20 chunks x 1000 rows x 4 runners = 80,000 rows, which at
    // about 360 bytes each comes to roughly 29 MB.
    const std::uint64_t bytes = rows * kBatchBytesPerChunkRow;
    // A memory size of zero means it is not known, and the check is skipped. Exactly half is still
    // allowed. For example, 10000 chunks of 1000 rows at 4 runners make 40 million rows or about
    // 14.4 GB, which is refused on a machine with 16 GB.
    if (physical_memory_bytes != 0 && bytes > physical_memory_bytes / 2) {
        throw std::runtime_error(
            "Invalid chunks_per_runner " + std::to_string(chunks_per_runner) + " with chunk_size " +
            std::to_string(chunk_size) + " at " + std::to_string(runners) +
            " runner threads: their batch buffers would take about " + Megabytes(bytes) + " (" +
            std::to_string(rows) + " chunk rows of about " + std::to_string(kBatchBytesPerChunkRow) +
            " bytes), more than half of the machine's " + Megabytes(physical_memory_bytes) +
            " of physical memory.");
    }
    // Neighbouring chunks each give up half of the overlap at their seam, so
    // the overlap must split evenly and leave each side at least one event.
    if (overlap < 2 || overlap % 2 != 0) {
        // An overlap of 50 gives 25 to each side, whereas 51 cannot be halved and 0 leaves nothing
        // to give up.
        throw std::runtime_error("Invalid overlap " + std::to_string(overlap) +
                                 ": it must be an even number of at least 2.");
    }
    // The upper bound applies even when no barcoding kit is chosen; zero is acceptable in that
    // case.
    refuseAbove("num_barcode_threads", num_barcode_threads, kMaxThreads);
    if (!barcoding.barcode_kits.empty() && num_barcode_threads == 0) {
        // A barcoding stage without workers would hold every read for ever.
        throw std::runtime_error(
            "Invalid num_barcode_threads 0: barcoding needs at least one worker thread.");
    }
    // Equal sizes are refused because such a chunk would be nothing but overlap: with an overlap
    // of 50, a chunk size of 51 is the smallest that passes. As the overlap is at least 2 here,
    // this also catches a chunk size of zero.
    if (chunk_size <= overlap) {
        throw std::runtime_error("Invalid chunk_size " + std::to_string(chunk_size) +
                                 ": it must be larger than overlap (" + std::to_string(overlap) + ").");
    }
}

// Applies the file first and the arguments second, each with its own notify, so an option given in
// both places ends with the command line's value. An exception can leave the file's values already
// applied.
void BasecallParams::LoadConfigFile(BasecallParams& params, const std::string& config_file, int argc,
                                    const char* const* argv) {
    {
        // A device or a pipe would be read without end; a missing file sets
        // nothing, as before.
        boost::system::error_code error;
        // The error_code forms report a failed lookup as false instead of throwing. A directory is
        // refused here too, while a symbolic link to a regular file passes because the test
        // follows links.
        if (fs::exists(config_file, error) && !fs::is_regular_file(config_file, error)) {
            throw std::runtime_error("Error in configuration file " + config_file +
                                     ": it is not a regular file.");
        }
        std::ifstream file(config_file);
        if (file.is_open()) {
            // Errors of a value name the file they come from.
            try {
                // The final true lets keys through that this option set does not define, and store
                // then skips them. A misspelt key therefore raises no error and leaves its setting
                // unchanged.
                const po::parsed_options parsed = po::parse_config_file(file, params.configFileOptions, true);
                po::variables_map values;
                po::store(parsed, values);
                // The members are written here. Values are converted during store, so a malformed
                // one throws before notify has changed anything.
                po::notify(values);
            } catch (const std::exception& e) {
                throw std::runtime_error("Error in configuration file " + config_file + ": " + e.what());
            }
        }
    }
    // A model name without a directory is looked for beside the configuration file: "model.json"
    // with "/data/cfg/run.cfg" becomes "/data/cfg/model.json". This has to run before the
    // arguments are parsed, so that a bare name given there stays relative to the working
    // directory.
    if (fs::path(params.model_file).parent_path().empty()) {
        params.model_file = (fs::path(config_file).parent_path() / params.model_file).string();
    }
    // Passing zero or a null pointer loads the file alone.
    if (argc != 0 && argv != nullptr) {
        // The parser skips argv[0]. Options unknown to this set are tolerated, so a program can
        // have further arguments of its own on the same command line.
        const po::parsed_options parsed =
            po::command_line_parser(argc, argv).options(params.cmdLineOptions).allow_unregistered().run();
        // A fresh map is needed: store keeps a value that an earlier store has put in, so reusing
        // the file's map would let the file win over the command line.
        po::variables_map values;
        po::store(parsed, values);
        po::notify(values);
    }
    // Reached after both sources have been parsed, so a failed load leaves the previous path in
    // place.
    params.configFile = config_file;
}

// Reads the values as they stand at the call, so it belongs after LoadConfigFile. Designated
// initialisers must follow the declaration order of CallSettings, and reordering that struct means
// reordering this list.
BasecallCore::CallSettings CallSettingsOf(const BasecallParams& params) {
    return BasecallCore::CallSettings{.hp_correct = params.hp_correct,
                                      .qscore_offset = params.qscore_offset,
                                      .qscore_scale = params.qscore_scale,
                                      .temp_weight = params.temp_weight,
                                      .temp_bias = params.temp_bias,
                                      .stay_penalty = params.stay_penalty};
}

}  // namespace AsyncCaller

#pragma once
// The parameter set of quarro_basecaller_1d2: the basecalling parameters
// plus the paired-read settings (input, index file, output, the prior-label
// alignment and the event detection of event models).

#include <cstdint>
#include <string>

#include "apps/basecall_common/BasecallParams.h"

namespace Quarro {

class Basecall1D2Params : public AsyncCaller::BasecallParams {
public:
    Basecall1D2Params();
    Basecall1D2Params(const Basecall1D2Params&) = default;
    ~Basecall1D2Params() override;

    // The basecalling options, then the paired-read options, then the
    // ignored configuration key "ipc_threads" (a server setting). The five
    // scaling and sequence options that the basecalling set already
    // registers are not registered again: a second registration would make
    // them ambiguous on the command line.
    void DefineOptions() override;

    std::string input_path;
    std::string index_file;
    std::string save_path;
    std::string score_matrix;
    float threshold1 = 0.0f;
    float threshold2 = 0.0f;
    std::uint64_t winsize1 = 0;
    std::uint64_t winsize2 = 0;
    std::uint64_t band_size = 5;
    std::uint64_t records_per_fastq = 4000;
    std::uint64_t pa_band_size = 1000;
    std::int32_t gap_penalty = 500;
    std::int32_t start_end_penalty = 300;
    // Least label agreement of a pair's strands (the share of the longer
    // strand's prior labels aligned with equal labels) for it to be called.
    // Unrelated reads agree in about 0.09 by chance; a configuration fits
    // its own value to its models.
    float min_label_agreement = 0.15f;
    bool compress_fastq = false;
    bool recursive = false;
    bool service_mode = false;  // not an option: set by start-up when "port" is given
};

}  // namespace Quarro

#pragma once
// The complete parameter set of quarro_basecaller: the basecalling
// parameters plus input, output, batching and server-client settings, and
// the usage text that the help output begins with.

#include <cstdint>
#include <string>

#include "apps/basecall_common/BasecallParams.h"

namespace Quarro {

class ClientParams : public AsyncCaller::BasecallParams {
public:
    ClientParams();
    ClientParams(const ClientParams&) = default;
    ~ClientParams() override;

    // The basecalling options, then the client options, then the ignored
    // configuration key "ipc_threads" (a server setting).
    void DefineOptions() override;

    std::string input_path;  // empty: file names come from standard input
    std::string save_path;
    std::string read_id_list;
    std::uint64_t records_per_fastq = 4000;
    std::uint64_t read_batch_size = 4000;
    bool compress_fastq = false;
    bool fast5_out = false;
    bool recursive = false;
    bool resume = false;
    std::uint64_t max_block_size = 50000;
    // Seconds a client-mode run may wait while the server takes none of its
    // reads and returns none of its calls.
    std::uint64_t server_progress_timeout = 600;
    bool service_mode = false;  // not an option: set by start-up
    bool disable_events = false;
};

}  // namespace Quarro

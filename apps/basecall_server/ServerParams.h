#pragma once
// The parameter set of quarro_basecall_server: every basecalling option
// plus the server's own (request threads, input bound, block size of
// returned reads, time-outs and memory bounds that protect it from clients
// that vanish or never fetch, log folder and listening port).

#include <cstdint>
#include <memory>
#include <string>

#include "apps/basecall_common/BasecallParams.h"

namespace Quarro {

class ServerParams : public AsyncCaller::BasecallParams {
public:
    static constexpr std::uint64_t kBytesPerMb = 1'000'000;

    ServerParams();
    ~ServerParams() override;

    // The basecalling options, then "ipc_threads", "max_queued_reads",
    // "max_block_size", the time-outs and memory bounds, "log_path", "port"
    // and the ignored configuration key "records_per_fastq".
    void DefineOptions() override;
    // False, with the reason logged and added to the error text (logging is
    // not set up while options are checked), for zero callers, CPU threads,
    // request threads, queued reads, block size, time-outs or bounds.
    bool ValidateParams() override;

    // An independent set with the same values and options bound to its own
    // members, so that a configuration file can be applied to it without
    // touching this one (a plain copy would still write into this object).
    std::unique_ptr<ServerParams> Clone() const;

    std::string log_path;
    std::uint64_t ipc_threads;
    std::uint64_t max_queued_reads;
    std::uint64_t max_block_size;
    // Seconds without a request before a client is dropped as if it had
    // disconnected, and before a partly received read is dropped.
    std::uint64_t client_timeout;
    std::uint64_t partial_read_timeout;
    // Megabytes (10^6 bytes): signal of reads being received or waiting to
    // be called; called reads waiting to be fetched; one request frame.
    std::uint64_t max_input_mb;
    std::uint64_t max_output_mb;
    std::uint64_t max_request_mb;
    std::uint64_t max_connections;

    ServerParams(const ServerParams&) = delete;
};

}  // namespace Quarro

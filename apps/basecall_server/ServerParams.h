#pragma once
// The parameter set of quarro_basecall_server: every basecalling option
// plus the server's own (request threads, input bound, block size of
// returned reads, log folder and listening port).

#include <cstdint>
#include <memory>
#include <string>

#include "apps/basecaller/BasecallParams.h"

namespace Quarro {

class ServerParams : public AsyncCaller::BasecallParams {
public:
    ServerParams();
    ~ServerParams() override;

    // The basecalling options, then "ipc_threads", "max_queued_reads",
    // "max_block_size", "log_path", "port" and the ignored configuration key
    // "records_per_fastq".
    void DefineOptions() override;
    // False, with the reason logged and added to the error text (logging is
    // not set up while options are checked), for zero callers, CPU threads,
    // request threads, queued reads or block size.
    bool ValidateParams() override;

    // An independent set with the same values and options bound to its own
    // members, so that a configuration file can be applied to it without
    // touching this one (a plain copy would still write into this object).
    std::unique_ptr<ServerParams> Clone() const;

    std::string log_path;
    std::uint64_t ipc_threads;
    std::uint64_t max_queued_reads;
    std::uint64_t max_block_size;

    ServerParams(const ServerParams&) = delete;
};

}  // namespace Quarro

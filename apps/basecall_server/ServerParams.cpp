#include "apps/basecall_server/ServerParams.h"

#include <boost/any.hpp>

#include "common/logger/Log.h"

namespace Quarro {

namespace {

constexpr const char* kUsage =
    "\n"
    "Usage:\n"
    "\n"
    "With config file:\n"
    "  quarro_basecall_server -c <config file> --port <server listen port>\n"
    "    --log_path <log file path> [options]\n"
    "With flowcell and kit:\n"
    "  quarro_basecall_server --flowcell <flowcell name> --kit <kit name>\n"
    "    --port <server listen port> --log_path <log file path> [options]\n"
    "List supported flowcells and kits:\n"
    "  quarro_basecall_server --print_workflows\n"
    "\n";

// Copies the value of one option from `from` to `to` when it has type T.
template <typename T>
bool CopyValueAs(const boost::any& from, const boost::any& to) {
    T* const* source = boost::any_cast<T*>(&from);
    T* const* target = boost::any_cast<T*>(&to);
    if (source == nullptr || target == nullptr) {
        return false;
    }
    **target = **source;
    return true;
}

}  // namespace

ServerParams::ServerParams() : ipc_threads(2), max_queued_reads(2000), max_block_size(50000) {
    usageText = kUsage;
}

ServerParams::~ServerParams() = default;

void ServerParams::DefineOptions() {
    AsyncCaller::BasecallParams::DefineOptions();
    constexpr int both = CommandLine | ConfigFile;
    AddOption("ipc_threads", "Number of threads to use for inter-process communication.", &ipc_threads, both);
    AddOption("max_queued_reads", "Maximum number of reads in input queue.", &max_queued_reads, both);
    AddOption("max_block_size", "Maximum block size (in events) of returned basecall messages.",
              &max_block_size, both);
    AddOption("log_path,l", "Path to save log file.", &log_path, CommandLine | Required);
    AddOption("port,p",
              "Port for hosting service. Specify \"auto\" to make server automatically search for "
              "a free port.",
              &port, CommandLine | Required);
    AddIgnoredOption("records_per_fastq");
}

bool ServerParams::ValidateParams() {
    const bool basecalling = AsyncCaller::BasecallParams::ValidateParams();
    if (!basecalling) {
        errorText += "Invalid number of basecallers/CPU threads/GPU runners: number of basecallers: " +
                     std::to_string(num_callers) +
                     ", number of CPU threads: " + std::to_string(cpu_threads_per_caller) +
                     ", number of GPU runners: " + std::to_string(gpu_runners_per_device) + "\n";
    }
    std::string reason;
    if (ipc_threads == 0) {
        reason = "Invalid number of interprocess threads: " + std::to_string(ipc_threads) +
                 ". Must be greater than zero.";
    } else if (max_queued_reads == 0) {
        reason = "Invalid number of MaxQueuedReads: " + std::to_string(max_queued_reads) +
                 ". Must be greater than zero.";
    } else if (max_block_size == 0) {
        // A called read could never be cut into blocks of no events.
        reason = "Invalid max_block_size: " + std::to_string(max_block_size) + ". Must be greater than zero.";
    }
    if (reason.empty()) {
        return basecalling;
    }
    QLOG_ERROR << reason;
    errorText += reason + "\n";
    return false;
}

std::unique_ptr<ServerParams> ServerParams::Clone() const {
    // Options bound to the new object's own members, then every option
    // value copied through the two tables of bound members.
    auto bound = std::make_unique<ServerParams>();
    bound->DefineOptions();
    for (const auto& [key, target] : bound->optionValues) {
        const auto source = optionValues.find(key);
        if (source == optionValues.end()) {
            continue;
        }
        CopyValueAs<bool>(source->second, target) || CopyValueAs<int>(source->second, target) ||
            CopyValueAs<std::uint64_t>(source->second, target) ||
            CopyValueAs<float>(source->second, target) || CopyValueAs<std::string>(source->second, target);
    }
    bound->cpu_mode = cpu_mode;
    bound->gpu_mode = gpu_mode;
    bound->configFile = configFile;
    bound->dataPath = dataPath;
    bound->defaultConfigFile = defaultConfigFile;
    bound->parseStatus = parseStatus;
    return bound;
}

}  // namespace Quarro

/*
 * Gives the basecall server's settings their defaults, binds them to named options, checks them
 * and makes independent copies of a whole set. DefineOptions registers the address of each member
 * next to the base class's options, so a parsed value lands directly in the object, and
 * ValidateParams then judges the result. Because the option table holds pointers, copying the
 * table would tie two objects together; Clone therefore runs DefineOptions on a new object and
 * carries the values over key by key through CopyValueAs. A new setting needs a member, a default,
 * an option and, if some values are unusable, a check.
 */
#include "apps/basecall_server/ServerParams.h"

#include <boost/any.hpp>

#include "apps/basecall_server/ServerBase.h"
#include "common/logger/Log.h"
#include "ipc/BasecallClient.h"

namespace Quarro {

namespace {

// Fixed text, so its figures have to be kept in step by hand: the 20 rotated files repeat
// kMaxRotatedLogFiles in ServerMain.cpp, and the three requests per connection also appear in the
// help of max_connections. As an example of the formula, 100 connections, 2 IPC threads and 8 MB
// requests give (300 + 10 + 1) x 8 = 2488 MB.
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
    "\n"
    "Whatever its clients do, the server holds at most max_input_mb of raw signal\n"
    "(reads being received, waiting to be called or being called), about\n"
    "max_output_mb of called reads waiting to be fetched, and requests on their\n"
    "way in: at most max_connections connections (further ones are refused), each\n"
    "with at most three requests of up to max_request_mb, and five more per IPC\n"
    "thread, so (3 x max_connections + 5 x ipc_threads + 1) x max_request_mb of\n"
    "unfinished frames. Besides these, the program and its callers take about\n"
    "150 MB. Reads waiting are called in turn across clients; the room is shared\n"
    "equally among the clients that have sent a read, and the queued reads of a\n"
    "client over its share of called reads give way when others need their room.\n"
    "A client that sends and fetches nothing for client_timeout seconds is dropped\n"
    "with everything it left, as if it had disconnected. The log keeps at most 20\n"
    "rotated files (5 MiB each) of the running server.\n"
    "\n";

// Copies the value of one option from `from` to `to` when it has type T.
template <typename T>
bool CopyValueAs(const boost::any& from, const boost::any& to) {
    // The table entries hold a T*, not a T. The pointer form of any_cast yields null for another
    // type instead of throwing, which lets Clone try one type after the other.
    T* const* source = boost::any_cast<T*>(&from);
    T* const* target = boost::any_cast<T*>(&to);
    if (source == nullptr || target == nullptr) {
        return false;
    }
    **target = **source;
    return true;
}

// Taken from the client's own constant, so the lower limit of client_timeout in ValidateParams
// follows if clients check in at another interval.
constexpr std::uint64_t kCheckInMs = BasecallService::BasecallClient::kCheckInIntervalMs;

}  // namespace

// These defaults hold for options that neither the command line nor a configuration file sets.
// log_path and port get none here, as both are required options.
ServerParams::ServerParams()
    : ipc_threads(2),
      max_queued_reads(2000),
      max_block_size(50000),
      client_timeout(600),
      partial_read_timeout(60),
      max_input_mb(2048),
      max_output_mb(2048),
      max_request_mb(8),
      max_connections(IpcTools::ServerBase::kDefaultMaxConnections) {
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
    AddOption("client_timeout",
              "Seconds a client may send and fetch nothing before the server drops it and everything it "
              "left (reads being received, queued or waiting to be fetched), as if it had disconnected. "
              "Basecallers in client mode check in every 5 seconds while they have nothing to send.",
              &client_timeout, both);
    AddOption("partial_read_timeout",
              "Seconds the server waits for the next block of a partly received read before it drops "
              "the read.",
              &partial_read_timeout, both);
    AddOption("max_input_mb",
              "Megabytes of raw signal the server holds for reads being received or waiting to be "
              "called, shared equally among the connected clients (each may always hold one read); a "
              "new read that does not fit is answered \"not_ready\" and sent again later.",
              &max_input_mb, both);
    AddOption("max_output_mb",
              "Megabytes of called reads the server keeps waiting to be fetched, shared equally among "
              "the connected clients; a client over its share gets \"not_ready\" for new reads until "
              "it fetches.",
              &max_output_mb, both);
    AddOption("max_request_mb",
              "Largest request, in megabytes, the server reads; a connection that sends a larger one "
              "is dropped. Blocks of raw reads must fit (the basecaller sends max_block_size events "
              "per block); the protocol's own limit of 60 MB applies above it.",
              &max_request_mb, both);
    AddOption("max_connections",
              "Connections the server serves at once; a further one is refused at its handshake (the "
              "client says the server refused the connection). Each connection may hold three requests "
              "of up to max_request_mb on their way in (one being received, two complete).",
              &max_connections, both);
    // Without the ConfigFile flag, unlike the options above: the log folder and the port come from
    // the command line only.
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
        // The checks below still run after this, so one failed start can report a basecalling
        // error and a server error together.
        errorText += "Invalid number of basecallers/CPU threads/GPU runners: number of basecallers: " +
                     std::to_string(num_callers) +
                     ", number of CPU threads: " + std::to_string(cpu_threads_per_caller) +
                     ", number of GPU runners: " + std::to_string(gpu_runners_per_device) + "\n";
    }
    std::string reason;
    // The chain stops at the first failing check: with ipc_threads and max_block_size both 0, only
    // the threads are reported.
    if (ipc_threads == 0) {
        reason = "Invalid number of interprocess threads: " + std::to_string(ipc_threads) +
                 ". Must be greater than zero.";
    } else if (max_queued_reads == 0) {
        reason = "Invalid number of MaxQueuedReads: " + std::to_string(max_queued_reads) +
                 ". Must be greater than zero.";
    } else if (max_block_size == 0) {
        // A called read could never be cut into blocks of no events.
        reason = "Invalid max_block_size: " + std::to_string(max_block_size) + ". Must be greater than zero.";
    } else if (client_timeout * 1000 <= kCheckInMs || partial_read_timeout == 0) {
        // Live clients that only check in would expire, and with a time-out
        // of 0 everything at once.
        reason = "Invalid time-out: client_timeout " + std::to_string(client_timeout) +
                 ", partial_read_timeout " + std::to_string(partial_read_timeout) +
                 ". client_timeout must be longer than the " + std::to_string(kCheckInMs / 1000) +
                 " s in which idle clients check in, partial_read_timeout greater than zero.";
    } else if (max_input_mb == 0 || max_output_mb == 0 || max_request_mb == 0 || max_connections == 0) {
        reason = "Invalid memory bound: max_input_mb " + std::to_string(max_input_mb) + ", max_output_mb " +
                 std::to_string(max_output_mb) + ", max_request_mb " + std::to_string(max_request_mb) +
                 ", max_connections " + std::to_string(max_connections) + ". Each must be greater than zero.";
    }
    // The server's own values are fine here, but a failure of the base class must still reach the
    // caller, so its result is returned and not plain true.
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
    // Both tables are filled by DefineOptions under the same keys; the entry in `bound` points
    // into the new object, the one found in this object points at the value to copy. A key this
    // object lacks is skipped and keeps the new object's default.
    for (const auto& [key, target] : bound->optionValues) {
        const auto source = optionValues.find(key);
        if (source == optionValues.end()) {
            continue;
        }
        // The || chain ends at the first type that matches. An option bound to a type not listed
        // here would be left at its default without any error, so a new option type needs its own
        // CopyValueAs.
        CopyValueAs<bool>(source->second, target) || CopyValueAs<int>(source->second, target) ||
            CopyValueAs<std::uint64_t>(source->second, target) ||
            CopyValueAs<float>(source->second, target) || CopyValueAs<std::string>(source->second, target);
    }
    // Copied by name, not through the table. A new member that no option is bound to must be added
    // here, or the clone keeps its constructor value.
    bound->cpu_mode = cpu_mode;
    bound->gpu_mode = gpu_mode;
    bound->configFile = configFile;
    bound->dataPath = dataPath;
    bound->defaultConfigFile = defaultConfigFile;
    bound->parseStatus = parseStatus;
    return bound;
}

}  // namespace Quarro

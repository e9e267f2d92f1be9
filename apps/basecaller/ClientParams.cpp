/*
 * Binds the client's settings to option names, so that parsing the command line or a configuration
 * file writes straight into the members of ClientParams. The constructor supplies the usage text,
 * and DefineOptions registers the inherited basecalling options before the client's own. The flags
 * given with an option decide where it may be set. A member whose option is not given keeps the
 * default from its declaration.
 */
#include "apps/basecaller/ClientParams.h"

namespace Quarro {

namespace {

constexpr const char* kUsage =
    "\n"
    "Usage:\n"
    "\n"
    "With config file:\n"
    "  quarro_basecaller -i <input path> -s <save path> -c <config file> [options]\n"
    "With flowcell and kit name:\n"
    "  quarro_basecaller -i <input path> -s <save path> --flowcell <flowcell name>\n"
    "    --kit <kit name>\n"
    "List supported flowcells and kits:\n"
    "  quarro_basecaller --print_workflows\n"
    "Use server for basecalling:\n"
    "  quarro_basecaller -i <input path> -s <save path> -c <config file>\n"
    "    --port <server address> [options] \n"
    "\n";

}  // namespace

ClientParams::ClientParams() { usageText = kUsage; }

ClientParams::~ClientParams() = default;

void ClientParams::DefineOptions() {
    AsyncCaller::BasecallParams::DefineOptions();
    // Options with these two bits can be set in either place; those given CommandLine alone
    // describe a single run and do not belong in a shared configuration.
    constexpr int both = CommandLine | ConfigFile;
    // With the default of 4000, 10000 records of one worker and run id need at least three files.
    AddOption("records_per_fastq,q",
              "Maximum number of records per fastq file, 0 means use a single file (per worker, per "
              "run id).",
              &records_per_fastq, both);
    AddOption("read_batch_size", "Maximum batch size, in reads, for grouping input files.", &read_batch_size,
              both);
    AddOption("compress_fastq", "Compress fastq output files with gzip.", &compress_fastq, Flag);
    AddOption("input_path,i", "Path to input fast5 files.", &input_path, both);
    // Required, unlike the input path, which may stay empty because file names can then come from
    // standard input.
    AddOption("save_path,s", "Path to save fastq files.", &save_path, CommandLine | Required);
    AddOption("read_id_list,l", "File containing list of read ids to filter to (a regular file).",
              &read_id_list, both);
    AddOption("port,p",
              "Hostname and port for connecting to basecall service (ie 'myserver:5555'), or port "
              "only (ie '5555'), in which case localhost is assumed.",
              &port, CommandLine);
    AddOption("recursive,r", "Search for input files recursively.", &recursive, Flag);
    AddOption("fast5_out", "Choice of whether to do fast5 output.", &fast5_out, Flag);
    AddOption("resume", "Resume a previous basecall run using the same output folder.", &resume, Flag);
    AddOption("max_block_size", "Maximum size (in events) of outgoing basecall messages (server mode only).",
              &max_block_size, both);
    // The default of 600 allows ten minutes without progress.
    AddOption("server_progress_timeout",
              "Seconds a run in server mode goes on while the server takes none of its reads and returns "
              "none of its calls; then it fails, saying what the server answered.",
              &server_progress_timeout, both);
    AddOption("disable_events",
              "Disable the transmission of event tables when receiving reads back from the basecall "
              "server.",
              &disable_events, Flag);
    // Bound to no member: the key is accepted so that a configuration also used by a server still
    // parses, and its value has no effect here.
    AddIgnoredOption("ipc_threads");
}

}  // namespace Quarro

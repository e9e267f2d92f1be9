/*
 * Registers the settings of paired-read calling on top of the inherited basecalling options, each
 * bound to the member that receives its value. Basecaller1D2 later reads those members to build
 * its callers, aligners and output.
 */
#include "apps/basecaller_1d2/Basecall1D2Params.h"

namespace Quarro {

Basecall1D2Params::Basecall1D2Params() = default;

Basecall1D2Params::~Basecall1D2Params() = default;

void Basecall1D2Params::DefineOptions() {
    AsyncCaller::BasecallParams::DefineOptions();
    // No flag bits: both the command line and the configuration file.
    constexpr int both = 0;
    // This table scores label mismatches in the prior alignment, which the gap and overhang
    // penalties below also steer.
    AddOption("score_matrix", "Path to mismatch matrix for prior label alignment", &score_matrix, both);
    AddOption("records_per_fastq,q", "Maximum number of records per fastq file (0 means use a single file).",
              &records_per_fastq, both);
    AddOption("compress_fastq", "Compress fastq output files with gzip.", &compress_fastq, Flag);
    // Both windows default to 0, which Basecaller1D2::Setup rejects for an event model, so the
    // configuration of such a model has to set them. A raw model runs without them.
    AddOption("winsize1", "Short window length for event detection.", &winsize1, both);
    AddOption("winsize2", "Long window length for event detection.", &winsize2, both);
    AddOption("threshold1", "Shirt time-scale threshold for event detection.", &threshold1, both);
    AddOption("threshold2", "Long time-scale threshold for event detection.", &threshold2, both);
    // Two separate bands: this one goes to the caller, while pa_band_size goes to the aligner that
    // runs the prior alignment.
    AddOption("band_size", "Band size for 1d-squared alignment table.", &band_size, both);
    AddOption("pa_band_size", "Band size for prior-alignment table.", &pa_band_size, both);
    AddOption("gap_penalty", "Gap penalty for prior label alignment.", &gap_penalty, both);
    AddOption("start_end_penalty", "Overhang penalty for prior label alignment.", &start_end_penalty, both);
    // If the longer strand has 1000 labels and 200 are paired with equal ones, the agreement is
    // 0.2 and passes the default of 0.15; 90 equal labels give 0.09 and the pair stays uncalled.
    // Dividing by the longer strand also limits pairs of unequal length: 400 labels against 1000
    // reach 0.4 at best.
    AddOption("min_label_agreement",
              "Least label agreement of a pair's strands for the pair to be called: the share of the "
              "longer strand's prior labels that the prior alignment pairs with equal labels (0 calls "
              "every pair).",
              &min_label_agreement, both);
    AddOption("input_path,i", "Path to input fast5 files.", &input_path, both);
    // Setup takes the read pairs from this file, so a run cannot start without it.
    AddOption("index_file,f", "Index file from 1D basecall.", &index_file, CommandLine | Required);
    AddOption("save_path,s", "Path to save fastq files.", &save_path, CommandLine | Required);
    AddOption("port,p",
              "Hostname and port for connecting to basecall service (ie 'myserver:5555'), or port "
              "only (ie '5555'), in which case localhost is assumed.",
              &port, CommandLine);
    AddOption("recursive,r", "Search for input files recursively.", &recursive, Flag);
    AddIgnoredOption("ipc_threads");
}

}  // namespace Quarro

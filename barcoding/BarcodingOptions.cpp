/*
 * Declares the barcoding options and checks the values they receive. AddOptions binds each option
 * name to a field of this object; once the values are in, Validate rejects settings that would cut
 * at impossible positions and fills in the rear minimum score. Validate must therefore run after
 * parsing and before the fields are used.
 */
#include "barcoding/BarcodingOptions.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/Parameters.h"

namespace Barcoding {

void BarcodingOptions::AddOptions(Common::Parameters& params, bool required) {
    using P = Common::Parameters;
    // Only the options passed r below follow the required argument. The kit list, the rear
    // override, the extra bases and the two flags carry their own modes and are unaffected by it.
    const int r = required ? P::Required : 0;
    // Parameters receives the field's address, here and below, so this object must not move or be
    // destroyed while values may still be written through it.
    params.AddOption("barcode_kits",
                     "Space separated list of barcoding kit(s) or expansion kit(s) to detect "
                     "against. Must be in double quotes.",
                     &barcode_kits, P::CommandLine);
    params.AddOption("trim_barcodes", "Trim the barcodes from the output sequences in the FastQ files.",
                     &trim_barcodes, P::Flag);
    params.AddOption("num_extra_bases_trim",
                     "How vigorous to be in trimming the barcode. Default is 0 i.e. the length of "
                     "the detected barcode. A positive integer means extra bases will be trimmed, "
                     "a negative number is how many fewer bases (less vigorous) will be trimmed.",
                     &num_extra_bases_trim, P::CommandLine);
    params.AddOption("arrangements_files", "Files containing arrangements.", &arrangements_files, r);
    params.AddOption("score_matrix_filename", "File containing mismatch score matrix.",
                     &score_matrix_filename, r);
    params.AddOption("start_gap1", "Gap penalty for aligning before the reference.", &start_gap1, r);
    params.AddOption("end_gap1", "Gap penalty for aligning after the reference.", &end_gap1, r);
    params.AddOption("open_gap1", "Penalty for opening a new gap in the reference.", &open_gap1, r);
    params.AddOption("extend_gap1", "Penalty for extending a gap in the reference.", &extend_gap1, r);
    params.AddOption("start_gap2", "Gap penalty for aligning before the query.", &start_gap2, r);
    params.AddOption("end_gap2", "Gap penalty for aligning after the query.", &end_gap2, r);
    params.AddOption("open_gap2", "Penalty for opening a new gap in the query.", &open_gap2, r);
    params.AddOption("extend_gap2", "Penalty for extending a gap in the query.", &extend_gap2, r);
    params.AddOption("min_score", "Minimum score to consider a valid alignment.", &min_score, r);
    params.AddOption("min_score_rear_override",
                     "Minimum score to consider a valid alignment for the rear barcode only (and "
                     "min_score will then be used for the front only when this is set).",
                     &min_score_rear_override, P::CommandLine);
    params.AddOption("front_window_size", "Window size for the beginning barcode.", &front_window_size, r);
    params.AddOption("rear_window_size", "Window size for the ending barcode.", &rear_window_size, r);
    params.AddOption("require_barcodes_both_ends",
                     "Reads will only be classified if there is a barcode above the min_score at "
                     "both ends of the read.",
                     &require_barcodes_both_ends, P::Flag);
}

void BarcodingOptions::Validate() {
    // A negative window would cut the read's ends at nonsense positions.
    if (front_window_size < 0 || rear_window_size < 0) {
        throw std::runtime_error("Barcode window sizes cannot be negative: front_window_size " +
                                 std::to_string(front_window_size) + ", rear_window_size " +
                                 std::to_string(rear_window_size) + ".");
    }
    // Zero asks for no adjustment and so is accepted with or without the trimming flag.
    if (num_extra_bases_trim != 0) {
        if (!trim_barcodes) {
            throw std::runtime_error("Must specify trim_barcodes flag when altering num_extra_bases_trim.");
        }
        // Trimming fewer bases than a whole window would mean adding bases.
        if (num_extra_bases_trim < 0) {
            const long magnitude = std::labs(static_cast<long>(num_extra_bases_trim));
            // The smaller window decides, and equality is refused too: with windows of 150 and
            // 100, -99 is accepted and -100 is not. Positive values have no upper limit here;
            // BarcodeTrimmer clamps the cut to the read.
            if (magnitude >= front_window_size || magnitude >= rear_window_size) {
                throw std::runtime_error("Cannot trim " + std::to_string(num_extra_bases_trim) +
                                         " because it is bigger than the window length, which would "
                                         "mean adding bases!");
            }
        }
    }
    // -1 means no separate rear minimum was given, so the rear takes min_score; entering -1 on
    // purpose has the same effect. After this the two are independent, and changing min_score
    // later no longer reaches the rear.
    if (min_score_rear_override == -1.0f) {
        min_score_rear_override = min_score;
    }
}

}  // namespace Barcoding

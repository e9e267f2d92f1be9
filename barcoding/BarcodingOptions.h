#pragma once
// The barcoding settings carried inside a program's parameter set: kits to
// detect, arrangement and score-matrix files, alignment penalties, minimum
// scores, search windows and trimming.

#include <string>

namespace Common {
class Parameters;
}

namespace Barcoding {

struct BarcodingOptions {
    // Registers the 18 barcoding options into `params`, each bound to its
    // field. With `required` the file names, penalties, min_score and windows
    // must be given (in a configuration file or on the command line).
    void AddOptions(Common::Parameters& params, bool required);

    // Checks the trimming settings and resolves the rear minimum score;
    // throws std::runtime_error on an inconsistency and then changes nothing.
    void Validate();

    // The fields without a built-in value come from the barcoding
    // configuration file or the command line; they start at 0 here.
    std::string arrangements_files;
    std::string score_matrix_filename;
    int start_gap1 = 0;
    int end_gap1 = 0;
    int open_gap1 = 0;
    int extend_gap1 = 0;
    int start_gap2 = 0;
    int end_gap2 = 0;
    int open_gap2 = 0;
    int extend_gap2 = 0;
    float min_score = 0.0f;
    float min_score_rear_override = -1.0f;  // -1.0: not set, min_score applies
    int front_window_size = 0;
    int rear_window_size = 0;
    std::string barcode_kits;
    bool trim_barcodes = false;
    int num_extra_bases_trim = 0;
    bool require_barcodes_both_ends = false;
};

}  // namespace Barcoding

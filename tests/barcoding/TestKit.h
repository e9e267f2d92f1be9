#pragma once
// A small barcoding data folder for the scorer and stage tests: four random
// 24-base barcodes, arrangements with barcodes at both ends (kit TEST-KIT,
// "MAX"), a single-ended kit without variants (TEST-SINGLE), an "ADD" kit,
// a kit with a lower-case scoring function and one without barcodes, and a
// matrix of +100 on the diagonal and -100 elsewhere. Also the helpers that
// build reads around the barcodes.

#include <fstream>
#include <random>
#include <string>

#include "TempFolder.h"
#include "barcoding/BarcodingOptions.h"
#include "common/Utilities.h"

namespace barcoding_test {

inline const char* const kBarcodes[] = {"CCTACTACTCTCACCCCTTGCAAG", "AAATGGTTCAGCTTCAAACAATCG",
                                        "AGATATTAAGACACGGTGTTAACA", "ATACAATAGTCAGCAAAATAGTGT"};
inline const char* const kBarcodeNames[] = {"BCa", "BCb", "BCc", "BCd"};

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class TestKit {
public:
    TestKit() {
        std::string fasta;
        for (int i = 0; i < 4; ++i) {
            fasta += std::string(">") + kBarcodeNames[i] + "\n" + kBarcodes[i] + "\n";
        }
        WriteText(folder_.File("barcodes.fasta"), fasta);
        std::string pairs = "[loading_options]\nbarcodes_filename = barcodes.fasta\n";
        for (int i = 0; i < 4; ++i) {
            const std::string n = std::to_string(i + 1);
            pairs += "\n[tb0" + n + "]\nkit = TEST-KIT\nnormalised_id = barcode0" + n +
                     "\nbarcode1 = " + kBarcodeNames[i] + "\nbarcode2 = " + kBarcodeNames[i] +
                     "\nscoring_function = MAX\ncompatible_kits = TEST-KIT\n";
        }
        WriteText(folder_.File("pairs.ini"), pairs);
        WriteText(folder_.File("single.ini"),
                  "[loading_options]\nbarcodes_filename = barcodes.fasta\n"
                  "double_variants_frontrear = 0\n\n"
                  "[ts01]\nkit = TEST-SINGLE\nnormalised_id = single01\nbarcode1 = BCa\n"
                  "scoring_function = MAX\ncompatible_kits = TEST-SINGLE\n");
        WriteText(folder_.File("other.ini"),
                  "[loading_options]\nbarcodes_filename = barcodes.fasta\n"
                  "double_variants_frontrear = 0\n\n"
                  "[add01]\nkit = TEST-ADD\nbarcode1 = BCa\nbarcode2 = BCb\n"
                  "scoring_function = ADD\ncompatible_kits = TEST-ADD\n\n"
                  "[bad01]\nkit = TEST-BAD\nbarcode1 = BCa\nbarcode2 = BCb\n"
                  "scoring_function = add\ncompatible_kits = TEST-BAD\n\n"
                  "[badsingle]\nkit = TEST-BADSINGLE\nbarcode1 = BCa\n"
                  "scoring_function = add\ncompatible_kits = TEST-BADSINGLE\n\n"
                  "[none01]\nkit = TEST-NONE\nscoring_function = MAX\ncompatible_kits = TEST-NONE\n");
        WriteText(folder_.File("matrix.tsv"),
                  "# +100 for a match, -100 for a mismatch\nbase\tA\tC\tG\tT\n"
                  "A\t100\t-100\t-100\t-100\nC\t-100\t100\t-100\t-100\n"
                  "G\t-100\t-100\t100\t-100\nT\t-100\t-100\t-100\t100");
    }

    std::string Folder() const { return folder_.Str(); }

    // The values of the kit's configuration file.
    Barcoding::BarcodingOptions Options() const {
        Barcoding::BarcodingOptions o;
        o.arrangements_files = "pairs.ini single.ini other.ini";
        o.score_matrix_filename = "matrix.tsv";
        o.start_gap1 = o.end_gap1 = o.open_gap1 = o.extend_gap1 = 100;
        o.start_gap2 = o.end_gap2 = 0;
        o.open_gap2 = o.extend_gap2 = 100;
        o.min_score = 60.0f;
        o.min_score_rear_override = 60.0f;
        o.front_window_size = 150;
        o.rear_window_size = 150;
        return o;
    }

private:
    quarro_test::TempFolder folder_;
};

// Random bases from a seeded generator.
inline std::string RandomBases(std::mt19937& random, std::size_t n) {
    std::string out(n, 'A');
    for (auto& c : out) {
        c = "ACGT"[random() % 4];
    }
    return out;
}

// flank + barcode i + middle + reverse complement of barcode i + tail.
inline std::string BarcodedRead(std::mt19937& random, int i, std::size_t flank, std::size_t middle,
                                std::size_t tail) {
    return RandomBases(random, flank) + kBarcodes[i] + RandomBases(random, middle) +
           Common::ReverseComplement(kBarcodes[i]) + RandomBases(random, tail);
}

}  // namespace barcoding_test

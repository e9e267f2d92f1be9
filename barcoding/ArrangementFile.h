#pragma once
// Reading the barcoding data files: arrangement files (INI text naming the
// arrangements and their barcode FASTA file) and barcode FASTA files.
//
// Arrangement file: a section "loading_options" with "barcodes_filename" and
// three flags (all true unless set to 0 or false), then one section per
// arrangement or numbered family of arrangements. Families set
// "first_index" and "last_index"; their names may hold one integer
// conversion (%d or %i, flags 0 and -, a width of at most two digits) that
// is replaced by each index; "%%" stands for a percent sign.
//
// Every failure throws std::runtime_error (the INI reader's own errors are
// of that kind too).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "barcoding/BarcodeArrangement.h"

namespace Barcoding {

// A family section may expand to at most this many arrangements.
inline constexpr std::int64_t MAX_SECTION_ENTRIES = 10000;

struct LoadingOptions {
    std::string barcodes_filename;
    bool double_barcodes_revcmpl = true;    // enter each barcode as _FWD and its reverse complement as _REV
    bool double_variants_frontrear = true;  // each arrangement also with front and rear exchanged
    bool append_indicator_fwdbwd = true;    // front names get _FWD, rear names _REV
};

struct ArrangementIniContents {
    std::vector<BarcodeArrangement> arrangements;  // file order, families expanded
    LoadingOptions loading_options;
};

struct ArrangementFileContents {
    std::vector<BarcodeArrangement> arrangements;
    std::map<std::string, std::string> barcode_sequences;  // name to sequence
};

// The INI part alone: arrangements before the variant and suffix steps.
ArrangementIniContents ReadArrangementIni(const std::string& path);

// The file with its barcodes: variants, suffixes and the barcode map
// applied, every named barcode checked against that map.
ArrangementFileContents LoadArrangementFile(const std::string& path);

// Name to sequence, whitespace removed, letters as written; a later record
// of the same name wins. An unreadable file gives an empty map.
std::map<std::string, std::string> ReadBarcodeFasta(const std::string& path);

}  // namespace Barcoding

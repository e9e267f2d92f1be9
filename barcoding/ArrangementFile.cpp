/*
 * Turns an arrangement file and the barcode FASTA file it names into a checked list of
 * arrangements and a map of sequences. ReadArrangementIni parses the sections and expands numbered
 * families through IndexTemplate. LoadArrangementFile then finds and reads the FASTA file, enters
 * the barcodes, doubles the arrangements into variants, adds the direction suffixes and checks the
 * final names. That order matters, because the suffixes depend on which barcode ends up in front
 * and the lookup uses the suffixed names. No state is kept between calls, and a failure throws
 * before anything is returned.
 */
#include "barcoding/ArrangementFile.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "barcoding/types/BarcodeResultPacking.h"
#include "common/Utilities.h"
#include "common/logger/Log.h"

namespace Barcoding {

namespace {

namespace fs = std::filesystem;
using boost::property_tree::ptree;

constexpr const char* LOADING_OPTIONS = "loading_options";

// A name template of a family section, cut at its one integer conversion.
// Names are never handed to printf: only the forms below are understood.
class IndexTemplate {
public:
    // False when the text holds anything but plain text, "%%" and at most one
    // %d or %i with flags '0' and '-' and a width of one or two digits.
    bool Parse(const std::string& text) {
        // Plain text collects in `before` until the conversion is met and in `after` from then on.
        std::string* part = &before;
        for (std::size_t k = 0; k < text.size(); ++k) {
            if (text[k] != '%') {
                part->push_back(text[k]);
                continue;
            }
            if (++k < text.size() && text[k] == '%') {
                part->push_back('%');
                continue;
            }
            // A second conversion is refused, since Apply has only one number to insert.
            if (has_conversion) {
                return false;
            }
            for (; k < text.size() && (text[k] == '0' || text[k] == '-'); ++k) {
                (text[k] == '0' ? zero_pad : left_align) = true;
            }
            // For "BC%02d" the flag loop takes the 0 as zero padding and this loop reads the 2 as
            // the width; a third digit is refused, which also keeps `width` below 100.
            for (int digits = 0; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
                if (++digits > 2) {
                    return false;
                }
                width = width * 10 + (text[k] - '0');
            }
            // The first test also catches text that ends inside a conversion, such as a lone "%"
            // at the end.
            if (k >= text.size() || (text[k] != 'd' && text[k] != 'i')) {
                return false;
            }
            has_conversion = true;
            part = &after;
        }
        return true;
    }

    std::string Apply(int n) const {
        // A name without a conversion is the same for every index of the family.
        if (!has_conversion) {
            return before;
        }
        std::string digits = std::to_string(n);
        const std::size_t size = static_cast<std::size_t>(width);
        if (digits.size() < size) {
            const std::size_t fill = size - digits.size();
            // Left alignment wins over zero padding, as in printf: "%-03d" with 5 gives "5" and
            // two blanks.
            if (left_align) {
                digits.append(fill, ' ');
            } else if (zero_pad) {
                // Zeros go after a minus sign and before the digits; "%03d" with 7 gives "007".
                digits.insert(digits[0] == '-' ? 1 : 0, fill, '0');
            } else {
                digits.insert(0, fill, ' ');
            }
        }
        return before + digits + after;
    }

private:
    std::string before;
    std::string after;
    bool has_conversion = false;
    bool zero_pad = false;
    bool left_align = false;
    int width = 0;
};

// Empty text gives no pieces and a trailing comma adds none, but "A,,B" gives three with an empty
// one in the middle. Blanks around a piece are kept.
std::vector<std::string> SplitAtCommas(const std::string& text) {
    std::vector<std::string> pieces;
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, ',')) {
        pieces.push_back(piece);
    }
    return pieces;
}

// Expands one family section into `out`.
void ExpandSection(const BarcodeArrangement& templ, const std::string& section, int first, int last,
                   const std::string& path, std::vector<BarcodeArrangement>& out) {
    // Counted in 64 bits, because 0 to 2147483647 makes 2147483648 entries, one more than an int
    // holds.
    const std::int64_t entries = static_cast<std::int64_t>(last) - first + 1;
    if (entries > MAX_SECTION_ENTRIES) {
        throw std::runtime_error("Section [" + section + "] of arrangement file " + path +
                                 " would expand to " + std::to_string(entries) + " arrangements; at most " +
                                 std::to_string(MAX_SECTION_ENTRIES) + " are allowed.");
    }
    const std::string* texts[] = {&templ.id, &templ.normalised_id, &templ.kit, &templ.barcode1,
                                  &templ.barcode2};
    // All five names are parsed before the first entry is appended, so a bad name leaves `out` as
    // it was.
    IndexTemplate formats[5];
    for (int k = 0; k < 5; ++k) {
        if (!formats[k].Parse(*texts[k])) {
            throw std::runtime_error("Section [" + section + "] of arrangement file " + path +
                                     ": the name '" + *texts[k] +
                                     "' may hold only one %d or %i conversion (flags 0 and -, a "
                                     "width of at most two digits) and %% for a percent sign.");
        }
    }
    const bool kvq = templ.kit == "KVQ";
    // The 64-bit counter lets the loop end when `last` is the largest int; an int counter would
    // overflow on the final increment.
    for (std::int64_t n64 = first; n64 <= last; ++n64) {
        const int n = static_cast<int>(n64);
        // The copy carries over the fields that take no index: scoring function, source file and
        // compatible kits.
        BarcodeArrangement entry = templ;
        entry.id = formats[0].Apply(n);
        entry.normalised_id = formats[1].Apply(n);
        entry.kit = formats[2].Apply(n);
        entry.barcode1 = formats[3].Apply(n);
        entry.barcode2 = formats[4].Apply(n);
        // Index 12 of this kit's family names barcodes of the "A" series.
        if (n == 12 && kvq) {
            // The letter follows the whole formatted name, so barcode1 "BC%02d" becomes "BC12A"
            // here, and "BC12A_FWD" once the loader adds suffixes.
            entry.normalised_id += "a";
            entry.id += "A";
            entry.barcode1 += "A";
            entry.barcode2 += "A";
        }
        out.push_back(std::move(entry));
    }
}

// The names are escaped in the message because a refused one may hold control characters.
void CheckFolderName(const std::string& what, const std::string& name, const BarcodeArrangement& entry,
                     const std::string& path) {
    if (!IsSafeFolderName(name)) {
        throw std::runtime_error(what + " '" + Common::logging::EscapeForLog(name) + "' of arrangement '" +
                                 Common::logging::EscapeForLog(entry.id) + "' in arrangement file " + path +
                                 " cannot name an output folder (it is '.' or '..', or holds '/' "
                                 "or a control character).");
    }
}

}  // namespace

ArrangementIniContents ReadArrangementIni(const std::string& path) {
    std::error_code error;
    // With an error code this call does not throw; a path that cannot be examined gives false and
    // ends in the same message as a missing one.
    if (!fs::exists(path, error)) {
        throw std::runtime_error("Could not find arrangement file " + path);
    }
    // A file that exists but cannot be read is taken as empty, and so reports
    // its missing barcode file name below.
    ptree tree;
    std::ifstream stream(path);
    if (stream.is_open()) {
        try {
            boost::property_tree::read_ini(stream, tree);
        } catch (const boost::property_tree::ini_parser_error& e) {
            // As the reader reports it when it opens the file itself.
            throw boost::property_tree::ini_parser_error(e.message(), path, e.line());
        }
    }

    ArrangementIniContents contents;
    LoadingOptions& options = contents.loading_options;
    const std::string source = fs::path(path).filename().string();
    for (const auto& [section, keys] : tree) {
        // The reader keeps a key outside any section as a top-level entry,
        // which would otherwise pass for an arrangement of that name.
        if (keys.empty()) {
            throw std::runtime_error("Arrangement file " + path + " sets key '" + section +
                                     "' before its first section.");
        }
        if (section == LOADING_OPTIONS) {
            // Having no default, this get throws when the key is absent. The check after the loop
            // covers an empty value and a file without this section.
            options.barcodes_filename = keys.get<std::string>("barcodes_filename");
            // The default also stands in for a value that does not convert to a boolean, so "no"
            // leaves a flag true.
            options.double_barcodes_revcmpl = keys.get<bool>("double_barcodes_revcmpl", true);
            options.double_variants_frontrear = keys.get<bool>("double_variants_frontrear", true);
            options.append_indicator_fwdbwd = keys.get<bool>("append_indicator_fwdbwd", true);
            continue;
        }
        BarcodeArrangement templ;
        templ.id = section;
        templ.normalised_id = keys.get<std::string>("normalised_id", section);
        templ.kit = keys.get<std::string>("kit", "");
        templ.barcode1 = keys.get<std::string>("barcode1", "");
        templ.barcode2 = keys.get<std::string>("barcode2", "");
        templ.scoring_function = keys.get<std::string>("scoring_function", "");
        templ.source_file = source;
        templ.compatible_kits = SplitAtCommas(keys.get<std::string>("compatible_kits", ""));
        const int first = keys.get<int>("first_index", -1);
        const int last = keys.get<int>("last_index", -1);
        // A missing index reads as -1, so a section with one index, none, or a reversed range is a
        // single arrangement whose names stay as written, percent signs included. Indexes 1 to 12
        // give twelve entries.
        if (first < 0 || last < 0 || last < first) {
            contents.arrangements.push_back(std::move(templ));
        } else {
            ExpandSection(templ, section, first, last, path, contents.arrangements);
        }
    }
    if (options.barcodes_filename.empty()) {
        throw std::runtime_error("arrangement file does not contain loading_options.barcodes_filename");
    }
    return contents;
}

ArrangementFileContents LoadArrangementFile(const std::string& path) {
    ArrangementIniContents ini = ReadArrangementIni(path);
    const LoadingOptions& options = ini.loading_options;

    std::error_code error;
    std::string barcode_path = options.barcodes_filename;
    // The name is tried as given first, which for a relative one means from the working directory,
    // and only then beside the arrangement file.
    if (!fs::exists(barcode_path, error)) {
        barcode_path = (fs::path(path).parent_path() / options.barcodes_filename).string();
        if (!fs::exists(barcode_path, error)) {
            throw std::runtime_error("Could not load barcode file: '" + barcode_path + "'");
        }
    }
    std::map<std::string, std::string> fasta = ReadBarcodeFasta(barcode_path);

    ArrangementFileContents contents;
    // A record BC01 with AACG is entered as BC01_FWD with AACG and BC01_REV with CGTT; the bare
    // name BC01 is then not in the map.
    if (options.double_barcodes_revcmpl) {
        for (const auto& [name, sequence] : fasta) {
            contents.barcode_sequences.emplace(name + "_FWD", sequence);
            contents.barcode_sequences.emplace(name + "_REV", Common::ReverseComplement(sequence));
        }
    } else {
        contents.barcode_sequences = std::move(fasta);
    }

    // The exchange must come before the suffixes, which go by position. BC01 in front and BC02 at
    // the rear become BC01_FWD and BC02_REV in var1, BC02_FWD and BC01_REV in var2. Both variants
    // keep the same normalised id, so they report the same name.
    if (options.double_variants_frontrear) {
        contents.arrangements.reserve(ini.arrangements.size() * 2);
        for (BarcodeArrangement& entry : ini.arrangements) {
            BarcodeArrangement swapped = entry;
            entry.id += "_var1";
            entry.variant = "var1";
            swapped.id += "_var2";
            swapped.variant = "var2";
            std::swap(swapped.barcode1, swapped.barcode2);
            contents.arrangements.push_back(std::move(entry));
            contents.arrangements.push_back(std::move(swapped));
        }
    } else {
        contents.arrangements = std::move(ini.arrangements);
        for (BarcodeArrangement& entry : contents.arrangements) {
            entry.variant = "n/a";
        }
    }

    // Any one of the flags brings the suffixes. With double_barcodes_revcmpl off the map holds the
    // FASTA names unchanged, so the FASTA file itself must then contain the _FWD and _REV names.
    const bool suffixes = options.double_barcodes_revcmpl || options.double_variants_frontrear ||
                          options.append_indicator_fwdbwd;
    for (BarcodeArrangement& entry : contents.arrangements) {
        if (suffixes) {
            // An empty name means no barcode at that end and must stay empty, or the lookup below
            // would search for a bare suffix.
            if (!entry.barcode1.empty()) {
                entry.barcode1 += "_FWD";
            }
            if (!entry.barcode2.empty()) {
                entry.barcode2 += "_REV";
            }
        }
        // Checked only now, when the index and variant suffix are in place, so the test sees the
        // id exactly as it is returned.
        CheckFolderName("Arrangement id", entry.id, entry, path);
        CheckFolderName("Normalised id", entry.normalised_id, entry, path);
        for (const std::string* name : {&entry.barcode1, &entry.barcode2}) {
            if (!name->empty() && contents.barcode_sequences.count(*name) == 0) {
                throw std::runtime_error("Barcode '" + *name +
                                         "' was referenced in arrangement, but not found in barcode file");
            }
        }
    }
    return contents;
}

std::map<std::string, std::string> ReadBarcodeFasta(const std::string& path) {
    std::map<std::string, std::string> records;
    std::ifstream stream(path);
    std::string line;
    std::string name;
    std::string sequence;
    auto store = [&] {
        // Drops a header without sequence, and any text before the first header, which is gathered
        // under an empty name.
        if (!name.empty() && !sequence.empty()) {
            records[name] = sequence;
        }
    };
    while (std::getline(stream, line)) {
        // Whitespace goes from header lines too, so ">BC01 front" is stored under "BC01front".
        line = Common::RemoveWhitespace(std::move(line));
        if (!line.empty() && (line[0] == '>' || line[0] == ';')) {
            store();
            name = line.substr(1);
            sequence.clear();
        } else {
            // A sequence may span several lines; blank lines add nothing.
            sequence += line;
        }
    }
    // No header follows the last record, so it is stored here.
    store();
    return records;
}

}  // namespace Barcoding

// fuzz-links: barcoding pair_align
// Arbitrary bytes as the three barcoding data files: an arrangement file, a
// barcode FASTA file and a mismatch matrix, separated by lines "@@". Each is
// loaded as the barcoding stage loads it; a matrix that loads then aligns
// the loaded barcodes against each other, encoded as detection encodes them
// (bytes outside the alphabet become -1). Every input must end in values or
// a clean exception.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "barcoding/ArrangementFile.h"
#include "barcoding/BarcodeManager.h"
#include "barcoding/ScoreMatrix.h"
#include "pair_align/FastAlign.h"

namespace {

namespace fs = std::filesystem;

// One folder per fuzzing process, removed when it ends.
class Folder {
public:
    Folder() : path(fs::temp_directory_path() / ("quarro-fuzz-barcoding-" + std::to_string(getpid()))) {
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string Write(const std::string& name, std::string_view text) const {
        const std::string file = (path / name).string();
        std::ofstream(file, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
        return file;
    }
    fs::path path;
};

std::vector<std::string_view> Parts(std::string_view text) {
    std::vector<std::string_view> parts;
    constexpr std::string_view separator = "\n@@\n";
    while (parts.size() < 2) {
        const std::size_t at = text.find(separator);
        if (at == std::string_view::npos) {
            break;
        }
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
    parts.push_back(text);
    parts.resize(3);
    return parts;
}

void AlignBarcodes(const Barcoding::ScoreMatrix& matrix, const Barcoding::BarcodeManager& manager,
                   const std::map<std::string, std::string>& barcodes) {
    PairAlignment::FastAlign aligner(matrix.View(), {1, 2, 3, 4, 0, 0, 5, 6}, 11);
    const auto& index = manager.GetAlphabetIndex();
    std::vector<std::vector<std::int32_t>> encoded;
    for (const auto& [name, sequence] : barcodes) {
        std::vector<std::int32_t> codes;
        for (std::size_t k = 0; k < sequence.size() && k < 300; ++k) {
            codes.push_back(index[static_cast<unsigned char>(sequence[k])]);
        }
        encoded.push_back(std::move(codes));
        if (encoded.size() == 4) {
            break;
        }
    }
    PairAlignment::AlignmentColumns columns;
    for (const auto& first : encoded) {
        for (const auto& second : encoded) {
            columns.clear();
            try {
                aligner.Align(PairAlignment::SymbolView(first), PairAlignment::SymbolView(second), columns);
            } catch (const std::runtime_error&) {
                // scores beyond the aligner's range are refused
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Folder folder;
    const auto parts = Parts(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string ini = folder.Write("arrangements.ini", parts[0]);
    const std::string fasta = folder.Write("barcodes.fasta", parts[1]);
    const std::string tsv = folder.Write("matrix.tsv", parts[2]);

    Barcoding::BarcodeManager manager("ACGT");
    try {
        manager.LoadArrangements("arrangements.ini", folder.path.string());
        for (const auto& kit : manager.GetCompatibleKits()) {
            manager.SelectArrangementsForKits(kit);
        }
    } catch (const std::exception&) {
    }
    const auto barcodes = Barcoding::ReadBarcodeFasta(fasta);
    try {
        const Barcoding::ScoreMatrix matrix = Barcoding::LoadScoreMatrix(tsv);
        AlignBarcodes(matrix, manager, barcodes);
    } catch (const std::exception&) {
    }
    return 0;
}

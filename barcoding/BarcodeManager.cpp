/*
 * Builds the symbol table of an alphabet and fills the catalogue file by file. Each file is fully
 * read and checked before any of it is added, so one that throws leaves nothing of its own behind.
 */
#include "barcoding/BarcodeManager.h"

#include <iterator>
#include <sstream>
#include <utility>

#include "barcoding/ArrangementFile.h"

namespace Barcoding {

BarcodeManager::BarcodeManager(const std::string& alphabet) : alphabet_index(256, -1) {
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        // The cast keeps bytes above 127 from becoming negative indexes where char is signed; a
        // symbol listed twice gets its last place.
        alphabet_index[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    }
}

void BarcodeManager::LoadArrangements(const std::string& files, const std::string& folder) {
    std::istringstream words(files);
    std::vector<std::string> paths;
    for (std::string word; words >> word;) {
        paths.push_back(folder.empty() ? word : folder + "/" + word);
    }
    for (const std::string& path : paths) {
        ArrangementFileContents contents = LoadArrangementFile(path);
        arrangements.reserve(arrangements.size() + contents.arrangements.size());
        std::move(contents.arrangements.begin(), contents.arrangements.end(),
                  std::back_inserter(arrangements));
        // The first file that defines a barcode name keeps it.
        barcode_sequences.insert(contents.barcode_sequences.begin(), contents.barcode_sequences.end());
    }
}

}  // namespace Barcoding

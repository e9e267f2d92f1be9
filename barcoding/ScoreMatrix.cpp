#include "barcoding/ScoreMatrix.h"

#include <filesystem>
#include <stdexcept>

#include "common/TsvTable.h"

namespace Barcoding {

ScoreMatrix LoadScoreMatrix(const std::string& path) {
    ScoreMatrix matrix;
    matrix.elements.reserve(16);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        throw std::runtime_error("Error: could not find mismatch matrix file \"" + path +
                                 "\", check configuration.");
    }
    const Common::TsvTable table(path);
    std::vector<int> column;
    for (const char* letter : {"A", "C", "G", "T"}) {
        const int index = table.GetColumnIndex(letter);
        column.clear();
        if (index >= 0) {
            // The table refuses a cell that is not a whole number: a typo in a
            // score must not silently score 0.
            table.GetColumn<int>(index, column, 0);
        }
        if (column.size() != 4) {
            throw std::runtime_error(std::string("Column ") + letter + " in score matrix has wrong size.");
        }
        matrix.elements.insert(matrix.elements.end(), column.begin(), column.end());
    }
    return matrix;
}

}  // namespace Barcoding

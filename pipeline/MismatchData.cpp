/*
 * Loads a table of probabilities and turns it into integer log scores, refusing the whole table at
 * the first bad cell. The row order of the table becomes the index order of the result.
 */
#include "pipeline/MismatchData.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "common/TsvTable.h"

namespace AsyncCaller {

namespace {

constexpr std::size_t kEntries = 64 * 64;

[[noreturn]] void BadCell(const std::string& path, std::size_t row, const std::string& why) {
    // Data rows are counted from 1; the header is line 1 of the file.
    throw std::runtime_error("Mismatch data " + path + ": row " + std::to_string(row + 1) + " " + why + ".");
}

}  // namespace

std::vector<std::int32_t> LoadMismatchData(const std::string& path) {
    const Common::TsvTable table(path);
    const int column = table.GetColumnIndex("prob");
    if (column < 0) {
        throw std::runtime_error("Mismatch data " + path + " has no column \"prob\".");
    }
    const std::vector<std::string>& cells = table.columnCells.at(static_cast<std::size_t>(column));
    // Scores are found by position, so a missing or extra row would shift those after it.
    if (cells.size() != kEntries) {
        throw std::runtime_error("Unexpected size of mismatch data.");
    }
    std::vector<std::int32_t> out(kEntries);
    for (std::size_t row = 0; row < kEntries; ++row) {
        const std::string& cell = cells[row];
        if (cell.empty()) {
            BadCell(path, row, "is empty");
        }
        char* end = nullptr;
        errno = 0;
        const float p = std::strtof(cell.c_str(), &end);
        // Rejects text without a number, trailing characters after one, and infinity or NaN, which
        // strtof accepts.
        if (end == cell.c_str() || *end != '\0' || !std::isfinite(p)) {
            BadCell(path, row, "is not a number (\"" + cell + "\")");
        }
        if (!(p > 0.0f)) {
            BadCell(path, row, "is not above 0 (\"" + cell + "\")");
        }
        // 0.5 gives 100 * -0.693 = -69.3, stored as -69; 1 gives 0.
        out[row] = static_cast<std::int32_t>(100.0f * std::log(p));
    }
    return out;
}

}  // namespace AsyncCaller

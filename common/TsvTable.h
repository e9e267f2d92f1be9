#pragma once
// A small tab-separated text file with a header line, read into memory column
// by column. Cells keep their text exactly as split; GetColumn converts them.

#include <cstdint>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace Common {

// The fields of one line split at every tab, kept exactly as written ("a\t"
// gives "a" and an empty field).
std::vector<std::string> SplitTabs(const std::string& line);

class TsvTable {
public:
    TsvTable() = default;
    explicit TsvTable(const std::string& fileName);

    // Replaces the whole content. Throws "Error: Failed to open file "<name>""
    // or "Error: Incomplete row in line <n>: expecting <c> columns but got <f>".
    void Load(const std::string& fileName);

    // The column's position, or -1 when the header has no such column.
    int GetColumnIndex(const std::string& name) const;

    std::size_t NumRows() const { return columnCells.empty() ? 0 : columnCells.front().size(); }

    // Fills `out` with the column's cells converted to T, an empty cell taking
    // `fill`; returns the number of empty cells. Text columns take each cell's
    // first blank-separated word. Throws for an index that names no column and
    // for a non-empty cell that does not convert (naming file, column, line).
    template <class T>
    std::uint32_t GetColumn(int index, std::vector<T>& out, const T& fill) const;

    std::vector<std::string> columnNames;
    std::vector<std::vector<std::string>> columnCells;
    std::map<std::string, int> columnIndex;
    std::string fileName;

private:
    const std::vector<std::string>& checkedColumn(int index) const;
    [[noreturn]] void throwBadCell(int index, std::size_t row, const std::string& cell) const;
};

template <class T>
std::uint32_t TsvTable::GetColumn(int index, std::vector<T>& out, const T& fill) const {
    const std::vector<std::string>& cells = checkedColumn(index);
    out.assign(cells.size(), T{});
    std::uint32_t empty = 0;
    for (std::size_t row = 0; row < cells.size(); ++row) {
        const std::string& cell = cells[row];
        if (cell.empty()) {
            out[row] = fill;
            ++empty;
            continue;
        }
        std::istringstream stream(cell);
        stream >> out[row];
        if constexpr (std::is_same_v<T, std::string>) {
            continue;  // a cell of blanks only gives the empty text
        } else {
            // A number must take the whole cell: "1.5" read as an int must not
            // silently become 1.
            if (stream.fail() || !(stream >> std::ws).eof()) {
                throwBadCell(index, row, cell);
            }
        }
    }
    return empty;
}

// Reads a k-mer level table (columns "level_mean", "level_stdv", "sd_mean",
// "sd_stdv"); the last vector receives the inverse Gaussian shape parameter
// sd_mean^3 / sd_stdv^2. Returns k from the row count (4^k rows, k 3..7).
std::uint8_t ReadKmerModel(const std::string& fileName, std::vector<float>& levelMean,
                           std::vector<float>& levelStdv, std::vector<float>& sdMean,
                           std::vector<float>& sdStdv);

}  // namespace Common

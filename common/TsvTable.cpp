/*
 * Loads a tab-separated file into columns of text and builds the k-mer model reader on top of it.
 * Load takes the first line that is no '#' comment as the header, then splits each row and hands
 * its fields out to the columns, which therefore stay equally long. Conversion to numbers waits
 * until a column is asked for, so a bad number surfaces there and not while loading.
 */
#include "common/TsvTable.h"

#include <fstream>

namespace Common {

namespace {

// Removes a closing carriage return and a leading UTF-8 byte order mark, so that a marked first
// line is still recognised as a comment or matched by column name.
void CleanLine(std::string& line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        line.erase(0, 3);
    }
}

}  // namespace

// There is one field more than there are tabs, so an empty line still gives one empty field.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

TsvTable::TsvTable(const std::string& name) {
    Load(name);
    fileName = name;
}

// The old content is dropped before the file is opened: a failed open leaves no columns, and a bad
// row leaves the rows read before it.
void TsvTable::Load(const std::string& name) {
    columnNames.clear();
    columnCells.clear();
    columnIndex.clear();
    // Also for tables filled by Load alone, so that errors name the file.
    fileName = name;

    std::ifstream file(name);
    if (!file.is_open()) {
        throw std::runtime_error("Error: Failed to open file \"" + name + "\"");
    }

    std::string header;
    std::string line;
    while (std::getline(file, line)) {
        CleanLine(line);
        header = line;
        if (line.empty() || line[0] != '#') {
            break;
        }
    }
    // A file of comment lines only has the empty header.
    if (!header.empty() && header[0] == '#') {
        header.clear();
    }

    columnNames = SplitTabs(header);
    for (std::size_t i = 0; i < columnNames.size(); ++i) {
        // A repeated name ends up pointing at its last column.
        columnIndex[columnNames[i]] = static_cast<int>(i);
    }
    columnCells.assign(columnNames.size(), {});

    std::uint64_t lineNumber = 1;
    while (std::getline(file, line)) {
        CleanLine(line);
        std::vector<std::string> fields = SplitTabs(line);
        ++lineNumber;
        // Checked before a cell is stored, so no column gets ahead of the others. A blank line
        // counts as one field and fails here when the header has two or more.
        if (fields.size() != columnNames.size()) {
            throw std::runtime_error("Error: Incomplete row in line " + std::to_string(lineNumber) +
                                     ": expecting " + std::to_string(columnNames.size()) +
                                     " columns but got " + std::to_string(fields.size()));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            columnCells[i].push_back(std::move(fields[i]));
        }
    }
    // The loop ends alike at the end of the file and on a read error; only the latter sets bad().
    if (file.bad()) {
        throw std::runtime_error("Error: Failed to read file \"" + name + "\"");
    }
}

int TsvTable::GetColumnIndex(const std::string& name) const {
    const auto it = columnIndex.find(name);
    return it == columnIndex.end() ? -1 : it->second;
}

// A -1 from GetColumnIndex ends here as an exception; the sign is tested before the cast to an
// unsigned type.
const std::vector<std::string>& TsvTable::checkedColumn(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= columnCells.size()) {
        throw std::out_of_range("Column index " + std::to_string(index) + " out of range in file \"" +
                                fileName + "\"");
    }
    return columnCells[static_cast<std::size_t>(index)];
}

void TsvTable::throwBadCell(int index, std::size_t row, const std::string& cell) const {
    // Rows start on line 2; the header is line 1.
    throw std::runtime_error("Error: Cannot convert value '" + cell + "' in column '" +
                             columnNames[static_cast<std::size_t>(index)] + "' on line " +
                             std::to_string(row + 2) + " of file \"" + fileName + "\"");
}

// The row count is checked last, so the vectors are already filled when an invalid length throws.
std::uint8_t ReadKmerModel(const std::string& fileName, std::vector<float>& levelMean,
                           std::vector<float>& levelStdv, std::vector<float>& sdMean,
                           std::vector<float>& sdStdv) {
    const TsvTable table(fileName);
    auto column = [&](const char* name, std::vector<float>& out) {
        const int index = table.GetColumnIndex(name);
        if (index < 0) {
            throw std::runtime_error(std::string("Error: Column '") + name + "' not found in file \"" +
                                     fileName + "\"");
        }
        table.GetColumn<float>(index, out, 0.0f);
    };
    column("level_mean", levelMean);
    column("level_stdv", levelStdv);
    column("sd_mean", sdMean);
    column("sd_stdv", sdStdv);
    // Overwrites sd_stdv in place: sd_mean 2 and sd_stdv 0.5 give 8 / 0.25 = 32.
    for (std::size_t i = 0; i < sdStdv.size(); ++i) {
        const float mean = sdMean[i];
        sdStdv[i] = mean * mean * mean / (sdStdv[i] * sdStdv[i]);
    }
    switch (table.NumRows()) {
    case 64:
        return 3;
    case 256:
        return 4;
    case 1024:
        return 5;
    case 4096:
        return 6;
    case 16384:
        return 7;
    default:
        throw std::runtime_error("Invalid model length.");
    }
}

}  // namespace Common

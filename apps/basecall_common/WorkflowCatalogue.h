#pragma once
// The table of flowcell and kit names that the basecalling configuration
// files of the data path declare, mapping each pair to its file.

#include <string>
#include <vector>

namespace AsyncCaller {

class BasecallParams;

struct WorkflowEntry {
    std::string flowcell;
    std::string kit;
    std::string config_file;  // the data path joined with the file name
    bool barcoding = false;   // the kit came from the barcoding kit list
};

// Splits a comma-separated option value; empty names are dropped, the
// others are kept as they are (blanks included).
std::vector<std::string> SplitCommaList(const std::string& text);

class WorkflowCatalogue {
public:
    // Reads every regular ".cfg" file directly in dataPath, in listing order.
    // File-system and configuration-file errors propagate.
    explicit WorkflowCatalogue(const std::string& dataPath);

    // The table on standard output.
    void Print() const;

    // With flowcell and kit: applies the matching configuration file, then the
    // command line again. With neither: nothing. Throws std::runtime_error for
    // one without the other, both with a configuration file, or no match.
    void SelectConfig(BasecallParams& params, int argc, const char* const* argv) const;

    // The first row with exactly this flowcell and kit; throws when none.
    WorkflowEntry Find(const std::string& flowcell, const std::string& kit) const;

    const std::vector<WorkflowEntry>& Entries() const { return entries; }

private:
    std::vector<WorkflowEntry> entries;
};

}  // namespace AsyncCaller

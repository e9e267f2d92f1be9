#pragma once
// Running quarro_basecaller_1d2 (and the basecaller before it) in the tests:
// a configuration over a test model, a placeholder mismatch table, index
// tables, and the summary and fastq files a run leaves.

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "GzipText.h"
#include "TempFolder.h"
#include "apps/ProgramRun.h"

namespace pair_test {

namespace fs = std::filesystem;
using quarro_test::ProgramResult;
using quarro_test::ReadFile;
using quarro_test::TempFolder;
using quarro_test::WriteFile;

inline const std::string kExe = QUARRO_BASECALLER_1D2_EXE;
inline const std::string kDataPath = std::string(QUARRO_SOURCE_DIR) + "/data";
inline const std::string kModels = std::string(QUARRO_TEST_DATA_DIR) + "/nn/models/";

// A mismatch table that favours equal labels; `rows` other than 4096 make a
// table the program refuses.
inline std::string WriteMismatchTable(const fs::path& path, int rows = 4096) {
    std::ostringstream out;
    out << "label1\tlabel2\tprob\n";
    for (int i = 0; i < rows; ++i) {
        out << i / 64 << "\t" << i % 64 << "\t" << (i / 64 == i % 64 ? 0.5 : 0.5 / 63) << "\n";
    }
    WriteFile(path, out.str());
    return path.string();
}

// A paired configuration over a test model, its mismatch table beside it.
inline std::string WriteConfig(const TempFolder& dir, const std::string& model = "corvanet_raw.json",
                               const std::string& extra = "") {
    const std::string table = WriteMismatchTable(dir.Path() / "mismatch.tsv");
    const std::string path = dir.File("pairs.cfg");
    WriteFile(path, "model_file = " + kModels + model + "\nscore_matrix = " + table +
                        "\nchunk_size = 1000\noverlap = 50\nchunks_per_caller = 40\n"
                        "cpu_threads_per_caller = 2\nnum_callers = 1\nband_size = 5\n" +
                        extra);
    return path;
}

// Runs the program in `dir`; `save` is where its log files are looked for.
inline ProgramResult RunPairs(const TempFolder& dir, const std::vector<std::string>& args,
                              const fs::path& save) {
    ProgramResult result = quarro_test::RunProcess(kExe, dir, args, save, std::nullopt);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(save, ec)) {
        if (entry.path().filename().string().rfind("quarro_basecaller_1d2_log-", 0) == 0) {
            result.log += ReadFile(entry.path());
        }
    }
    return result;
}

// The rows of a tab-separated table with a header, as column -> value.
inline std::vector<std::map<std::string, std::string>> ReadTable(const fs::path& path,
                                                                 std::vector<std::string>* header = nullptr) {
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> columns;
    if (std::getline(in, line)) {
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t')) {
            columns.push_back(field);
        }
    }
    if (header != nullptr) {
        *header = columns;
    }
    std::vector<std::map<std::string, std::string>> rows;
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        std::string field;
        std::map<std::string, std::string> row;
        for (std::size_t i = 0; std::getline(fields, field, '\t'); ++i) {
            row[i < columns.size() ? columns[i] : "extra"] = field;
        }
        rows.push_back(row);
    }
    return rows;
}

// Every fastq record under `save`: read id (first word of the header) ->
// sequence; a record seen twice is kept twice in `duplicates`.
inline std::map<std::string, std::string> ReadFastq(const fs::path& save,
                                                    std::vector<std::string>* duplicates) {
    std::map<std::string, std::string> reads;
    for (const auto& entry : fs::recursive_directory_iterator(save)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name.rfind("fastq_runid_", 0) != 0) {
            continue;
        }
        std::istringstream in(entry.path().extension() == ".gz" ? quarro_test::Gunzip(ReadFile(entry.path()))
                                                                : ReadFile(entry.path()));
        std::string header, sequence, plus, quality;
        while (std::getline(in, header) && std::getline(in, sequence) && std::getline(in, plus) &&
               std::getline(in, quality)) {
            const std::string id = header.substr(1, header.find(' ') - 1);
            if (reads.count(id) != 0 && duplicates != nullptr) {
                duplicates->push_back(id);
            }
            reads[id] = sequence;
        }
    }
    return reads;
}

}  // namespace pair_test

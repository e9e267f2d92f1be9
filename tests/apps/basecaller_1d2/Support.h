#pragma once
// Running quarro_basecaller_1d2 (and the basecaller before it) in the tests:
// a configuration over a test model, a placeholder mismatch table, index
// tables, the summary and fastq files a run leaves, and the simulator's
// truth to judge the calls by.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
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
inline const fs::path kPairs = fs::path(QUARRO_TEST_DATA_DIR) / "pairs";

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
// sequence (and quality string into `qualities`); a record seen twice is
// kept twice in `duplicates`.
inline std::map<std::string, std::string> ReadFastq(const fs::path& save,
                                                    std::vector<std::string>* duplicates,
                                                    std::map<std::string, std::string>* qualities = nullptr) {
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
            if (qualities != nullptr) {
                (*qualities)[id] = quality;
            }
        }
    }
    return reads;
}

// The basecaller's run over a simulator folder's reads with fast5 output,
// into `run`: what the paired-read program takes as its input.
inline ProgramResult BasecallWithFast5(const TempFolder& dir, const fs::path& sim, const fs::path& run) {
    return quarro_test::RunProcess(
        QUARRO_BASECALLER_EXE, dir,
        {"-c", kDataPath + "/dna_qro001_fast.cfg", "--data_path", kDataPath, "-i", (sim / "multi").string(),
         "-s", run.string(), "--fast5_out", "--disable_pings", "--quiet"},
        run, std::nullopt);
}

// The true pairs of a simulator folder (pairs.tsv), in file order.
inline std::vector<std::pair<std::string, std::string>> TruePairs(const fs::path& sim) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& row : ReadTable(sim / "pairs.tsv")) {
        pairs.emplace_back(row.at("read_id1"), row.at("read_id2"));
    }
    return pairs;
}

// Read id -> template bases of a simulator folder (truth.fasta).
inline std::map<std::string, std::string> ReadTruth(const fs::path& sim) {
    std::ifstream in(sim / "truth.fasta");
    std::map<std::string, std::string> truth;
    std::string line, id;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '>') {
            id = line.substr(1, line.find(' ') - 1);
        } else {
            truth[id] += line;
        }
    }
    return truth;
}

// Substitutions, insertions and deletions, each of cost 1.
inline std::size_t EditDistance(const std::string& called, const std::string& truth) {
    std::vector<std::size_t> previous(truth.size() + 1), current(truth.size() + 1);
    std::iota(previous.begin(), previous.end(), std::size_t{0});
    for (std::size_t i = 1; i <= called.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= truth.size(); ++j) {
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1,
                                   previous[j - 1] + (called[i - 1] == truth[j - 1] ? 0 : 1)});
        }
        std::swap(previous, current);
    }
    return previous[truth.size()];
}

// 1 - edit distance / truth length, at least 0.
inline double Identity(const std::string& called, const std::string& truth) {
    const auto distance = static_cast<double>(EditDistance(called, truth));
    return std::max(0.0, 1.0 - distance / static_cast<double>(std::max<std::size_t>(truth.size(), 1)));
}

// Every file of a folder (not below it) with its bytes.
inline std::map<std::string, std::string> FolderContents(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files[entry.path().filename().string()] = ReadFile(entry.path());
    }
    return files;
}

}  // namespace pair_test

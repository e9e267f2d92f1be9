#pragma once
// Running quarro_basecaller as a program in a test and reading back what a
// run leaves in its save path: the summary rows and the fastq records.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/basecaller/TestSupport.h"

namespace basecaller_test {

inline const std::string kExe = QUARRO_BASECALLER_EXE;

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the program with `args` (each quoted) in `dir`; standard input is
// `input` when given, else empty.
inline Result runProgram(const TempDir& dir, const std::vector<std::string>& args,
                         const std::string& input = "") {
    WriteFile(dir.path() / "stdin.txt", input);
    std::string command = Quote(kExe);
    for (const auto& arg : args) {
        command += " " + Quote(arg);
    }
    command += " < " + Quote(dir.str("stdin.txt")) + " > " + Quote(dir.str("stdout.txt")) + " 2> " +
               Quote(dir.str("stderr.txt"));
    const int status = std::system(command.c_str());
    Result result;
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadFile(dir.path() / "stdout.txt");
    result.err = ReadFile(dir.path() / "stderr.txt");
    return result;
}

// read_id -> row, as column name -> value.
inline std::map<std::string, std::map<std::string, std::string>> readSummary(const fs::path& save) {
    std::ifstream in((save / "sequencing_summary.txt").string());
    std::string line;
    std::getline(in, line);
    const auto header = SplitTabs(line);
    std::map<std::string, std::map<std::string, std::string>> rows;
    while (std::getline(in, line)) {
        const auto fields = SplitTabs(line);
        EXPECT_EQ(fields.size(), header.size());
        std::map<std::string, std::string> row;
        for (std::size_t i = 0; i < header.size() && i < fields.size(); ++i) {
            row[header[i]] = fields[i];
        }
        EXPECT_EQ(rows.count(row["read_id"]), 0u) << "two rows for " << row["read_id"];
        rows[row["read_id"]] = row;
    }
    return rows;
}

inline std::string fileText(const fs::path& path) {
    if (path.extension() != ".gz") {
        return ReadFile(path);
    }
    std::string text;
    FILE* pipe = popen(("gzip -dc " + Quote(path.string())).c_str(), "r");
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        text.append(buffer, n);
    }
    EXPECT_EQ(pclose(pipe), 0) << "not a whole gzip file: " << path;
    return text;
}

struct FastqRead {
    std::string sequence;
    std::string file;  // relative to the save path
};

// Every fastq record under the save path; a read found twice fails.
inline std::map<std::string, FastqRead> readFastq(const fs::path& save) {
    std::map<std::string, FastqRead> reads;
    for (fs::recursive_directory_iterator it(save), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (!fs::is_regular_file(it->status()) || name.rfind("fastq_runid_", 0) != 0) {
            continue;
        }
        std::istringstream in(fileText(it->path()));
        std::string header, sequence, plus, quality;
        while (std::getline(in, header) && std::getline(in, sequence) && std::getline(in, plus) &&
               std::getline(in, quality)) {
            EXPECT_EQ(header[0], '@');
            EXPECT_EQ(sequence.size(), quality.size());
            EXPECT_NE(header.find(" runid="), std::string::npos);
            const std::string id = header.substr(1, header.find(' ') - 1);
            EXPECT_EQ(reads.count(id), 0u) << "read written twice: " << id;
            reads[id] = {sequence, fs::relative(it->path(), save).string()};
        }
    }
    return reads;
}

// The keys of a map of rows or records: the read ids.
std::set<std::string> keys(const auto& map) {
    std::set<std::string> out;
    for (const auto& [key, value] : map) {
        out.insert(key);
    }
    return out;
}

}  // namespace basecaller_test

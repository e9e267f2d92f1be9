#pragma once
// Fixtures of the alignment tests: the two references and the reads of
// tests/data/alignment (with what the minimap2 command line wrote for them),
// and small helpers to read and split SAM text and to catch errors.

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace alignment_test {

inline const std::string kFixtures = std::string(QUARRO_TEST_DATA_DIR) + "/alignment";
inline const std::string kReferences = kFixtures + "/references.fasta";
inline const std::string kReads = kFixtures + "/reads.fasta";
inline const std::string kExpectedSam = kFixtures + "/expected.sam";

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

inline std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) {
        fields.push_back(field);
    }
    return fields;
}

// The message of the runtime error `action` throws, or "(no error)".
inline std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// The records of a FASTA file in file order: (name, sequence).
inline std::vector<std::pair<std::string, std::string>> FastaRecords(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> records;
    for (const std::string& line : Lines(ReadText(path))) {
        if (!line.empty() && line[0] == '>') {
            records.emplace_back(line.substr(1, line.find(' ') - 1), "");
        } else if (!records.empty()) {
            records.back().second += line;
        }
    }
    return records;
}

inline std::map<std::string, std::string> FastaMap(const std::string& path) {
    std::map<std::string, std::string> map;
    for (auto& [name, sequence] : FastaRecords(path)) {
        map[name] = sequence;
    }
    return map;
}

// The record lines the command line wrote for each read, in order.
inline std::map<std::string, std::string> ExpectedRecords() {
    std::map<std::string, std::string> records;
    for (const std::string& line : Lines(ReadText(kExpectedSam))) {
        if (!line.empty() && line[0] != '@') {
            records[line.substr(0, line.find('\t'))] += line + "\n";
        }
    }
    return records;
}

}  // namespace alignment_test

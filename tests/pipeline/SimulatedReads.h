#pragma once
// The simulated reads of the test data: their raw signal and scaling from
// the raw read files, and their truth (template start, template bases).

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace PipelineTest {

struct SimulatedRead {
    std::string read_id;
    std::vector<std::int16_t> raw;
    std::int16_t offset = 0;
    float pa_scale = 1.0f;
    double range = 0.0;         // pA over the digitiser's span
    double digitisation = 1.0;  // its levels: pa_scale = range / digitisation
    std::uint64_t template_start = 0;
    std::string truth;  // template bases in the order read
};

inline std::string SimulatedDir() { return std::string(QUARRO_TEST_DATA_DIR) + "/simulated"; }

// Reads whose chemistry each drew its own law from a broad family.
inline std::string SimulatedBroadDir() { return std::string(QUARRO_TEST_DATA_DIR) + "/simulated_broad"; }

inline double JsonNumber(const std::string& text, const std::string& key) {
    const std::size_t at = text.find("\"" + key + "\":");
    if (at == std::string::npos) {
        throw std::runtime_error("metadata without " + key);
    }
    return std::stod(text.substr(at + key.size() + 3));
}

inline std::uint32_t Word(const std::string& bytes, std::size_t index) {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
        w |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index * 4 + i])) << (8 * i);
    }
    return w;
}

// Reads every simulated read listed in reads.tsv from its raw read file.
inline std::vector<SimulatedRead> LoadSimulatedReads(const std::string& dir = SimulatedDir()) {
    std::map<std::string, std::string> truth;
    {
        std::ifstream fasta(dir + "/truth.fasta");
        std::string line, name;
        while (std::getline(fasta, line)) {
            if (!line.empty() && line[0] == '>') {
                name = line.substr(1, line.find_first_of(" \t") - 1);
            } else {
                truth[name] += line;
            }
        }
    }
    std::vector<SimulatedRead> reads;
    std::ifstream table(dir + "/reads.tsv");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::vector<std::string> cells;
        std::string cell;
        while (std::getline(fields, cell, '\t')) {
            cells.push_back(cell);
        }
        if (cells.size() < 7) {
            continue;
        }
        SimulatedRead read;
        read.read_id = cells[0];
        read.template_start = std::stoull(cells[6]);
        read.truth = truth[read.read_id];
        std::ifstream file(dir + "/brf/" + read.read_id + ".brf", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (bytes.size() < 24) {
            throw std::runtime_error("raw read file missing for " + read.read_id);
        }
        const std::uint32_t data_size = Word(bytes, 4);
        read.raw.resize(data_size / 2);
        std::memcpy(read.raw.data(), bytes.data() + 24, data_size);
        const std::string meta = bytes.substr(24 + data_size);
        const double range = JsonNumber(meta, "range");
        const double digitisation = JsonNumber(meta, "digitisation");
        read.offset = static_cast<std::int16_t>(JsonNumber(meta, "offset"));
        read.pa_scale = static_cast<float>(range / digitisation);
        read.range = range;
        read.digitisation = digitisation;
        reads.push_back(std::move(read));
    }
    return reads;
}

}  // namespace PipelineTest

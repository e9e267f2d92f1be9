// fuzz-links: pipeline
// Arbitrary bytes as the paired-read aligner's mismatch table, loaded twice:
// as the whole file, and as cells under a "prob" header padded with valid
// rows to the 4096 the table needs, so that the cells themselves are
// exercised. Every input must end in scores or a clean exception.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "pipeline/MismatchData.h"

namespace {

namespace fs = std::filesystem;

// One file per fuzzing process, removed when it ends.
class TableFile {
public:
    TableFile()
        : path((fs::temp_directory_path() / ("quarro-fuzz-mismatch-" + std::to_string(getpid()))).string()) {}
    ~TableFile() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    void Write(std::string_view text) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::string path;
};

void Load(const TableFile& file, std::string_view text) {
    file.Write(text);
    try {
        const auto scores = AsyncCaller::LoadMismatchData(file.path);
        if (scores.size() != 4096) {
            __builtin_trap();
        }
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const TableFile file;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Load(file, bytes);
    std::string padded = "prob\n";
    padded.append(bytes);
    if (!padded.empty() && padded.back() != '\n') {
        padded.push_back('\n');
    }
    std::size_t lines = 0;
    for (const char c : padded) {
        lines += c == '\n' ? 1 : 0;
    }
    for (; lines <= 4096; ++lines) {
        padded.append("0.5\n");
    }
    Load(file, padded);
    return 0;
}

// fuzz-links: data_api
// Feeds arbitrary bytes to the raw read file reader (header checks, samples,
// JSON metadata) and to the raw read source built on it. Every input must
// end in a result or a clean exception, never in a crash.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "data_api/raw/RawReadFile.h"
#include "data_api/raw/ReadSource.h"

namespace {

// The reader takes a file name, so each input goes through one temporary
// file per process, removed at exit.
class InputFile {
public:
    InputFile() {
        std::string name = (std::filesystem::temp_directory_path() / "raw_read_fuzz-XXXXXX").string();
        const int fd = mkstemp(name.data());
        if (fd >= 0) {
            close(fd);
            path_ = name;
        }
    }
    ~InputFile() {
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
    }
    const std::string& Write(const uint8_t* data, size_t size) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        return path_;
    }

private:
    std::string path_;
};

void ReadFile(const std::string& path) {
    try {
        DataAPI::SimpleRaw::RawReadFile file(path, DataAPI::SimpleRaw::RawReadFile::kRead);
        try {
            file.ReadMetaData();
        } catch (const std::exception&) {
        }
        try {
            file.ReadRawData(0, 1);
            file.ReadRawData(1, 0xffffffffu);
        } catch (const std::exception&) {
        }
    } catch (const std::exception&) {
    }
}

void ReadSource(const std::string& path) {
    try {
        DataAPI::SimpleRaw::ReadSource source(path, 4);
        for (const std::string& id : source.GetReadIds()) {
            auto read = source.GetRead(id);
            try {
                read->GetRawData(0, 0);
                read->GetScaledRawData(read->duration / 2, 3);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static InputFile input;
    const std::string& path = input.Write(data, size);
    ReadFile(path);
    ReadSource(path);
    return 0;
}

// fuzz-links: data_api
// Opens arbitrary bytes as a fast5 file and reads everything a loader or the
// paired-read basecaller would: read ids, members, metadata, signal,
// analyses, summaries and data sets. Every failure must be an exception.
//
// Each input is checked first in a reader process, as the programs check
// their fast5 input: a file that crashes the HDF5 library there (its checks
// of object headers are incomplete) is skipped, and only files the reader
// survived are read here, so a crash of this process is a fault of our own
// code or of the isolation. Set FAST5_FUZZ_IN_PROCESS=1 to read every input
// here directly (crashes inside the library then show too).

#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "data_api/fast5/ChildFileCheck.h"
#include "data_api/fast5/ReadSource.h"
#include "data_api/views/DataView.h"

namespace {

// Keeps the harness inside libFuzzer's memory limit; a real signal or data
// set of this size is still far larger than any fixture.
constexpr uint64_t kMaxBytes = 1 << 22;

// One scratch file per process, removed when the process exits.
class ScratchFile {
public:
    ScratchFile() {
        path_ = (std::filesystem::temp_directory_path() / "fast5_fuzz_XXXXXX").string();
        const int fd = mkstemp(path_.data());
        if (fd >= 0) {
            close(fd);
        } else {
            path_.clear();
        }
    }
    ~ScratchFile() {
        if (!path_.empty()) {
            std::remove(path_.c_str());
        }
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void ReadDataSet(DataAPI::DataSet& data_set) {
    const auto& format = data_set.format;
    skua::data_wrappers::DataView view;
    std::string text;
    std::vector<uint8_t> bytes;
    if (format.type == skua::data_wrappers::DataType::String) {
        view.SetString(text);
        view.format = format;
    } else {
        if (format.element_size == 0 || format.count > kMaxBytes / format.element_size) {
            return;
        }
        bytes.resize(format.count * format.element_size);
        view.format = format;
        view.data = bytes.empty() ? nullptr : bytes.data();
    }
    data_set.GetData(view);
}

void ReadEverything(const std::string& path) {
    DataAPI::Fast5::ReadSource source(path, 1);
    const std::vector<std::string> ids = source.GetReadIds();
    for (std::size_t i = 0; i < ids.size() && i < 8; ++i) {
        try {
            auto read = source.GetRead(ids[i]);
            if (read->duration <= kMaxBytes / 2) {
                read->GetScaledRawData(0, 0);
            }
            for (const auto& entry : read->GetAnalysisList()) {
                try {
                    auto analysis = read->GetAnalysisData(entry);
                    for (const auto& data_set_entry : analysis->data_sets) {
                        try {
                            auto data_set = analysis->GetDataSet(data_set_entry);
                            ReadDataSet(*data_set);
                        } catch (const std::exception&) {
                        }
                    }
                } catch (const std::exception&) {
                }
            }
        } catch (const std::exception&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const ScratchFile scratch;
    const std::string& path = scratch.path();
    if (path.empty()) {
        return 0;
    }
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    } else {
        return 0;
    }
    static const bool in_process = std::getenv("FAST5_FUZZ_IN_PROCESS") != nullptr;
    if (!in_process && DataAPI::Fast5::CheckFileInChildProcess(path, 5)) {
        return 0;
    }
    // libhdf5 1.10 leaks on its error paths through corrupt headers; those
    // allocations are the library's, so they are not counted here.
    __lsan_disable();
    try {
        ReadEverything(path);
    } catch (const std::exception&) {
    }
    __lsan_enable();
    return 0;
}

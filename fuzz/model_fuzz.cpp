// fuzz-links: nn
// Model files are outside input: reading, checking, querying and loading
// one into a network must end in a model or a runtime error, never in a
// crash or undefined behaviour.

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

#include "nn/loader/NNLoader.h"
#include "nn/runner/NNCallerCblas.h"

namespace {

// Verbose records are composed (with their vector texts) and dropped.
void InstallDiscardingSink() {
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    boost::log::core::get()->add_sink(boost::make_shared<Sink>());
}

const std::string& ModelPath() {
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("model_fuzz_" + std::to_string(::getpid()) + ".json"))
            .string();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    InstallDiscardingSink();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream file(ModelPath(), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        const BasecallCore::NNLoader loader(ModelPath(), 1.0f, 1.0f);
        try {
            loader.GetDecodeType();
            loader.GetEventStride();
            loader.GetLablLength();
            loader.IsRawModel();
        } catch (const std::runtime_error&) {
        }
        BasecallCore::NNCallerCblas network;
        loader.LoadInto(network);
    } catch (const std::runtime_error&) {
    }
    std::remove(ModelPath().c_str());
    return 0;
}

// The frame fuzzer's seed corpus is the test builders' valid frames of every
// kind. Run with QUARRO_WRITE_SEED_CORPUS=1 to write it afresh after the
// builders change.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "ipc/Message.h"
#include "ipc/support/FrameBytes.h"
#include "ipc/support/MessageFrames.h"

namespace {

namespace fs = std::filesystem;
using quarro_test::ipc::Frame;

const fs::path kCorpus = fs::path(QUARRO_SOURCE_DIR) / "fuzz" / "corpus" / "service_message_fuzz";

// A file that cannot be opened gives an empty Frame, because the stream iterator is at its end at
// once; a seed missing on disk therefore shows as a mismatch below and not as an exception.
Frame ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Frame(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SeedCorpusTest, CorpusHoldsTheBuildersValidFramesOfEveryKind) {
    // The variable's presence decides, not its value, so setting it to 0 also writes.
    const bool write = std::getenv("QUARRO_WRITE_SEED_CORPUS") != nullptr;
    if (write) {
        fs::create_directories(kCorpus);
    }
    std::set<IpcTools::MessageType> kinds;
    for (const auto& [name, frame] : quarro_test::ipc::SeedFrames()) {
        SCOPED_TRACE(name);
        const IpcTools::Message message = quarro_test::ipc::Parse(frame);
        kinds.insert(message.Type());
        if (write) {
            // The temporary stream is closed at the end of this statement, which flushes the bytes
            // before ReadFile opens the same path.
            std::ofstream(kCorpus / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(frame.data()),
                       static_cast<std::streamsize>(frame.size()));
        }
        EXPECT_EQ(ReadFile(kCorpus / name), frame);
    }
    // Seeds of one type collapse in the set; the builders write header types 1 to 4.
    EXPECT_EQ(kinds.size(), 4u);
}

}  // namespace

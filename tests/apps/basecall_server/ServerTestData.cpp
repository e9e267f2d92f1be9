/*
 * Builds a private data path for a server by copying bundled files, so tests can change or delete
 * them without touching the source tree. The constructor puts the files in place, and the argument
 * list made afterwards points the server at them.
 */
#include "apps/basecall_server/ServerTestData.h"

namespace server_test {

namespace {

const fs::path kSourceData = fs::path(QUARRO_SOURCE_DIR) / "data";

// Copies one level only: subfolders are skipped, and copy_file throws when the target already
// exists.
void CopyFolder(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
        if (fs::is_regular_file(entry.status())) {
            fs::copy_file(entry.path(), to / entry.path().filename());
        }
    }
}

}  // namespace

ServerTestData::ServerTestData() {
    const fs::path data = DataPath();
    fs::create_directories(data);
    fs::copy_file(kSourceData / "dna_qro001_fast.json", data / "dna_qro001_fast.json");
    for (const char* name : {"m.cfg", "m2.cfg"}) {
        fs::copy_file(kSourceData / "dna_qro001_fast.cfg", data / name);
    }
    CopyFolder(kSourceData / "barcoding", data / "barcoding");
}

std::vector<std::string> ServerTestData::ServerArgs(const std::vector<std::string>& extra) const {
    std::vector<std::string> args{"--port",
                                  "auto",
                                  "--log_path",
                                  LogPath().string(),
                                  "--data_path",
                                  DataPath().string(),
                                  "-c",
                                  Config("m"),
                                  "--cpu_threads_per_caller",
                                  "1"};
    // Extra options follow the defaults, so the position of the defaults never changes.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

}  // namespace server_test

/*
 * Starts a server process and talks to it over IPC, and turns a finished run's files into sorted
 * lists that can be compared. A server's port is known only once its process announces it, so
 * every request depends on the constructor having succeeded. Statistics polls share one lazily
 * opened connection, while termination opens its own.
 */
#include "apps/basecall_server/ClientRunSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "ipc/ClientBase.h"
#include "ipc/Message.h"
#include "ipc/ServicePayloads.h"

namespace server_test {

namespace {

std::vector<std::string> Lines(const boost::filesystem::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(basecaller_test::ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Line by line, naming the first line that differs.
void ExpectSameLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected,
                     const char* what) {
    // A size mismatch does not stop the comparison: with 3 and 4 lines, the first 3 are still
    // compared, so the differing line is named too.
    EXPECT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        if (actual[i] != expected[i]) {
            ADD_FAILURE() << what << " " << i << " differs:\n" << actual[i] << "\n" << expected[i];
            return;
        }
    }
}

}  // namespace

// The process takes its arguments from `data`, so `data` must stay declared before `process`.
// Without an announced port, `port` stays empty, which callers can check before going on.
RealServer::RealServer(const std::vector<std::string>& extra) : process(data.ServerArgs(extra)) {
    const auto announced = process.WaitForPort();
    if (!announced) {
        ADD_FAILURE() << "no port announced\n" << process.Stdout() << process.Stderr();
        return;
    }
    port = *announced;
}

int RealServer::Terminate() {
    IpcTools::ClientBase admin(port, 10000);
    IpcTools::Message request(0, "terminate");
    IpcTools::Message reply;
    EXPECT_TRUE(admin.Request(request, reply));
    const auto code = process.Wait(std::chrono::seconds(60));
    return code ? *code : -2000;
}

std::uint64_t RealServer::ReadsReceived() {
    const auto statistics = Statistics();
    return statistics ? statistics->reads_received : 0;
}

std::optional<IpcTools::ServiceStatistics> RealServer::Statistics() {
    if (!admin_) {
        admin_ = std::make_unique<IpcTools::ClientBase>(port, 2000);
    }
    IpcTools::Message request(0, "get_statistics");
    IpcTools::Message reply;
    if (!admin_->Request(request, reply)) {
        // The connection is kept after a failed poll, so its socket is reset before the next one
        // uses it.
        admin_->ResetSocket();
        return std::nullopt;
    }
    try {
        return IpcTools::ReadStatistics(reply);
    } catch (const std::exception&) {
        // A reply that cannot be read as statistics counts as no answer.
        return std::nullopt;
    }
}

RunOutput OutputOf(const boost::filesystem::path& save) {
    namespace bfs = boost::filesystem;
    RunOutput out;
    for (bfs::recursive_directory_iterator it(save), end; it != end; ++it) {
        if (it->path().extension() == ".fastq") {
            const auto lines = Lines(it->path());
            // An incomplete record at the end is left out: 10 lines give records at 0 and 4.
            // Adding to `i` rather than subtracting from the unsigned size avoids wrapping on
            // short files.
            for (std::size_t i = 0; i + 3 < lines.size(); i += 4) {
                out.records.push_back(lines[i] + "\n" + lines[i + 1] + "\n" + lines[i + 2] + "\n" +
                                      lines[i + 3]);
            }
        }
    }
    out.rows = Lines(save / "sequencing_summary.txt");
    std::sort(out.records.begin(), out.records.end());
    // The first row, the column header, keeps its place; an empty file has none to step over.
    if (!out.rows.empty()) {
        std::sort(out.rows.begin() + 1, out.rows.end());
    }
    return out;
}

void ExpectSameOutput(const RunOutput& actual, const RunOutput& expected) {
    // Two runs without output would otherwise compare as equal.
    ASSERT_FALSE(expected.records.empty());
    ASSERT_FALSE(expected.rows.empty());
    ExpectSameLines(actual.records, expected.records, "record");
    ExpectSameLines(actual.rows, expected.rows, "summary row");
}

int RunBasecaller(const std::vector<std::string>& args, const boost::filesystem::path& log) {
    std::string command = QUARRO_BASECALLER_EXE;
    for (const auto& arg : args) {
        command += " " + basecaller_test::Quote(arg);
    }
    // The order matters: stderr follows stdout into the log only once stdout points there.
    command += " > " + basecaller_test::Quote(log.string()) + " 2>&1";
    const int status = std::system(command.c_str());
    // The status packs more than the exit code, so it is unpacked; -1 stands for a shell that did
    // not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace server_test

#pragma once
// Support for the tests that run the basecaller in client mode: a real
// server started for a test, and the output of a run in a form two runs
// can be compared in.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "apps/basecall_server/ServerProcess.h"
#include "apps/basecall_server/ServerTestData.h"
#include "ipc/ClientBase.h"
#include "ipc/ServicePayloads.h"

namespace server_test {

// The real server on an automatic port with its own data path.
struct RealServer {
    // `extra`: options after those of ServerTestData::ServerArgs.
    explicit RealServer(const std::vector<std::string>& extra = {});
    // Stops it with "terminate"; its exit code (-2000 when it did not end).
    int Terminate();
    // The number of reads the server has taken in so far (0 when it does
    // not answer).
    std::uint64_t ReadsReceived();
    // Its statistics; none when it does not answer.
    std::optional<IpcTools::ServiceStatistics> Statistics();

    ServerTestData data;
    ServerProcess process;
    std::string port;

private:
    // Kept between polls, so that asking often stays cheap.
    std::unique_ptr<IpcTools::ClientBase> admin_;
};

// Every fastq record (four lines) and every summary row of a save path,
// each sorted, so that runs that finished reads in another order compare.
struct RunOutput {
    std::vector<std::string> records;
    std::vector<std::string> rows;
};
RunOutput OutputOf(const boost::filesystem::path& save);

// Both outputs record by record and row by row, byte for byte; names the
// first that differs rather than printing all. A chunk's call does not
// depend on which runner, thread, caller or process called it, nor on the
// chunks batched with it.
void ExpectSameOutput(const RunOutput& actual, const RunOutput& expected);

// Runs the basecaller to its end with its output in `log`; the exit code.
int RunBasecaller(const std::vector<std::string>& args, const boost::filesystem::path& log);

}  // namespace server_test

// The basecaller in client mode against the real server, run as the user
// runs it: the output equals a local run's, also with other clients, a
// killed client or a prober sharing the server; a server that dies, or
// that takes none of the reads, fails the run instead of ending it as a
// success or never ending it.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "apps/basecall_server/ClientRunSupport.h"
#include "data_api/fast5/ReadSource.h"
#include "ipc/FrameLayout.h"
#include "ipc/ServicePayloads.h"
#include "ipc/support/FrameBytes.h"
#include "ipc/support/FrameProbe.h"
#include "ipc/support/MessageFrames.h"
#include "ipc/support/ScriptedServer.h"

namespace {

namespace bfs = boost::filesystem;
using namespace std::chrono_literals;
using server_test::ExpectSameOutput;
using server_test::OutputOf;
using server_test::RealServer;
using server_test::RunBasecaller;
using server_test::RunOutput;
using server_test::ServerProcess;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ClientModeRunTest, WritesTheSameOutputAsALocalRun) {
    RealServer server;
    ASSERT_FALSE(server.port.empty());
    const bfs::path root = server.data.Root();
    const std::string reads = std::string(QUARRO_SOURCE_DIR) + "/examples/reads";
    const std::vector<std::string> common{
        "-i", reads, "-c", server.data.Config("m"), "--data_path", server.data.DataPath().string()};
    auto local = common;
    // The server calls with one runner thread, the local run with the
    // configuration's four.
    local.insert(local.end(), {"-s", (root / "local").string()});
    auto remote = common;
    remote.insert(remote.end(),
                  {"-s", (root / "remote").string(), "--port", server.port, "--num_callers", "2"});

    ASSERT_EQ(RunBasecaller(local, root / "local.log"), 0) << basecaller_test::ReadFile(root / "local.log");
    ASSERT_EQ(RunBasecaller(remote, root / "remote.log"), 0)
        << basecaller_test::ReadFile(root / "remote.log");
    const std::string record = basecaller_test::ReadFile(root / "remote.log");
    EXPECT_TRUE(Contains(record, "service address:    tcp://localhost:" + server.port + "\n"));
    EXPECT_FALSE(Contains(record, "model file:"));
    EXPECT_FALSE(Contains(record, "chunks per runner:"));
    EXPECT_TRUE(Contains(record, "Basecalling completed successfully."));
    ExpectSameOutput(OutputOf(root / "remote"), OutputOf(root / "local"));
    EXPECT_EQ(server.Terminate(), 0);
}

// The data set names of every read's basecall in the fast5 copies of a
// save path, each read's sorted.
std::vector<std::vector<std::string>> BasecallDataSets(const bfs::path& save) {
    std::vector<std::vector<std::string>> reads;
    for (bfs::recursive_directory_iterator it(save), end; it != end; ++it) {
        if (it->path().extension() != ".fast5") {
            continue;
        }
        DataAPI::Fast5::ReadSource source(it->path().string(), 1);
        for (const std::string& id : source.GetReadIds()) {
            auto basecall = source.GetRead(id)->GetAnalysisData({"Basecall_1D_000", "Basecall_1D_000"});
            std::vector<std::string> names;
            for (const auto& data_set : basecall->data_sets) {
                names.push_back(data_set.name);
            }
            std::sort(names.begin(), names.end());
            reads.push_back(names);
        }
    }
    return reads;
}

// "--disable_events": the server sends no event tables (moves and trace)
// back. The fastq and the summary are those of a local run; the fast5
// copies lack the moves and the trace only.
TEST(ClientModeRunTest, WithoutEventsTheOutputIsTheSameAndTheCopiesHaveNoEventTables) {
    RealServer server;
    ASSERT_FALSE(server.port.empty());
    const bfs::path root = server.data.Root();
    const std::vector<std::string> common{
        "-i",          (bfs::path(QUARRO_TEST_DATA_DIR) / "simulated" / "multi").string(),
        "-c",          server.data.Config("m"),
        "--data_path", server.data.DataPath().string(),
        "--fast5_out"};
    auto local = common;
    local.insert(local.end(), {"-s", (root / "local").string()});
    auto remote = common;
    remote.insert(remote.end(),
                  {"-s", (root / "remote").string(), "--port", server.port, "--disable_events"});
    ASSERT_EQ(RunBasecaller(local, root / "local.log"), 0) << basecaller_test::ReadFile(root / "local.log");
    ASSERT_EQ(RunBasecaller(remote, root / "remote.log"), 0)
        << basecaller_test::ReadFile(root / "remote.log");
    ExpectSameOutput(OutputOf(root / "remote"), OutputOf(root / "local"));

    const auto withEvents = BasecallDataSets(root / "local");
    const auto withoutEvents = BasecallDataSets(root / "remote");
    ASSERT_FALSE(withEvents.empty());
    ASSERT_EQ(withoutEvents.size(), withEvents.size());
    for (std::size_t i = 0; i < withEvents.size(); ++i) {
        std::vector<std::string> expected = withEvents[i];
        ASSERT_EQ(std::erase(expected, "Move") + std::erase(expected, "Trace"), 2u) << "read " << i;
        EXPECT_EQ(withoutEvents[i], expected) << "read " << i;
    }
    EXPECT_EQ(server.Terminate(), 0);
}

// Runs that share one server. Inputs 0 to 2 are small (runs at once stay
// short under the sanitizers): the simulated reads as one multi-read fast5
// file, and the same reads' raw files dealt out between inputs 1 and 2, so
// that those two hold different reads. Input kAll is all the bundled
// example reads: a run that is stopped part way needs the longest. The
// local run of an input is made once, when a test first needs it, before
// the client-mode runs start.
class SharedServerRunTest : public ::testing::Test {
protected:
    static constexpr std::size_t kShared = 3;
    static constexpr std::size_t kAll = kShared;
    static constexpr std::size_t kInputs = kShared + 1;

    static void SetUpTestSuite() {
        suite_ = std::make_unique<Suite>();
        const bfs::path simulated = bfs::path(QUARRO_TEST_DATA_DIR) / "simulated";
        std::vector<bfs::path> files;
        for (bfs::directory_iterator it(simulated / "multi"), end; it != end; ++it) {
            files.push_back(it->path());
        }
        for (std::size_t k = 0; k < kShared; ++k) {
            bfs::create_directories(Input(k));
        }
        for (const auto& file : files) {
            bfs::copy_file(file, Input(0) / file.filename());
        }
        files.clear();
        for (bfs::directory_iterator it(simulated / "brf"), end; it != end; ++it) {
            files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (std::size_t i = 0; i < files.size(); ++i) {
            bfs::copy_file(files[i], Input(1 + i % 2) / files[i].filename());
        }
    }
    static void TearDownTestSuite() { suite_.reset(); }

    void SetUp() override { ASSERT_FALSE(server_.port.empty()); }
    // A client's time-out may come from a server that failed: its words too.
    void TearDown() override {
        if (HasFailure()) {
            if (!server_.process.Wait(0ms)) {
                server_.process.Signal(SIGKILL);
                server_.process.Wait(60s);
            }
            server_.process.JoinOutput();
            ADD_FAILURE() << "server output:\n" << server_.process.Stdout() << server_.process.Stderr();
        }
    }

    // The local run's output of input k, with the configuration's runner
    // threads (the server has one).
    static const RunOutput& Local(std::size_t k) {
        auto& local = suite_->locals[k];
        if (!local) {
            const bfs::path save = suite_->data.Root() / ("local-" + std::to_string(k));
            const auto args = Args(k, save);
            const bfs::path log = suite_->data.Root() / ("local-" + std::to_string(k) + ".log");
            EXPECT_EQ(RunBasecaller(args, log), 0) << basecaller_test::ReadFile(log);
            local = OutputOf(save);
        }
        return *local;
    }

    static bfs::path Input(std::size_t k) {
        return k == kAll ? bfs::path(QUARRO_SOURCE_DIR) / "examples" / "reads"
                         : suite_->data.Root() / ("in-" + std::to_string(k));
    }

    // The options of a run of input k saving to `save`: the server's
    // configuration name "m" from a file of the same content.
    static std::vector<std::string> Args(std::size_t k, const bfs::path& save) {
        return {"-i", Input(k).string(),        "-s",          save.string(),
                "-c", suite_->data.Config("m"), "--data_path", suite_->data.DataPath().string()};
    }

    // A client-mode run of input k in the background.
    std::unique_ptr<ServerProcess> StartClientRun(std::size_t k, const std::string& name) {
        auto args = Args(k, Save(name));
        args.insert(args.end(), {"--port", server_.port, "--num_callers", "2"});
        return std::make_unique<ServerProcess>(QUARRO_BASECALLER_EXE, args);
    }
    bfs::path Save(const std::string& name) const { return server_.data.Root() / name; }

    // Waits until the server has taken a read, so that a run started before
    // is under way; false after a generous wait. Asked every few
    // milliseconds: the run of all the example reads must still be going
    // when this returns.
    bool WaitUntilReadsArrive() {
        const auto deadline = std::chrono::steady_clock::now() + 300s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (server_.ReadsReceived() > 0) {
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // The run's exit code (-2000 when it did not end in time) with its
    // output on failure.
    static int Finish(ServerProcess& run) {
        const auto code = run.Wait(600s);
        run.JoinOutput();
        return code ? *code : -2000;
    }

    // Clients of a killed run expire soon; those of live runs check in
    // well within this.
    RealServer server_{{"--client_timeout", "15"}};

private:
    struct Suite {
        server_test::ServerTestData data;
        std::array<std::optional<RunOutput>, kInputs> locals;
    };
    static inline std::unique_ptr<Suite> suite_;
};

TEST_F(SharedServerRunTest, ThreeRunsAtOnceEachWriteTheirLocalOutput) {
    for (std::size_t k = 0; k < kShared; ++k) {
        Local(k);
    }
    std::vector<std::unique_ptr<ServerProcess>> runs;
    for (std::size_t k = 0; k < kShared; ++k) {
        runs.push_back(StartClientRun(k, "run-" + std::to_string(k)));
    }
    for (std::size_t k = 0; k < kShared; ++k) {
        SCOPED_TRACE("input " + std::to_string(k));
        ASSERT_EQ(Finish(*runs[k]), 0) << runs[k]->Stdout() << runs[k]->Stderr();
        ExpectSameOutput(OutputOf(Save("run-" + std::to_string(k))), Local(k));
    }
    EXPECT_EQ(server_.Terminate(), 0);
}

TEST_F(SharedServerRunTest, AKilledRunLeavesTheServerServingTheNext) {
    const RunOutput& expected = Local(kAll);
    auto victim = StartClientRun(kAll, "killed");
    ASSERT_TRUE(WaitUntilReadsArrive());
    victim->Signal(SIGKILL);
    EXPECT_EQ(Finish(*victim), -1000);  // killed, not ended by itself

    // Its two clients never said "disconnect": once silent for the client
    // time-out they expire, and the server holds none of their reads.
    std::optional<IpcTools::ServiceStatistics> statistics;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    do {
        std::this_thread::sleep_for(250ms);
        statistics = server_.Statistics();
    } while (std::chrono::steady_clock::now() < deadline && (!statistics || statistics->clients_expired < 2));
    ASSERT_TRUE(statistics);
    EXPECT_EQ(statistics->clients_expired, 2u);
    EXPECT_TRUE(statistics->clients.empty());
    EXPECT_EQ(statistics->partial_reads, 0u);
    // The statistics can count an expiry before its warning has come
    // through the server's output pipe.
    const std::string expiry = " s: expired as if it had disconnected, dropping ";
    std::string logged = server_.process.Stdout() + server_.process.Stderr();
    for (const auto logged_by = std::chrono::steady_clock::now() + 30s;
         !Contains(logged, expiry) && std::chrono::steady_clock::now() < logged_by;) {
        std::this_thread::sleep_for(100ms);
        logged = server_.process.Stdout() + server_.process.Stderr();
    }
    EXPECT_TRUE(Contains(logged, expiry)) << logged;

    auto next = StartClientRun(kAll, "next");
    ASSERT_EQ(Finish(*next), 0) << next->Stdout() << next->Stderr();
    ExpectSameOutput(OutputOf(Save("next")), expected);
    EXPECT_EQ(server_.Terminate(), 0);
}

TEST_F(SharedServerRunTest, MalformedFramesDuringARunLeaveItsOutputAlone) {
    namespace probe = quarro_test::ipc;
    const RunOutput& expected = Local(kAll);
    auto run = StartClientRun(kAll, "probed");
    ASSERT_TRUE(WaitUntilReadsArrive());

    // A frame one byte short of a header, refused with a reply.
    probe::ReqProbe req(probe::LoopbackAddress(server_.port));
    probe::Frame short_frame = probe::SimpleFrame(0, "get_configs");
    short_frame.pop_back();
    const auto refused = req.Request(short_frame, 60s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(IpcTools::Message(zmq::message_t(refused->data(), refused->size())).Command(), "bad_request");
    // Two parts in one request, answered "bad_request".
    probe::ZmtpClient multipart(server_.port);
    multipart.SendMessage({probe::SimpleFrame(0, "get_configs"), probe::SimpleFrame(0, "get_configs")});
    const auto answer = multipart.Receive(60s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(IpcTools::Message(zmq::message_t(answer->front().data(), answer->front().size())).Command(),
              "bad_request");
    // A frame above the size limit, and one that never arrives in full.
    probe::ZmtpClient oversized(server_.port);
    oversized.SendAnnouncement(IpcTools::kMaxMessageSize + 1, probe::Frame(10, 1));
    probe::ZmtpClient unfinished(server_.port);
    unfinished.SendAnnouncement(100000, probe::Frame(10, 1));
    EXPECT_TRUE(oversized.ClosedByPeer(60s));

    ASSERT_EQ(Finish(*run), 0) << run->Stdout() << run->Stderr();
    ExpectSameOutput(OutputOf(Save("probed")), expected);
    EXPECT_EQ(server_.Terminate(), 0);
}

TEST_F(SharedServerRunTest, AServerKilledMidRunFailsTheRun) {
    auto run = StartClientRun(kAll, "orphaned");
    ASSERT_TRUE(WaitUntilReadsArrive());
    server_.process.Signal(SIGKILL);
    // Four polls of two seconds, then the run ends with its failure.
    EXPECT_EQ(Finish(*run), -1);
    const std::string said = run->Stdout() + run->Stderr();
    EXPECT_TRUE(Contains(said, "Server timed out in ")) << said;
    EXPECT_FALSE(Contains(said, "Basecalling completed successfully.")) << said;
}

TEST(ClientModeRunTest, AServerThatRefusesEveryReadFailsTheRunWithinItsTimeOut) {
    // Lists the configuration and registers clients, then answers every
    // read "not_ready" and every request for calls "none available".
    const server_test::ServerTestData data;
    IpcTools::ConfigRecord record;
    record.name = "m";
    record.model_type = "flipflop";
    record.stride = 5;
    namespace probe = quarro_test::ipc;
    probe::ScriptedServer server({}, [&](const probe::Frame& request) {
        IpcTools::Message parsed = probe::Parse(request);
        const std::string word = parsed.Command();
        IpcTools::Message reply;
        if (word == "get_configs") {
            reply = IpcTools::MakeConfigsReply({record});
        } else if (word == "connect") {
            reply = IpcTools::Message(3, "connected");
        } else if (word == "pass_read_1d") {
            reply = IpcTools::Message(3, "not_ready");
        } else if (word == "get_called_read") {
            reply = IpcTools::Message(3, "none available");
        } else {
            reply = IpcTools::Message(3, "disconnected");
        }
        return probe::ScriptedServer::Reply(probe::BytesOf(reply));
    });
    const bfs::path save = data.Root() / "refused";
    ServerProcess run(QUARRO_BASECALLER_EXE,
                      {"-i", (bfs::path(QUARRO_TEST_DATA_DIR) / "simulated" / "multi").string(), "-s",
                       save.string(), "-c", data.Config("m"), "--data_path", data.DataPath().string(),
                       "--port", server.Address(), "--num_callers", "2", "--server_progress_timeout", "3"});
    const auto code = run.Wait(120s);
    run.JoinOutput();
    ASSERT_TRUE(code) << "the run did not end";
    EXPECT_EQ(*code, -1);
    const std::string said = run.Stdout() + run.Stderr();
    // The time it says is the time it waited: on a loaded machine, more
    // than the time-out.
    EXPECT_TRUE(Contains(said, "No progress on the basecall server at tcp://" + server.Address() + " for "))
        << said;
    EXPECT_TRUE(Contains(said, " s: it refused every read offered (\"not_ready\", ")) << said;
    EXPECT_FALSE(Contains(said, "Basecalling completed successfully.")) << said;
    // It waited between polls: a few hundred requests in the seconds it
    // waited, not the thousands a client asking again at once makes.
    EXPECT_LT(server.Requests().size(), 1000u);
}

}  // namespace

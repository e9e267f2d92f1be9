// The basecall client against the real server process (registration, a
// read passed in blocks and its call fetched back, disconnection) and
// against a scripted server for the replies a real one does not give.
#include "ipc/BasecallClient.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/basecall_server/ServerProcess.h"
#include "apps/basecall_server/ServerTestData.h"
#include "ipc/CalledRead1dMessageData.h"
#include "ipc/ClientBase.h"
#include "ipc/Message.h"
#include "ipc/ServicePayloads.h"
#include "ipc/support/MessageFrames.h"
#include "ipc/support/ScriptedServer.h"

namespace {

using BasecallService::BasecallClient;
using IpcTools::Message;
using quarro_test::ipc::BytesOf;
using quarro_test::ipc::Parse;
using quarro_test::ipc::ScriptedServer;
using namespace std::chrono_literals;

std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

std::unique_ptr<AsyncCaller::ReadHolder1D> Read(const std::string& id, std::uint64_t tag, std::size_t samples,
                                                std::int32_t priority = 0) {
    auto read = std::make_unique<AsyncCaller::ReadHolder1D>();
    read->info.read_id = id;
    read->info.read_tag = tag;
    read->info.priority = priority;
    read->info.template_length = samples;
    read->raw.resize(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        read->raw[i] = static_cast<std::int16_t>(500 + 80 * std::sin(i * 0.05) + 40 * ((i / 9) % 3));
    }
    return read;
}

// Polls the client until `count` reads of the priority are completed (or an
// error is raised, which propagates).
AsyncCaller::ReadList WaitForCompleted(BasecallClient& client, std::size_t count, std::int32_t priority = 0) {
    AsyncCaller::ReadList out;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        client.GetCompletedReads(out, priority);
        std::this_thread::sleep_for(5ms);
    }
    return out;
}

struct RealServer {
    RealServer() : process(data.ServerArgs()) {
        const auto announced = process.WaitForPort();
        if (!announced) {
            ADD_FAILURE() << "no port announced\n" << process.Stdout() << process.Stderr();
            return;
        }
        port = *announced;
    }
    int Terminate() {
        IpcTools::ClientBase admin(port, 10000);
        Message request(0, "terminate");
        Message reply;
        EXPECT_TRUE(admin.Request(request, reply));
        const auto code = process.Wait(60s);
        return code ? *code : -2000;
    }
    server_test::ServerTestData data;
    server_test::ServerProcess process;
    std::string port;
};

TEST(BasecallClientTest, PassesReadsInBlocksToTheRealServerAndFetchesTheirCalls) {
    RealServer server;
    ASSERT_FALSE(server.port.empty());
    {
        // Blocks of 50 events: the 4,000-sample read goes in several.
        BasecallClient client(server.port, 2000, 50, 20, false, false, "m", "", false);
        ASSERT_TRUE(client.IsConnected());
        ASSERT_GT(client.model_stride, 0u);
        EXPECT_EQ(client.min_events, 20u);
        const std::uint64_t stride = client.model_stride;

        auto wave = Read("wave", 1, 4000);
        auto high = Read("high", 2, 3000, 1);
        auto sent = Read("edge", 3, 20 * stride);
        auto shortRead = Read("short", 4, 20 * stride - 1);
        ASSERT_TRUE(client.IsRunning(4000, 0));
        for (auto* read : {wave.get(), high.get(), sent.get(), shortRead.get()}) {
            ASSERT_TRUE(client.AddRead(*read));
            EXPECT_TRUE(read->raw.empty());  // taken, not copied
        }
        // Another read under a tag in flight, or one no message can carry,
        // is refused before anything is sent.
        auto twin = Read("twin", 1, 4000);
        auto huge = Read("huge", BasecallClient::kTagLimit, 4000);
        EXPECT_EQ(ErrorOf([&] { client.AddRead(*twin); }), "Read tag 1 is already in flight on the server.");
        EXPECT_EQ(ErrorOf([&] { client.AddRead(*huge); }),
                  "Read tag 281474976710656 is too large to be sent to the basecall server.");

        AsyncCaller::ReadList normal = WaitForCompleted(client, 3);
        AsyncCaller::ReadList urgent = WaitForCompleted(client, 1, 1);
        ASSERT_EQ(normal.size(), 3u);
        ASSERT_EQ(urgent.size(), 1u);
        EXPECT_EQ(urgent.front()->GetReadTag(), 2u);
        // The short read comes back at once, uncalled.
        EXPECT_EQ(normal.front()->GetReadTag(), 4u);
        EXPECT_TRUE(normal.front()->sequence.empty());
        normal.pop_front();
        for (const auto& holder : normal) {
            auto& read = dynamic_cast<AsyncCaller::ReadHolder1D&>(*holder);
            SCOPED_TRACE(read.info.read_id);
            EXPECT_FALSE(read.sequence.empty());
            EXPECT_EQ(read.qstring.size(), read.sequence.size());
            ASSERT_FALSE(read.moves.empty());
            EXPECT_EQ(read.state_probs.size(), 8 * read.moves.size());
            std::uint64_t bases = 0;
            for (const auto move : read.moves) {
                bases += static_cast<std::uint64_t>(move);
            }
            EXPECT_EQ(bases, read.sequence.size());
            EXPECT_EQ(read.model_stride, stride);
            EXPECT_EQ(read.info.template_start + read.info.template_length,
                      read.info.read_id == "wave" ? 4000u : 20 * stride);
        }
        EXPECT_FALSE(client.IsBusy());
        client.Finish();
        EXPECT_FALSE(client.IsRunning(4000, 0));
        auto late = Read("late", 9, 4000);
        EXPECT_FALSE(client.AddRead(*late));
        EXPECT_EQ(late->raw.size(), 4000u);
    }
    // The client disconnected as it went; the server ends cleanly.
    EXPECT_EQ(server.Terminate(), 0);
    EXPECT_EQ(server.process.Stdout().find("Could not disconnect"), std::string::npos);
}

TEST(BasecallClientTest, RegistrationFailuresHaveClearTexts) {
    RealServer server;
    ASSERT_FALSE(server.port.empty());
    EXPECT_EQ(ErrorOf([&] { BasecallClient c(server.port, 2000, 50, 20, false, false, "nope", "", false); }),
              "Cannot get required config 'nope' from the server, config file does not exist!");
    EXPECT_EQ(
        ErrorOf([&] { BasecallClient c(server.port, 2000, 50, 20, false, false, "m", "NOKIT", false); }),
        "Could not register on server (connection refused due to unsupported barcoding kit \"NOKIT\").");
    EXPECT_EQ(ErrorOf([&] { BasecallClient c(server.port, 2000, 0, 20, false, false, "m", "", false); }),
              "A maximum block size of 0 events cannot carry a read to the basecall server.");
    EXPECT_NE(ErrorOf([&] {
                  BasecallClient c(server.port, 2000, 30'000'000, 20, false, false, "m", "", false);
              }).find("makes blocks larger than one message can carry"),
              std::string::npos);
    EXPECT_EQ(server.Terminate(), 0);
}

// A scripted server that lists "m" with the given stride and registers
// every "connect" as client 3.
std::vector<ScriptedServer::Step> Registered(std::uint16_t stride) {
    IpcTools::ConfigRecord record;
    record.name = "m";
    record.model_type = "flipflop";
    record.stride = stride;
    Message configs = IpcTools::MakeConfigsReply({record});
    Message connected(3, "connected");
    return {ScriptedServer::Reply(BytesOf(configs)), ScriptedServer::Reply(BytesOf(connected))};
}

TEST(BasecallClientTest, ScriptedServerFaultsFailTheClientClearly) {
    {
        // A configuration that does not take raw signal is refused. A patient
        // time-out: a slow first reply (sanitizers, a loaded machine) must not
        // turn into a time-out.
        ScriptedServer server(Registered(0));
        EXPECT_NE(ErrorOf([&] {
                      BasecallClient c(server.Address(), 2000, 50, 20, false, false, "m", "", false);
                  }).find("has a model stride of 0"),
                  std::string::npos);
    }
    {
        // "connect" unanswered: a time-out, with the worker already stopped.
        auto script = Registered(5);
        script.back() = ScriptedServer::Hold();
        ScriptedServer server(script);
        EXPECT_EQ(
            ErrorOf([&] { BasecallClient c(server.Address(), 500, 50, 20, false, false, "m", "", false); }),
            "Server timed out in constructor.");
        server.Release();
    }
    {
        // "none_pending" while a read is in flight is a lost read: an error,
        // never a quiet end.
        ScriptedServer server(Registered(5), [](const quarro_test::ipc::Frame& request) {
            Message parsed = Parse(request);
            Message reply(3, parsed.Command() == "pass_read_1d" ? "read_accepted" : "none_pending");
            return ScriptedServer::Reply(BytesOf(reply));
        });
        BasecallClient client(server.Address(), 2000, 50, 20, false, false, "m", "", false);
        auto read = Read("lost", 7, 1000);
        ASSERT_TRUE(client.AddRead(*read));
        const std::string error = ErrorOf([&] { WaitForCompleted(client, 1); });
        EXPECT_EQ(error,
                  "Exception thrown in Caller worker thread: The basecall server lost 1 read(s) sent by "
                  "this client.");
    }
}

TEST(BasecallClientTest, ConfigListedOnlyAfterLoadingIsLoadedThenRegistered) {
    IpcTools::ConfigRecord record;
    record.name = "m";
    record.model_type = "flipflop";
    record.stride = 5;
    Message none = IpcTools::MakeConfigsReply({});
    Message noneAgain = IpcTools::MakeConfigsReply({});
    Message accepted = IpcTools::MakeLoadConfigReply(0);
    Message listed = IpcTools::MakeConfigsReply({record});
    Message refused(0, "connection_refused_config");
    ScriptedServer server({ScriptedServer::Reply(BytesOf(none)), ScriptedServer::Reply(BytesOf(noneAgain)),
                           ScriptedServer::Reply(BytesOf(accepted)), ScriptedServer::Reply(BytesOf(listed)),
                           ScriptedServer::Reply(BytesOf(refused))});
    EXPECT_EQ(
        ErrorOf([&] { BasecallClient c(server.Address(), 2000, 50, 20, false, false, "m", "K1 K2", true); }),
        "Could not register on server (connection refused due to unsupported basecall config \"m\").");
    const auto requests = server.Requests();
    std::vector<std::string> words;
    for (const auto& frame : requests) {
        words.push_back(Parse(frame).Command());
    }
    EXPECT_EQ(words, (std::vector<std::string>{"get_configs", "get_configs", "load_config", "get_configs",
                                               "connect"}));
    ASSERT_EQ(requests.size(), 5u);
    const Message connect = Parse(requests.back());
    EXPECT_EQ(IpcTools::ReadPayloadText(connect), "m:K1 K2:true");
}

// A called block of the read tagged 7 with two blocks in all.
Message CalledBlock(std::uint64_t tag, std::uint16_t index, std::uint32_t events,
                    std::uint32_t total_events) {
    Message block(3, index, 2, "called_1d_read", "r", tag, 0, events, total_events, 0, 2, 4, true, true,
                  false, false, "", "", {});
    const IpcTools::CalledRead1dMessageData view(block);
    view.WriteSequence("AC");
    view.WriteQualities("##");
    return block;
}

TEST(BasecallClientTest, FurtherBlocksThatDoNotFitBlockZeroAreErrors) {
    struct Case {
        const char* name;
        std::uint64_t tag;
        std::uint32_t events;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"foreign tag", 8, 3, "block 1 does not continue read tag 7"},
        {"more events than the read", 7, 5, "block 1 carries more events or bases than the read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(Registered(5), [&](const quarro_test::ipc::Frame& request) {
            Message parsed = Parse(request);
            const std::string word = parsed.Command();
            Message reply;
            if (word == "pass_read_1d") {
                reply = Message(3, "read_accepted");
            } else if (word == "get_called_read") {
                reply = CalledBlock(7, 0, 3, 6);
            } else {
                reply = CalledBlock(c.tag, 1, c.events, 6);
            }
            return ScriptedServer::Reply(BytesOf(reply));
        });
        BasecallClient client(server.Address(), 2000, 50, 20, false, false, "m", "", false);
        auto read = Read("r", 7, 1000);
        ASSERT_TRUE(client.AddRead(*read));
        const std::string error = ErrorOf([&] { WaitForCompleted(client, 1); });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace

#ifdef QUARRO_BASECALLER_EXE
namespace {

namespace bfs = boost::filesystem;

// Every fastq record (four lines) and every summary row of a save path,
// each sorted, so that runs that finished reads in another order compare.
struct RunOutput {
    std::vector<std::string> records;
    std::vector<std::string> rows;
};

std::vector<std::string> Lines(const bfs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(basecaller_test::ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

RunOutput OutputOf(const bfs::path& save) {
    RunOutput out;
    for (bfs::recursive_directory_iterator it(save), end; it != end; ++it) {
        if (it->path().extension() == ".fastq") {
            const auto lines = Lines(it->path());
            for (std::size_t i = 0; i + 3 < lines.size(); i += 4) {
                out.records.push_back(lines[i] + "\n" + lines[i + 1] + "\n" + lines[i + 2] + "\n" +
                                      lines[i + 3]);
            }
        }
    }
    out.rows = Lines(save / "sequencing_summary.txt");
    std::sort(out.records.begin(), out.records.end());
    if (!out.rows.empty()) {
        std::sort(out.rows.begin() + 1, out.rows.end());
    }
    return out;
}

// Names the first line that differs rather than printing every line. With
// `loose_column`, that tab-separated column may differ in its last digits:
// the mean quality is summed in floats from the network's output, which
// depends by a rounding step on how the runner batched the chunks.
void ExpectSameLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected,
                     int loose_column = -1) {
    EXPECT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        if (actual[i] == expected[i]) {
            continue;
        }
        auto a = basecaller_test::SplitTabs(actual[i]);
        auto e = basecaller_test::SplitTabs(expected[i]);
        bool close =
            loose_column >= 0 && a.size() == e.size() && static_cast<std::size_t>(loose_column) < a.size();
        if (close) {
            close = std::abs(std::stod(a[loose_column]) - std::stod(e[loose_column])) < 1e-4;
            a[loose_column] = e[loose_column];
            close = close && a == e;
        }
        if (!close) {
            ADD_FAILURE() << "line " << i << " differs:\n" << actual[i] << "\n" << expected[i];
            return;
        }
    }
}

int RunBasecaller(const std::vector<std::string>& args, const bfs::path& log) {
    std::string command = QUARRO_BASECALLER_EXE;
    for (const auto& arg : args) {
        command += " '" + arg + "'";
    }
    command += " > '" + log.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BasecallClientTest, ClientModeRunWritesTheSameOutputAsALocalRun) {
    RealServer server;
    ASSERT_FALSE(server.port.empty());
    const bfs::path root = server.data.Root();
    const std::string reads = std::string(QUARRO_SOURCE_DIR) + "/examples/reads";
    const std::vector<std::string> common{
        "-i", reads, "-c", server.data.Config("m"), "--data_path", server.data.DataPath().string()};
    auto local = common;
    // The server calls with one runner thread; so does the local run.
    local.insert(local.end(), {"-s", (root / "local").string(), "--cpu_threads_per_caller", "1"});
    auto remote = common;
    remote.insert(remote.end(),
                  {"-s", (root / "remote").string(), "--port", server.port, "--num_callers", "2"});

    ASSERT_EQ(RunBasecaller(local, root / "local.log"), 0) << basecaller_test::ReadFile(root / "local.log");
    ASSERT_EQ(RunBasecaller(remote, root / "remote.log"), 0)
        << basecaller_test::ReadFile(root / "remote.log");
    const std::string record = basecaller_test::ReadFile(root / "remote.log");
    EXPECT_NE(record.find("service address:    tcp://localhost:" + server.port + "\n"), std::string::npos);
    EXPECT_EQ(record.find("model file:"), std::string::npos);
    EXPECT_EQ(record.find("chunks per runner:"), std::string::npos);
    EXPECT_NE(record.find("Basecalling completed successfully."), std::string::npos);

    const RunOutput expected = OutputOf(root / "local");
    const RunOutput actual = OutputOf(root / "remote");
    ASSERT_FALSE(expected.records.empty());
    ExpectSameLines(actual.records, expected.records);
    const auto header = basecaller_test::SplitTabs(expected.rows.front());
    const auto qscore = std::find(header.begin(), header.end(), "mean_qscore_template");
    ASSERT_NE(qscore, header.end());
    ExpectSameLines(actual.rows, expected.rows, static_cast<int>(qscore - header.begin()));
    EXPECT_EQ(server.Terminate(), 0);
}

}  // namespace
#endif

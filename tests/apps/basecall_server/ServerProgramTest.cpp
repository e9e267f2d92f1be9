// The real quarro_basecall_server as a user meets it: help and option
// errors, the port it announces, the requests of the service protocol
// over that port (frame probe included), and its two ways to end.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "apps/basecall_server/ServerProcess.h"
#include "apps/basecall_server/ServerTestData.h"
#include "ipc/CalledRead1dMessageData.h"
#include "ipc/ClientBase.h"
#include "ipc/Message.h"
#include "ipc/RawRead1dMessageData.h"
#include "ipc/ServicePayloads.h"
#include "ipc/support/FrameBytes.h"
#include "ipc/support/FrameProbe.h"

namespace {

using IpcTools::Message;
using server_test::RunServer;
using server_test::ServerProcess;
using server_test::ServerTestData;
using namespace std::chrono_literals;
namespace fs = boost::filesystem;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A started server and a request client on its port.
class Started {
public:
    // When no port is announced, a failure is recorded and the constructor returns early with port
    // empty and client null. Tests therefore assert that port is not empty before their first Ask,
    // which would otherwise go through a null client.
    explicit Started(const ServerTestData& data, const std::vector<std::string>& extra = {})
        : process(data.ServerArgs(extra)) {
        const auto announced = process.WaitForPort();
        if (!announced) {
            ADD_FAILURE() << "no port announced\n" << process.Stdout() << process.Stderr();
            return;
        }
        port = *announced;
        client = std::make_unique<IpcTools::ClientBase>(port, 10000);
    }
    // An unanswered request only records a failure: the default-constructed reply is returned and
    // the test goes on with it. Checks on the reply's command then fail as well, so one lost
    // answer can show up as several failures.
    Message Ask(Message request) {
        Message reply;
        EXPECT_TRUE(client->Request(request, reply)) << request.Command() << " unanswered";
        return reply;
    }
    std::uint8_t Load(const std::string& name) {
        return IpcTools::ReadLoadConfigResult(Ask(IpcTools::MakeLoadConfigRequest(name)));
    }
    // The reply is checked before the wait because the server answers first and shuts down
    // afterwards. -2000 stands for a process that has not ended within 60 seconds; it lies outside
    // the 8-bit exit codes, so a timeout cannot be mistaken for an exit with 0 or -1.
    int Terminate() {
        EXPECT_EQ(Ask(Message(0, "terminate")).Command(), "shutting_down");
        const auto code = process.Wait(60s);
        return code ? *code : -2000;
    }

    // The declaration order matters. The process starts first, since the constructor body waits
    // for its output, and it is destroyed last, so the client is gone before a child that is still
    // running gets killed.
    ServerProcess process;
    std::string port;
    std::unique_ptr<IpcTools::ClientBase> client;
};

// Every run here ends by itself, so RunServer collects the exit code and both streams and no
// client is needed. Help exits with 0 and each refusal with -1, with its reason on standard error.
TEST(ServerProgramTest, HelpAndOptionErrors) {
    const ServerTestData data;
    const auto help = RunServer({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(Contains(help.out, ": Quarro Basecall Service Software, "));
    EXPECT_TRUE(
        Contains(help.out, "  quarro_basecall_server -c <config file> --port <server listen port>\n"));
    EXPECT_TRUE(Contains(help.out, "--ipc_threads"));
    // The bounds that hold whatever the clients do.
    EXPECT_TRUE(Contains(help.out, "the server holds at most max_input_mb of raw signal")) << help.out;
    for (const char* option : {"--client_timeout", "--partial_read_timeout", "--max_input_mb",
                               "--max_output_mb", "--max_request_mb"}) {
        EXPECT_TRUE(Contains(help.out, option)) << option;
    }

    const auto none = RunServer({});
    EXPECT_EQ(none.exit_code, -1);
    EXPECT_TRUE(Contains(none.err, "log_path")) << none.err;
    EXPECT_TRUE(Contains(none.err, "port")) << none.err;
    EXPECT_TRUE(Contains(none.out, "Usage:"));

    // A configuration that names no model file.
    std::string noModel = basecaller_test::ReadFile(data.Config("m"));
    // The newline belongs to the pattern so that the whole line goes. The position is asserted
    // first because erase throws when it is given npos.
    const std::string modelLine = "model_file = dna_qro001_fast.json\n";
    ASSERT_NE(noModel.find(modelLine), std::string::npos);
    noModel.erase(noModel.find(modelLine), modelLine.size());
    basecaller_test::WriteFile(data.Config("no_model"), noModel);
    // Each row adds one bad option to an otherwise valid command line, so the reason it expects is
    // the only one there is. The config member defaults to "m"; just the last row replaces it,
    // with the file written above.
    const struct {
        std::vector<std::string> options;
        std::string reason;
        std::string config = "m";
    } refusals[] = {
        {{"--ipc_threads", "0"}, "Invalid number of interprocess threads: 0. Must be greater than zero."},
        {{"--max_block_size", "0"}, "Invalid max_block_size: 0. Must be greater than zero."},
        {{"--max_queued_reads", "0"}, "Invalid number of MaxQueuedReads: 0. Must be greater than zero."},
        {{"--device", "cuda:0"}, "This build does not support GPU basecalling mode."},
        {{"--overlap", "3"}, "Invalid overlap 3"},
        {{}, "No model file provided. Cannot continue.", "no_model"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.reason);
        // The path of "m" is looked up in the finished argument list and overwritten in place.
        // This relies on ServerArgs putting Config("m") there, since the result of find is
        // dereferenced unchecked. For the rows that keep "m" the path is replaced by itself.
        std::vector<std::string> args = data.ServerArgs(refusal.options);
        *std::find(args.begin(), args.end(), data.Config("m")) = data.Config(refusal.config);
        const auto run = RunServer(args);
        EXPECT_EQ(run.exit_code, -1);
        EXPECT_TRUE(Contains(run.err, refusal.reason)) << run.err;
        EXPECT_FALSE(Contains(run.out, "Starting server on port"));
    }
    // The arguments are spelled out here because ServerArgs would name the existing data path.
    const auto missing = RunServer({"--port", "auto", "--log_path", data.LogPath().string(), "--data_path",
                                    (data.Root() / "nowhere").string()});
    EXPECT_EQ(missing.exit_code, -1);
    EXPECT_TRUE(Contains(missing.err, "Selected data path ")) << missing.err;
    EXPECT_TRUE(Contains(missing.err, " does not exist!  Exiting.")) << missing.err;
}

TEST(ServerProgramTest, ServesClientsAndConfigurationsThenTerminates) {
    const ServerTestData data;
    Started server(data);
    ASSERT_FALSE(server.port.empty());
    EXPECT_EQ(server.port.find_first_not_of("0123456789"), std::string::npos);
    // The newline after the port keeps a shortened number from matching: "500" would be found in a
    // line announcing 5000, but "500\n" would not.
    EXPECT_TRUE(Contains(server.process.Stdout(), "Starting server on port: " + server.port + "\n"));

    const auto configs = IpcTools::ReadConfigList(server.Ask(Message(0, "get_configs")));
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].name, "m");
    EXPECT_EQ(configs[0].model_type, "flipflop");
    EXPECT_EQ(configs[0].stride, 5);

    // Ids count up from 0 over accepted connections. The refused kit below uses none up, so the
    // three accepted clients get 0, 1 and 2.
    EXPECT_EQ(server.Ask(IpcTools::MakeConnectRequest("m")).ClientId(), 0);
    const Message second = server.Ask(IpcTools::MakeConnectRequest("m"));
    EXPECT_EQ(second.Command(), "connected");
    EXPECT_EQ(second.ClientId(), 1);
    EXPECT_EQ(server.Ask(IpcTools::MakeConnectRequest("m:BADKIT:false")).Command(),
              "connection_refused_barcode_kit");
    // The kits of the bundled barcoding data are served.
    const Message barcoded = server.Ask(IpcTools::MakeConnectRequest("m:SYN-BC12 SYN-RB12:true"));
    EXPECT_EQ(barcoded.Command(), "connected");
    EXPECT_EQ(barcoded.ClientId(), 2);
    EXPECT_EQ(server.Ask(Message(0, "connect")).Command(), "bad_request");
    EXPECT_EQ(server.Ask(Message(1, "disconnect")).Command(), "disconnected");
    EXPECT_EQ(server.Ask(Message(1, "disconnect")).Command(), "client_not_recognised");

    // Nothing outside the data path is read: a configuration there would be
    // refused as a file that does not exist.
    basecaller_test::WriteFile(data.Root() / "m.cfg", basecaller_test::ReadFile(data.DataPath() / "m.cfg"));
    // The data path is the folder "data" under Root(), so "../m" and the absolute name both lead
    // to the copy just written. They are refused although that file exists and is valid; "absent"
    // is the name with no file behind it.
    for (const std::string& name : std::vector<std::string>{"absent", "../m", (data.Root() / "m").string()}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(server.Load(name), 1);
    }
    // Result 0 means that the load has been accepted, not that it is finished. The new
    // configuration appears in the list later, which is why the list is polled.
    EXPECT_EQ(server.Load("m2"), 0);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::vector<IpcTools::ConfigRecord> loaded;
    // The list is assigned inside the condition, so the last one received is what the checks below
    // see, whether the loop ended by size or by the deadline.
    while ((loaded = IpcTools::ReadConfigList(server.Ask(Message(0, "get_configs")))).size() < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1].name, "m2");

    // Client 1 has disconnected, so the table holds 0 and 2.
    const auto statistics = IpcTools::ReadStatistics(server.Ask(Message(0, "get_statistics")));
    ASSERT_EQ(statistics.clients.size(), 2u);
    EXPECT_EQ(statistics.clients[0].client_id, 0u);
    EXPECT_EQ(statistics.clients[1].client_id, 2u);

    EXPECT_EQ(server.Terminate(), 0);
    // The process can end while its last output is still being collected. Without this join the
    // searches in both streams could miss the closing lines.
    server.process.JoinOutput();
    EXPECT_TRUE(Contains(server.process.Stdout(), "The basecall server has shut down successfully."))
        << server.process.Stdout();
    EXPECT_TRUE(Contains(server.process.Stderr(), "Terminate requested by client 0"));
    // Log file names carry more than the fixed prefix, so every file that starts with it is read
    // and joined. Comparing rfind at position 0 with 0 is a plain test for the beginning of the
    // name.
    std::string log;
    for (const auto& entry : fs::directory_iterator(data.LogPath())) {
        if (entry.path().filename().string().rfind("quarro_basecall_server_log-", 0) == 0) {
            log += basecaller_test::ReadFile(entry.path());
        }
    }
    EXPECT_TRUE(Contains(log, "Listening on port " + server.port + ".\n")) << log;
    EXPECT_TRUE(Contains(log, "New client connected with id 1.")) << log;
    EXPECT_TRUE(Contains(log, "Couldn't find barcode kitBADKIT")) << log;
    EXPECT_TRUE(Contains(log, "OVK Quarro basecall server added new configuration:")) << log;
}

TEST(ServerProgramTest, FrameProbeAgainstTheRealServer) {
    const ServerTestData data;
    // With a single request thread, a bad frame that blocked or ended it would leave the following
    // requests unanswered, so each later success also shows that this thread is still working.
    Started server(data, {"--ipc_threads", "1"});
    ASSERT_FALSE(server.port.empty());
    quarro_test::ipc::ReqProbe probe(quarro_test::ipc::LoopbackAddress(server.port));

    // A simple frame is 84 bytes long; dropping its last byte leaves 83, one too few to be parsed.
    // The reply is a full header of 84 bytes, then the error text and a closing zero byte.
    quarro_test::ipc::Frame short_frame = quarro_test::ipc::SimpleFrame(0, "get_configs");
    short_frame.pop_back();
    ASSERT_EQ(short_frame.size(), 83u);
    const auto refused = probe.Request(short_frame);
    ASSERT_TRUE(refused);
    const std::string text = "Cannot construct Message from invalid zmq message object.";
    ASSERT_EQ(refused->size(), 84u + text.size() + 1);
    EXPECT_EQ(std::string(refused->begin() + 84, refused->end() - 1), text);
    EXPECT_EQ(refused->back(), 0);
    // The same probe asks again with a complete frame: a refused frame leaves its connection
    // usable.
    const auto next = probe.Request(quarro_test::ipc::SimpleFrame(0, "get_configs"));
    ASSERT_TRUE(next);
    EXPECT_EQ(Message(zmq::message_t(next->data(), next->size())).Command(), "configs");

    // Multipart, oversized and unfinished frames on raw connections, while
    // the one request worker goes on serving the others.
    quarro_test::ipc::ZmtpClient multipart(server.port);
    // Both parts are valid requests on their own. It is their number that makes the message a bad
    // request.
    multipart.SendMessage(
        {quarro_test::ipc::SimpleFrame(0, "get_configs"), quarro_test::ipc::SimpleFrame(0, "get_configs")});
    const auto answer = multipart.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Message(zmq::message_t(answer->front().data(), answer->front().size())).Command(),
              "bad_request");
    quarro_test::ipc::ZmtpClient oversized(server.port);
    oversized.SendAnnouncement(IpcTools::kMaxMessageSize + 1, quarro_test::ipc::Frame(10, 1));
    quarro_test::ipc::ZmtpClient unfinished(server.port);
    unfinished.SendAnnouncement(100000, quarro_test::ipc::Frame(10, 1));
    // The unfinished connection is still open at this point and stays so until the test ends, so
    // this answer shows that a half-sent frame does not hold up other clients. The shutdown at the
    // end does not wait for it either.
    EXPECT_EQ(server.Ask(IpcTools::MakeConnectRequest("m")).Command(), "connected");
    EXPECT_TRUE(oversized.ClosedByPeer());
    EXPECT_EQ(server.Ask(Message(0, "get_statistics")).Command(), "statistics");

    EXPECT_EQ(server.Terminate(), 0);
}

TEST(ServerProgramTest, SigintOrSigtermTerminatesAndASecondServerOnThePortIsRefused) {
    for (const auto& [signal, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
        SCOPED_TRACE(name);
        // Each signal gets its own data and server. The data is declared first so that it outlives
        // the server, whose log and data folders lie inside it.
        const ServerTestData data;
        Started server(data);
        ASSERT_FALSE(server.port.empty());

        // The second server has folders of its own, which leaves the port as the one thing both
        // want.
        const ServerTestData other;
        const auto second = RunServer({"--port", server.port, "--log_path", other.LogPath().string(),
                                       "--data_path", other.DataPath().string(), "-c", other.Config("m")});
        EXPECT_EQ(second.exit_code, -1);
        EXPECT_TRUE(Contains(second.err, "An error occurred initialising the basecaller. Aborting."))
            << second.err;
        // The refusal names the port it could not take.
        EXPECT_TRUE(Contains(second.err, "Could not listen on tcp://127.0.0.1:" + server.port + " (--port " +
                                             server.port + "): Address already in use"))
            << second.err;

        server.process.Signal(signal);
        const auto code = server.process.Wait(60s);
        ASSERT_TRUE(code);
        // A signal ends the program with -1, where the terminate request ends it with 0.
        EXPECT_EQ(*code, -1);
        server.process.JoinOutput();
        EXPECT_TRUE(Contains(server.process.Stdout() + server.process.Stderr(),
                             std::string(name) + " received. Terminating server."))
            << server.process.Stdout();
        EXPECT_TRUE(Contains(server.process.Stderr(), "The basecall server has been terminated."))
            << server.process.Stderr();
    }
}

TEST(ServerProgramTest, DoesNotStartWithoutArrangementFiles) {
    const ServerTestData data;
    // Only the copy in the temporary folder is removed; the bundled barcoding files stay as they
    // are.
    fs::remove_all(data.DataPath() / "barcoding");
    const auto run = RunServer(data.ServerArgs());
    EXPECT_EQ(run.exit_code, -1);
    EXPECT_TRUE(Contains(run.err, "No arrangements files specified!")) << run.err;
    EXPECT_TRUE(Contains(run.err, "An error occurred initialising the basecaller. Aborting."));
    EXPECT_FALSE(Contains(run.out, "Starting server on port"));
}

}  // namespace

namespace {

// A one-block read of generated signal: a slow wave with steps, so the
// model has something to call.
Message GeneratedRead(std::int32_t client, const std::string& id, std::uint64_t tag, std::uint32_t samples) {
    // The sample count is given twice, for this block and for the whole read, which is what makes
    // a single block complete. The last two arguments, offset 0 and scale 1, leave the signal
    // values unchanged.
    Message block(client, 0, 1, "pass_read_1d", id, tag, 0, samples, samples, 0, 1.0f);
    std::vector<std::int16_t> signal(samples);
    for (std::uint32_t i = 0; i < samples; ++i) {
        // The values stay between 420 and 660, well inside 16 bits. The step term uses integer
        // division and changes every 9 samples: at i = 9 it adds 40 and the wave about 34.8, so
        // the sample is 574.
        signal[i] = static_cast<std::int16_t>(500 + 80 * std::sin(i * 0.05) + 40 * ((i / 9) % 3));
    }
    std::memcpy(IpcTools::RawRead1dMessageData(block).SampleBytes().data(), signal.data(),
                signal.size() * sizeof(std::int16_t));
    return block;
}

// Asks "get_called_read" until the call is there.
Message WaitForCall(Started& server, std::int32_t client) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
        Message reply = server.Ask(IpcTools::MakeCallRequest(client, {true, true}));
        // Any reply other than "none available" is returned, errors included, so callers must
        // check the command. After 120 seconds "none available" itself is returned, and the
        // caller's check fails instead of the test hanging.
        if (reply.Command() != "none available" || std::chrono::steady_clock::now() > deadline) {
            return reply;
        }
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace

TEST(ServerProgramTest, PassesAReadThroughTheServerAndReturnsItsCallInBlocks) {
    const ServerTestData data;
    Started server(data, {"--max_block_size", "4"});
    ASSERT_FALSE(server.port.empty());
    const std::int32_t id = server.Ask(IpcTools::MakeConnectRequest("m")).ClientId();
    ASSERT_EQ(server.Ask(GeneratedRead(id, "wave", 11, 4000)).Command(), "read_accepted");

    const Message first = WaitForCall(server, id);
    ASSERT_EQ(first.Command(), "called_1d_read");
    EXPECT_EQ(first.ClientId(), id);
    const IpcTools::CalledRead1dMessageData head(first);
    EXPECT_EQ(head.ReadId(), "wave");
    EXPECT_EQ(head.ReadTag(), 11u);
    const std::uint32_t events = head.TotalEvents();
    const std::uint32_t bases = head.TotalBases();
    // More than four events at four per block mean at least two blocks, so the loop below really
    // runs.
    ASSERT_GT(events, 4u);
    // This rounds up: 10 events would give (10 + 3) / 4 = 3 blocks.
    EXPECT_EQ(head.BlockCount(), (events + 3) / 4);
    std::uint64_t eventSum = head.NumEvents();
    std::uint64_t baseSum = head.NumBases();
    std::uint64_t moveBytes = head.Moves().size();
    // Block 0 came with the answer to the call request. Block requests name only the tag, and the
    // server hands out the remaining blocks in order.
    for (std::uint32_t i = 1; i < head.BlockCount(); ++i) {
        const Message block = server.Ask(IpcTools::MakeBlockRequest(id, 11));
        ASSERT_EQ(block.Command(), "called_1d_read");
        const IpcTools::CalledRead1dMessageData view(block);
        EXPECT_EQ(view.BlockIndex(), i);
        EXPECT_LE(view.NumEvents(), 4u);
        EXPECT_EQ(view.Trace().size(), 8u * view.NumEvents());
        eventSum += view.NumEvents();
        baseSum += view.NumBases();
        moveBytes += view.Moves().size();
    }
    EXPECT_EQ(eventSum, events);
    EXPECT_EQ(baseSum, bases);
    // There is one move byte for each event, so the bytes of all blocks add up to the event count.
    EXPECT_EQ(moveBytes, events);
    EXPECT_EQ(server.Ask(IpcTools::MakeCallRequest(id, {true, true})).Command(), "none_pending");

    // Too short to call: it comes back uncalled, as one block without events.
    ASSERT_EQ(server.Ask(GeneratedRead(id, "tiny", 12, 3)).Command(), "read_accepted");
    const Message tiny = WaitForCall(server, id);
    ASSERT_EQ(tiny.Command(), "called_1d_read") << server.process.Stderr() << server.process.Stdout();
    const IpcTools::CalledRead1dMessageData tinyView(tiny);
    EXPECT_EQ(tinyView.BlockCount(), 1u);
    EXPECT_EQ(tinyView.TotalEvents(), 0u);
    EXPECT_EQ(server.Ask(IpcTools::MakeCallRequest(id, {true, true})).Command(), "none_pending");
    const auto statistics = IpcTools::ReadStatistics(server.Ask(Message(0, "get_statistics")));
    EXPECT_EQ(statistics.reads_received, 2u);
    // The read in blocks and the one sent back in one.
    EXPECT_EQ(statistics.reads_returned, 2u);
    EXPECT_EQ(server.Terminate(), 0);
}

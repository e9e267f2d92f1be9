// The real server beside clients that vanish, stall or never fetch, as a
// shared service meets them. Each misbehaving client runs beside one honest
// client (the real basecall client), which must keep getting its reads
// called; the server's resident memory stays under the bound its options
// state; and once the time-outs have passed, its statistics show that
// what the misbehaving client left was dropped.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "apps/basecall_server/ClientRunSupport.h"
#include "apps/basecall_server/ServerBase.h"
#include "ipc/BasecallClient.h"
#include "ipc/ClientBase.h"
#include "ipc/Message.h"
#include "ipc/RawRead1dMessageData.h"
#include "ipc/ServicePayloads.h"
#include "ipc/support/FrameBytes.h"
#include "ipc/support/FrameProbe.h"
#include "ipc/support/MessageFrames.h"

namespace {

using IpcTools::Message;
using server_test::RealServer;
using namespace std::chrono_literals;

constexpr std::uint64_t kMb = 1'000'000;
// Time-outs of the servers under test, in seconds.
// The clients' is long enough that the honest client, polling all the
// while, is never silent for so long: under the sanitizers, on a machine
// loaded by the whole suite, a server has gone more than 8 s without
// serving one of its requests.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kClientTimeout = 20;
#else
constexpr int kClientTimeout = 8;
#endif
constexpr int kPartialTimeout = 2;
// What the server may hold beyond its bounds: the program, the model, the
// callers' buffers and the allocator's slack.
constexpr std::uint64_t kSlack = 150 * kMb;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' shadow memory, red zones and quarantine come on top.
constexpr std::uint64_t kMemoryFactor = 4;
#else
constexpr std::uint64_t kMemoryFactor = 1;
#endif

std::vector<std::int16_t> Signal(std::size_t samples, std::uint64_t seed) {
    std::vector<std::int16_t> signal(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        signal[i] = static_cast<std::int16_t>(480 + 70 * std::sin((i + 31 * seed) * 0.06) +
                                              35 * static_cast<double>(((i + seed) / 8) % 4));
    }
    return signal;
}

Message RawBlock(std::int32_t client, std::uint16_t index, std::uint16_t count, std::uint64_t tag,
                 const std::vector<std::int16_t>& samples, std::uint32_t total, std::int32_t priority = 0) {
    Message block(client, index, count, "pass_read_1d", "r" + std::to_string(tag), tag, priority,
                  static_cast<std::uint32_t>(samples.size()), total, 0, 1.0f);
    if (!samples.empty()) {
        std::memcpy(IpcTools::RawRead1dMessageData(block).SampleBytes().data(), samples.data(),
                    samples.size() * sizeof(std::int16_t));
    }
    return block;
}

// One request; the reply's word, "" when none came.
std::string Ask(IpcTools::ClientBase& client, Message request, Message* answer = nullptr) {
    Message reply;
    if (!client.Request(request, reply)) {
        client.ResetSocket();
        return "";
    }
    const std::string word = reply.Command();
    if (answer != nullptr) {
        *answer = std::move(reply);
    }
    return word;
}

std::int32_t Connect(IpcTools::ClientBase& client, std::string* word = nullptr) {
    Message reply;
    const std::string said = Ask(client, IpcTools::MakeConnectRequest("m"), &reply);
    if (word != nullptr) {
        *word = said;
    }
    return said == "connected" ? reply.ClientId() : -1;
}

// The real basecall client on a thread of its own, passing reads one after
// the other for as long as it runs and counting the calls that come back.
class HonestClient {
public:
    explicit HonestClient(const std::string& port) {
        thread_ = std::thread([this, port] { Run(port); });
        // Registered before any misbehaving client comes.
        while (!registered_ && !stop_) {
            std::this_thread::sleep_for(5ms);
        }
    }
    ~HonestClient() { Stop(); }

    // Waits until `more` calls have come back after the ones counted now.
    bool WaitForMoreCalls(std::uint64_t more, std::chrono::seconds limit = 180s) {
        const std::uint64_t target = calls_ + more;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (calls_ < target && Error().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return calls_ >= target;
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::string Error() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }
    std::int32_t Id() const { return id_; }
    // Calls that differ from the first call of the same signal, which came
    // from the quiet server.
    std::uint64_t Mismatches() const { return mismatches_; }

private:
    static constexpr std::uint64_t kSignals = 4;

    void Collect(BasecallService::BasecallClient& client) {
        AsyncCaller::ReadList done;
        client.GetCompletedReads(done, 0);
        for (const auto& read : done) {
            const auto& called = dynamic_cast<const AsyncCaller::ReadHolder1D&>(*read);
            const std::string call = called.sequence + "\n" + called.qstring;
            auto& first = firstCalls_[called.info.read_id];
            if (first.empty()) {
                first = call;
            } else if (first != call) {
                ++mismatches_;
            }
        }
        calls_ += done.size();
    }

    void Run(const std::string& port) {
        try {
            BasecallService::BasecallClient client(port, 2000, 50000, 20, false, false, "m", "", false, {},
                                                   300'000);
            id_ = client.ClientId();
            registered_ = true;
            std::uint64_t tag = 0;
            while (!stop_) {
                auto read = std::make_unique<AsyncCaller::ReadHolder1D>();
                read->info.read_id = "honest-" + std::to_string(tag % kSignals);
                read->info.read_tag = tag;
                read->raw = Signal(3000, tag % kSignals);
                read->info.template_length = read->raw.size();
                ++tag;
                while (!stop_ && !client.AddRead(*read)) {
                    std::this_thread::sleep_for(5ms);
                }
                // One read at a time: each call shows the server serves it.
                while (!stop_ && client.IsBusy()) {
                    Collect(client);
                    std::this_thread::sleep_for(2ms);
                }
                Collect(client);
            }
        } catch (const std::exception& error) {
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = error.what();
        }
        registered_ = true;
        stop_ = true;
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> registered_{false};
    std::atomic<std::uint64_t> calls_{0};
    std::atomic<std::int32_t> id_{-1};
    std::atomic<std::uint64_t> mismatches_{0};
    std::map<std::string, std::string> firstCalls_;  // the client's thread alone
    mutable std::mutex mutex_;
    std::string error_;
    std::thread thread_;
};

// What a misbehaving client did, for the checks after the time-outs.
struct Attack {
    std::uint64_t clients = 0;  // ids it registered and left
    std::uint64_t partial = 0;  // reads it left half sent
    std::uint64_t reads = 0;    // complete reads it left on the server
    // Reads whose answer did not come in time: they may be among them.
    std::uint64_t unanswered = 0;
};

struct Case {
    const char* name;
    std::vector<std::string> options;  // beyond the time-outs
    std::uint64_t inputMb;             // the bounds those options give
    std::uint64_t outputMb;
    std::function<Attack(const std::string& port)> misbehave;
    int clientTimeout = kClientTimeout;
    // What unfinished frames may hold at the options given.
    std::uint64_t unfinishedMb = 0;
};

// Names the case in test listings rather than dumping its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// `clients` clients that each open one read with its first block (of
// `count`, carrying `samples` of the read's `total`) and then fall silent.
Attack OpenReadsAndFallSilent(const std::string& port, int clients, std::uint16_t count, std::size_t samples,
                              std::uint32_t total) {
    IpcTools::ClientBase client(port, 10000);
    Attack attack;
    const auto first = Signal(samples, 1);
    for (int i = 0; i < clients; ++i) {
        const std::int32_t id = Connect(client);
        EXPECT_GE(id, 0);
        ++attack.clients;
        attack.partial += Ask(client, RawBlock(id, 0, count, 1, first, total)) == "read_accepted" ? 1 : 0;
    }
    return attack;
}

Attack HalfSentReads(const std::string& port) {
    // 2,000 clients, each with block 0 of a two-block read.
    const Attack attack = OpenReadsAndFallSilent(port, 2000, 2, 500, 1000);
    EXPECT_GT(attack.partial, 1000u);
    return attack;
}

Attack HugeAnnouncements(const std::string& port) {
    // 37 small frames, each opening a read of 30 M samples: 2.2 GB announced,
    // more than the server's input bound, a few kB sent. None is refused.
    const Attack attack = OpenReadsAndFallSilent(port, 37, 300, 100, 30'000'000);
    EXPECT_EQ(attack.partial, 37u);
    return attack;
}

Attack NeverFetches(const std::string& port) {
    // One client sends 25,000 reads from four sockets and never asks for a
    // call; reads it is refused it does not send again.
    IpcTools::ClientBase registrar(port, 10000);
    const std::int32_t id = Connect(registrar);
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> unanswered{0};
    std::vector<std::thread> senders;
    constexpr int kSenders = 4;
    constexpr int kReads = 25000;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            IpcTools::ClientBase client(port, 10000);
            const auto signal = Signal(2000, 3);
            for (int tag = s; tag < kReads; tag += kSenders) {
                const std::string word = Ask(client, RawBlock(id, 0, 1, tag, signal, 2000));
                (word == "read_accepted" ? accepted : word.empty() ? unanswered : refused) += 1;
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    // Far from all of them: its shares of the server's room ran out.
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 10000u);

    // A client that comes after the flood, whose reads queue behind the
    // flood's backlog, gets its reads called in turn with the flood's:
    // its run takes about as long as on a quiet server, not the backlog's
    // time. The bound is generous, for a loaded machine and the sanitizers.
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    std::uint64_t called = 0;
    try {
        BasecallService::BasecallClient late(port, 2000, 50000, 20, false, false, "m", "", false, {}, 60'000);
        constexpr std::uint64_t kLateReads = 10;
        std::vector<std::unique_ptr<AsyncCaller::ReadHolder1D>> reads;
        for (std::uint64_t tag = 0; tag < kLateReads; ++tag) {
            auto read = std::make_unique<AsyncCaller::ReadHolder1D>();
            read->info.read_id = "late-" + std::to_string(tag);
            read->info.read_tag = tag;
            read->raw = Signal(3000, tag);
            read->info.template_length = read->raw.size();
            while (!late.AddRead(*read) && std::chrono::steady_clock::now() - started < 120s) {
                std::this_thread::sleep_for(5ms);
            }
            reads.push_back(std::move(read));
        }
        while (called < kLateReads && std::chrono::steady_clock::now() - started < 120s) {
            AsyncCaller::ReadList done;
            late.GetCompletedReads(done, 0);
            called += done.size();
            std::this_thread::sleep_for(5ms);
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(called, 10u);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 120s);
    ::testing::Test::RecordProperty(
        "late_run_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Reads the flood had queued may have given way to the late client's
    // (it left with "disconnect"); the rest go when the flood expires.
    return {1, 0, accepted, unanswered};
}

Attack WithoutDelimiter(const std::string& port) {
    // A DEALER that sends bare frames (no empty delimiter), and plain TCP
    // peers that send a blob that is no greeting: nothing the server can
    // answer, and nothing that may end it.
    zmq::context_t context;
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect("tcp://" + quarro_test::ipc::LoopbackAddress(port));
    for (int i = 0; i < 50; ++i) {
        dealer.send(zmq::str_buffer("x"), zmq::send_flags::none);
        dealer.send(zmq::str_buffer("a"), zmq::send_flags::sndmore);
        dealer.send(zmq::str_buffer("b"), zmq::send_flags::none);
    }
    const std::vector<std::uint8_t> blob = [] {
        std::vector<std::uint8_t> bytes(300);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
        }
        return bytes;
    }();
    for (int i = 0; i < 20; ++i) {
        quarro_test::ipc::SendRawBytes(port, blob);
    }
    // The server still answers, on a fresh connection and the old one.
    IpcTools::ClientBase client(port, 10000);
    EXPECT_EQ(Ask(client, Message(0, "get_statistics")), "statistics");
    return {};
}

Attack BadPriorities(const std::string& port) {
    IpcTools::ClientBase client(port, 10000);
    const std::int32_t id = Connect(client);
    const auto signal = Signal(2000, 5);
    for (const std::int32_t priority : {-1, 2, 1000, -2147483647 - 1}) {
        EXPECT_EQ(Ask(client, RawBlock(id, 0, 1, 7, signal, 2000, priority)), "bad_request") << priority;
    }
    // Refused, not queued: the client's next read of the same tag goes in.
    EXPECT_EQ(Ask(client, RawBlock(id, 0, 1, 7, signal, 2000, 1)), "read_accepted");
    return {1, 0, 1};
}

// The cap on connections of the case that opens many.
constexpr int kMaxConnections = 32;

Attack ManyUnfinishedFrames(const std::string& port) {
    // 600 connections, each sending all but the last bytes of a 7.9 MB
    // frame (under the 8 MB request limit); those past the cap are refused
    // at their handshake.
    constexpr std::uint64_t kFrame = 7'900'000;
    const quarro_test::ipc::Frame body(kFrame - 1000, 7);
    std::vector<std::unique_ptr<quarro_test::ipc::ZmtpClient>> peers;
    int refused = 0;
    for (int i = 0; i < 600; ++i) {
        try {
            auto peer = std::make_unique<quarro_test::ipc::ZmtpClient>(port);
            peer->SendAnnouncement(kFrame, body);
            peers.push_back(std::move(peer));
        } catch (const std::runtime_error&) {
            ++refused;
        }
    }
    // The honest client and the statistics connection hold one each.
    EXPECT_GE(refused, 600 - kMaxConnections);
    EXPECT_LE(peers.size(), static_cast<std::size_t>(kMaxConnections));
    // A client turned away says so.
    std::string error;
    try {
        BasecallService::BasecallClient refusedClient(port, 500, 50000, 20, false, false, "m", "", false);
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_NE(error.find("refused the connection"), std::string::npos) << error;
    return {};
}

// `count` connects over one plain TCP connection, a few hundred on their
// way at once; the number answered "connected".
std::uint64_t ConnectMany(const std::string& port, int count) {
    quarro_test::ipc::ZmtpClient peer(port);
    Message request = IpcTools::MakeConnectRequest("m");
    const quarro_test::ipc::Frame connect = quarro_test::ipc::BytesOf(request);
    constexpr int kWindow = 256;
    std::uint64_t connected = 0;
    int sent = 0;
    int answered = 0;
    while (answered < count) {
        while (sent < count && sent - answered < kWindow) {
            peer.SendMessage({connect});
            ++sent;
        }
        const auto reply = peer.Receive(60s);
        if (!reply || reply->size() != 1) {
            ADD_FAILURE() << "connect " << answered << " unanswered";
            break;
        }
        ++answered;
        connected += quarro_test::ipc::Parse(reply->front()).Command() == "connected" ? 1 : 0;
    }
    return connected;
}

Attack IdleConnects(const std::string& port) {
    // 60,000 clients that connect and never send: they take no share, so a
    // client that sends gets the room of the clients that send.
    const std::uint64_t connected = ConnectMany(port, 60000);
    EXPECT_EQ(connected, 60000u);
    IpcTools::ClientBase client(port, 10000);
    const std::int32_t id = Connect(client);
    const auto signal = Signal(2000, 9);
    std::uint64_t accepted = 0;
    for (std::uint64_t tag = 0; tag < 50; ++tag) {
        accepted += Ask(client, RawBlock(id, 0, 1, tag, signal, 2000)) == "read_accepted" ? 1 : 0;
    }
    EXPECT_EQ(accepted, 50u);
    // Its reads are called; it fetches none, so whatever is left goes
    // with it.
    return {connected + 1, 0, accepted};
}

Attack UnfinishedFrames(const std::string& port) {
    // 40 connections, each sending all but the last bytes of a 59 MB frame.
    const quarro_test::ipc::Frame body(59 * kMb - 1000, 7);
    std::vector<std::unique_ptr<quarro_test::ipc::ZmtpClient>> peers;
    for (int i = 0; i < 40; ++i) {
        peers.push_back(std::make_unique<quarro_test::ipc::ZmtpClient>(port));
        try {
            peers.back()->SendAnnouncement(59 * kMb, body);
        } catch (const std::runtime_error&) {
            // The server closed the connection while the frame was sent.
        }
    }
    // Dropped at the frame's header, which announced more than a request
    // may be.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (auto& peer : peers) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        EXPECT_TRUE(peer->ClosedByPeer(std::max(left, std::chrono::milliseconds(0))));
    }
    return {};
}

Attack ConnectsWithoutDisconnect(const std::string& port) {
    // Every free id taken by clients that never say another word. The
    // requests go without waiting for each reply (a few hundred on their
    // way at once), so that all are in before the first client expires;
    // over a plain TCP connection, so that the test itself does not pay
    // the thread sanitizer's price for frames passing through libzmq.
    const std::uint64_t connected = ConnectMany(port, 65536);
    // The honest client holds one id, so the last connect found none free.
    EXPECT_EQ(connected, 65535u);
    // The refusal says why, to the raw protocol and through the client.
    IpcTools::ClientBase client(port, 10000);
    Message reply;
    EXPECT_EQ(Ask(client, IpcTools::MakeConnectRequest("m"), &reply), "bad_request");
    EXPECT_NE(IpcTools::ReadPayloadText(reply).find("No free client id"), std::string::npos);
    std::string error;
    try {
        BasecallService::BasecallClient refused(port, 2000, 50000, 20, false, false, "m", "", false);
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_NE(error.find("Could not register on server at tcp://localhost:" + port +
                         " (refused: No free "
                         "client id: all 65536 are in use;"),
              std::string::npos)
        << error;
    return {connected, 0, 0};
}

class MisbehavingClientsTest : public ::testing::TestWithParam<Case> {
protected:
#if defined(__SANITIZE_THREAD__)
    // libzmq is not instrumented, so each frame its IO thread reads or frees
    // is a race report, suppressed (see the suppressions file) but still
    // worked out at a few milliseconds each: the first of 65,536 clients
    // would expire before the last had connected. The servers started here
    // leave accesses made inside uninstrumented libraries unchecked, which
    // is what that suppression amounts to; their own code stays checked.
    static void SetUpTestSuite() {
        const char* options = std::getenv("TSAN_OPTIONS");
        saved_ = options == nullptr ? std::optional<std::string>() : std::string(options);
        const std::string widened = saved_.value_or("") + " ignore_noninstrumented_modules=1";
        setenv("TSAN_OPTIONS", widened.c_str(), 1);
    }
    static void TearDownTestSuite() {
        if (saved_) {
            setenv("TSAN_OPTIONS", saved_->c_str(), 1);
        } else {
            unsetenv("TSAN_OPTIONS");
        }
    }

private:
    static inline std::optional<std::string> saved_;
#endif
};

TEST_P(MisbehavingClientsTest, HonestClientIsServedMemoryStaysBoundedAndTheTimeOutsPurge) {
    const Case& c = GetParam();
    std::vector<std::string> options{"--client_timeout", std::to_string(c.clientTimeout),
                                     "--partial_read_timeout", std::to_string(kPartialTimeout)};
    options.insert(options.end(), c.options.begin(), c.options.end());
    RealServer server(options);
    ASSERT_FALSE(server.port.empty());
    HonestClient honest(server.port);
    ASSERT_TRUE(honest.WaitForMoreCalls(2)) << honest.Error();
    // With its callers built and a few reads called.
    const pid_t pid = server.process.Pid();
    const std::uint64_t baseline = server_test::ResidentMemoryOf(pid).now;
    ASSERT_GT(baseline, 0u);
    const Attack attack = c.misbehave(server.port);
    EXPECT_TRUE(honest.WaitForMoreCalls(5)) << honest.Error();

    // Everything the misbehaving client left goes once it has been silent
    // for the time-outs; the honest client, still passing reads, stays.
    std::optional<IpcTools::ServiceStatistics> statistics;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    do {
        std::this_thread::sleep_for(200ms);
        statistics = server.Statistics();
    } while (std::chrono::steady_clock::now() < deadline &&
             (!statistics || statistics->clients.size() != 1 || statistics->partial_reads != 0));
    ASSERT_TRUE(statistics);
    ASSERT_EQ(statistics->clients.size(), 1u);
    EXPECT_EQ(statistics->clients[0].client_id, static_cast<std::uint32_t>(honest.Id()));
    EXPECT_EQ(statistics->partial_reads, 0u);
    EXPECT_EQ(statistics->clients_expired, attack.clients);
    // Half-sent reads go for their own time-out, before their clients do.
    EXPECT_EQ(statistics->partial_reads_expired, attack.partial);
    EXPECT_GE(statistics->reads_purged, attack.reads);
    EXPECT_LE(statistics->reads_purged, attack.reads + attack.unanswered);
    EXPECT_TRUE(honest.WaitForMoreCalls(2)) << honest.Error();
    honest.Stop();
    EXPECT_EQ(honest.Error(), "");
    EXPECT_EQ(honest.Mismatches(), 0u);

    const std::uint64_t bound =
        baseline + kMemoryFactor * ((c.inputMb + c.outputMb + c.unfinishedMb) * kMb + kSlack);
    const std::uint64_t peak = server_test::ResidentMemoryOf(pid).peak;
    // For the record (--gtest_output=xml), beside the bound.
    RecordProperty("baseline_mb", static_cast<int>(baseline / kMb));
    RecordProperty("peak_mb", static_cast<int>(peak / kMb));
    RecordProperty("bound_mb", static_cast<int>(bound / kMb));
    EXPECT_LT(peak, bound) << "peak " << peak / kMb << " MB, started at " << baseline / kMb << " MB";
    EXPECT_EQ(server.Terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MisbehavingClientsTest,
    ::testing::Values(
        // Held memory is tiny here: the default bounds are not reached.
        Case{"HalfSentReads", {}, 0, 0, HalfSentReads},
        Case{"HugeAnnouncements", {}, 0, 0, HugeAnnouncements},
        // Small bounds, so that the output share fills within the flood.
        // Calls already under way when a share fills still land in it: with
        // posteriors (64 kB a read here) those overshoot the bound by what
        // the callers hold, which grows on a loaded machine.
        Case{"NeverFetches", {"--max_input_mb", "32", "--max_output_mb", "8"}, 32, 8, NeverFetches},
        Case{"UnfinishedFrames", {}, 8 * 2, 0, UnfinishedFrames},
        Case{"WithoutDelimiter", {}, 0, 0, WithoutDelimiter}, Case{"BadPriorities", {}, 0, 0, BadPriorities},
        // What the server states requests on their way in may hold, at its
        // two request workers and 8 MB requests.
        Case{"ManyUnfinishedFrames",
             {"--max_connections", std::to_string(kMaxConnections)},
             0,
             0,
             ManyUnfinishedFrames,
             kClientTimeout,
             IpcTools::ServerBase::UnfinishedBytes(kMaxConnections, 2, 8 * kMb) / kMb},
        // The 60,000 clients must still be there when the last connects.
        Case{"IdleConnects", {"--ipc_threads", "4"}, 0, 0, IdleConnects, 30},
        // The first of the 65,536 clients must still be there when the last
        // connects, on a loaded machine and under the sanitizers too.
        Case{"ConnectsWithoutDisconnect", {"--ipc_threads", "4"}, 0, 0, ConnectsWithoutDisconnect, 30}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

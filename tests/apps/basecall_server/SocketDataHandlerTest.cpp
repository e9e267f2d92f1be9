// The request handler in the process, with the bundled model as its first
// configuration and a parallel caller of one CPU caller: clients,
// configurations, loads, statistics and termination, called directly and
// over its port by many clients at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "apps/basecall_server/ServerParams.h"
#include "apps/basecall_server/ServerTestData.h"
#include "apps/basecall_server/SocketDataHandler.h"
#include "common/logger/LoggerGroup.h"
#include "ipc/ClientBase.h"
#include "ipc/Message.h"
#include "ipc/MessageData.h"
#include "ipc/CalledRead1dMessageData.h"
#include "ipc/RawRead1dMessageData.h"
#include "ipc/ServicePayloads.h"
#include "ipc/ServiceWords.h"
#include "ipc/support/FrameBytes.h"
#include "ipc/support/FrameProbe.h"
#include "ipc/support/MessageFrames.h"
#include "nn/loader/BasecallConfig.h"
#include "pipeline/BufferedCaller.h"
#include "pipeline/ParallelCaller.h"
#include "pipeline/ReadHolder1D.h"

namespace {

using BasecallService::SocketDataHandler;
using IpcTools::Message;
using namespace std::chrono_literals;
namespace fs = boost::filesystem;

// The handler as the program builds it, serving on an IO thread.
class Harness {
public:
    // Without `withCaller` no parallel caller takes reads, so a test can
    // take them itself (GetRead) and hand back calls (PassCalledRead).
    // `extra`: server options beyond the test data's.
    explicit Harness(std::set<std::string> kits = {"KIT-A", "KIT-B"}, std::uint64_t threads = 4,
                     std::uint64_t maxQueuedReads = 2000, std::uint64_t maxBlockSize = 50000,
                     bool withCaller = true, const std::vector<std::string>& extra = {}) {
        Common::logging::disableLogging();
        for (const auto& arg : data_.ServerArgs(extra)) {
            texts_.push_back(arg);
        }
        // The pointers are taken in a second loop, after the last string has been added. Growing
        // the vector moves its strings, and pointers taken earlier could then be left dangling.
        // Both vectors are members, so the arguments stay valid as long as the harness.
        argv_.push_back("prog");
        for (const auto& text : texts_) {
            argv_.push_back(text.c_str());
        }
        const int argc = static_cast<int>(argv_.size());
        // Throwing here is possible because the IO thread has not started: the destructor does not
        // run for a half-built harness, and a joinable thread would end the whole test program.
        if (params_.Parse(nullptr, "", argc, argv_.data(), "") != 0) {
            throw std::runtime_error(params_.GetErrorText());
        }
        params_.cpu_mode = true;
        // The configuration names its model by bare file name, which is resolved here against the
        // data path. The result is used both for the first configuration and by the callers, which
        // get the same parameters.
        params_.model_file = (params_.GetDataPath() / params_.model_file).string();
        configs_ = std::make_shared<BasecallCore::BasecallConfigManager>();
        auto config = std::make_shared<BasecallCore::BasecallConfig>(
            "m", params_.model_file,
            BasecallCore::CallSettings{.hp_correct = params_.hp_correct,
                                       .qscore_offset = params_.qscore_offset,
                                       .qscore_scale = params_.qscore_scale,
                                       .temp_weight = params_.temp_weight,
                                       .temp_bias = params_.temp_bias,
                                       .stay_penalty = params_.stay_penalty});
        configs_->AddConfig(config);
        handler_ = std::make_unique<SocketDataHandler>(configs_, maxQueuedReads, maxBlockSize, "auto",
                                                       threads, 0, argc, argv_.data(), kits, params_);
        // The two objects need each other, so the order is fixed: the handler exists first, the
        // caller is built with a plain pointer to it, and the handler is then told about the
        // caller.
        if (withCaller) {
            parallel_ = std::make_shared<BasecallPipeline::ParallelCaller>(
                handler_.get(), params_, BasecallPipeline::MakeCpuCallers(params_, config), nullptr);
            handler_->SetParallelCaller(parallel_);
        }
        // The thread captures the handler's address, not the harness. An exception that left the
        // thread function would end the test program, so everything Run throws is swallowed here.
        io_ = std::thread([handler = handler_.get()] {
            try {
                handler->Run();
            } catch (...) {
            }
        });
    }
    // The callers are stopped before the handler is released because they work through a plain
    // pointer to it.
    ~Harness() {
        handler_->Stop();
        if (parallel_) {
            parallel_->Stop();
        }
        // Run returns at once when Stop came first, so the IO thread ends
        // before the handler it runs is destroyed.
        io_.join();
        handler_.reset();
    }

    SocketDataHandler& Handler() { return *handler_; }
    const server_test::ServerTestData& Data() const { return data_; }
    std::string Address() const { return quarro_test::ipc::LoopbackAddress(handler_->Port()); }
    // Needs a harness built with a caller; without one the pointer dereferenced here is null.
    BasecallPipeline::ParallelCaller& Parallel() { return *parallel_; }

    // One request straight through HandleRequest.
    Message Ask(const Message& request) {
        Message reply;
        // HandleRequest runs on the test's own thread, past the socket. It is expected to return
        // true for refused requests too: a refusal is an ordinary reply, and true means that there
        // is one to send.
        EXPECT_TRUE(handler_->HandleRequest(request, reply));
        return reply;
    }
    // Takes raw frame bytes, so a test can combine a command with a message type or payload that
    // the request helpers would not produce.
    Message Ask(const quarro_test::ipc::Frame& frame) { return Ask(quarro_test::ipc::Parse(frame)); }

    std::vector<IpcTools::ConfigRecord> Configs() {
        return IpcTools::ReadConfigList(Ask(Message(0, "get_configs")));
    }
    // Even a refused load is answered with "loading_config"; only the code in the payload tells
    // the outcomes apart. The tests see 0 for accepted or already loaded, 1 for refused and 2
    // while another load is running.
    std::uint8_t Load(const std::string& name) {
        const Message reply = Ask(IpcTools::MakeLoadConfigRequest(name));
        EXPECT_EQ(reply.Command(), "loading_config");
        return IpcTools::ReadLoadConfigResult(reply);
    }
    // Waits for `count` configurations to be listed.
    bool WaitForConfigs(std::size_t count, std::chrono::seconds limit = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Asks at least once and stops as soon as the list has reached the count or more. Tests
        // that need an exact number check the size again afterwards.
        while (Configs().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

private:
    // The temporary folder is declared first and therefore removed last, after everything that may
    // still use files in it.
    server_test::ServerTestData data_;
    std::vector<std::string> texts_;
    std::vector<const char*> argv_;
    Quarro::ServerParams params_;
    std::shared_ptr<BasecallCore::BasecallConfigManager> configs_;
    std::unique_ptr<SocketDataHandler> handler_;
    std::shared_ptr<BasecallPipeline::ParallelCaller> parallel_;
    std::thread io_;
};

std::string BadRequestText(const Message& reply) {
    EXPECT_EQ(reply.Command(), "bad_request");
    return IpcTools::ReadPayloadText(reply);
}

Message Connect(Harness& harness, const std::string& registration) {
    return harness.Ask(IpcTools::MakeConnectRequest(registration));
}

// The rows run against one harness, so their order counts. Rows three to six are refused and use
// up no id, which is why the seventh gets 2. The last three show what a registration may look
// like: several kits, an empty kit list, and kits separated by tabs or repeated spaces with the
// third part left out.
TEST(SocketDataHandlerTest, ConnectGivesIdsInOrderAndChecksKitsFirst) {
    Harness harness;
    const struct {
        const char* registration;
        const char* reply;
        int id;  // of an accepted client
    } cases[] = {
        {"m", "connected", 0},
        {"m", "connected", 1},
        {"m:BADKIT:false", "connection_refused_barcode_kit", -1},
        {"absent:BADKIT:true", "connection_refused_barcode_kit", -1},  // kits before the name
        {"m:KIT-A BADKIT:false", "connection_refused_barcode_kit", -1},
        {"absent", "connection_refused_config", -1},
        {"m:KIT-A KIT-B:false", "connected", 2},
        {"m::true", "connected", 3},
        {"m:KIT-B\tKIT-A  KIT-B", "connected", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.registration);
        const Message reply = Connect(harness, c.registration);
        EXPECT_EQ(reply.Type(), IpcTools::MessageType::Simple);
        EXPECT_EQ(reply.Command(), c.reply);
        // A refused client has no id, and its reply carries 0. That is also a valid id, so a
        // client must look at the command before it uses the number.
        EXPECT_EQ(reply.ClientId(), c.id < 0 ? 0 : c.id);
    }
    const auto statistics = IpcTools::ReadStatistics(harness.Ask(Message(0, "get_statistics")));
    ASSERT_EQ(statistics.clients.size(), 5u);
    for (std::uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(statistics.clients[i].client_id, i);
        EXPECT_EQ(statistics.clients[i].reads_waiting, 0u);
        EXPECT_EQ(statistics.clients[i].called_reads_waiting, 0u);
    }
}

TEST(SocketDataHandlerTest, RequestsOfTheWrongKindAreBadRequestsNeverAStop) {
    Harness harness;
    const std::string unrecognised = IpcTools::Words::kUnrecognizedRequestText;
    using quarro_test::ipc::GeneralFrame;
    using quarro_test::ipc::SimpleFrame;
    // The first rows send known commands as the wrong message type, which is answered like an
    // unknown command. The others have the right type but a text without its closing zero byte; an
    // empty payload counts as such a text.
    const struct {
        const char* what;
        quarro_test::ipc::Frame frame;
        std::string text;
    } cases[] = {
        {"connect as Simple", SimpleFrame(0, "connect"), unrecognised},
        {"get_configs as General", GeneralFrame(0, "get_configs", {0}), unrecognised},
        {"disconnect as General", GeneralFrame(0, "disconnect", {0}), unrecognised},
        {"terminate as General", GeneralFrame(0, "terminate", {0}), unrecognised},
        {"unknown command", SimpleFrame(0, "shutdown"), unrecognised},
        {"connect without NUL", GeneralFrame(0, "connect", {'m'}),
         "Text of \"connect\" message is not null terminated."},
        {"connect, empty payload", GeneralFrame(0, "connect", {}),
         "Text of \"connect\" message is not null terminated."},
        {"load_config, empty payload", GeneralFrame(0, "load_config", {}),
         "Config name of \"load_config\" request is not null terminated."},
        {"load_config without NUL", GeneralFrame(0, "load_config", {'m', '2'}),
         "Config name of \"load_config\" request is not null terminated."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(BadRequestText(harness.Ask(c.frame)), c.text);
    }
    // The read commands of a sender that never connected.
    Message raw(0, 0, 1, "pass_read_1d", "r1", 1, 0, 2, 2, 0, 1.0f);
    EXPECT_EQ(harness.Ask(raw).Command(), "client_not_recognised");
    EXPECT_EQ(harness.Ask(IpcTools::MakeCallRequest(0, {true, true})).Command(), "client_not_recognised");
    // This command answers with a z where the two above use an s. Clients compare the exact words,
    // so the spelling is part of the protocol.
    EXPECT_EQ(harness.Ask(IpcTools::MakeBlockRequest(0, 1)).Command(), "client_not_recognized");
    // After all these refusals the handler must still be running and accept a proper client.
    EXPECT_TRUE(harness.Handler().IsActive());
    EXPECT_EQ(Connect(harness, "m").Command(), "connected");
}

TEST(SocketDataHandlerTest, DisconnectTwiceAndStatisticsFollowTheTable) {
    Harness harness;
    ASSERT_EQ(Connect(harness, "m").ClientId(), 0);
    ASSERT_EQ(Connect(harness, "m").ClientId(), 1);
    const Message statistics = harness.Ask(Message(0, "get_statistics"));
    // Each connected client adds 12 bytes to the fixed parts: with two clients the payload is 40 +
    // 24 + 32 = 96 bytes.
    EXPECT_EQ(IpcTools::GeneralMessageData(statistics).DataSize(), 40u + 2 * 12u + 32u);

    EXPECT_EQ(harness.Ask(Message(0, "disconnect")).Command(), "disconnected");
    EXPECT_EQ(harness.Ask(Message(0, "disconnect")).Command(), "client_not_recognised");
    EXPECT_EQ(harness.Ask(Message(7, "disconnect")).Command(), "client_not_recognised");
    // Only the low 16 bits of the sender's id count.
    EXPECT_EQ(harness.Ask(Message(0x10001, "disconnect")).Command(), "disconnected");
    const auto empty = IpcTools::ReadStatistics(harness.Ask(Message(0, "get_statistics")));
    EXPECT_TRUE(empty.clients.empty());
    // Ids are not given back.
    EXPECT_EQ(Connect(harness, "m").ClientId(), 2);
}

TEST(SocketDataHandlerTest, FirstConfigurationIsListed) {
    Harness harness;
    const auto configs = harness.Configs();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].name, "m");
    EXPECT_EQ(configs[0].model_type, "flipflop");
    EXPECT_EQ(configs[0].label_length, 1);
    // The same model is loaded directly to obtain the expected stride, so the check follows the
    // bundled model when that changes.
    BasecallCore::BasecallConfig model("x", harness.Data().DataPath().string() + "/dna_qro001_fast.json",
                                       BasecallCore::CallSettings{true, 0, 1, 1, 1, 1});
    ASSERT_TRUE(model.is_raw_model);
    EXPECT_EQ(configs[0].stride, model.event_stride);
    EXPECT_FLOAT_EQ(configs[0].qscore_scale, 1.0f);
}

TEST(SocketDataHandlerTest, LoadConfigTakesPlainNamesInsideTheDataPathOnly) {
    Harness harness;
    const fs::path data = harness.Data().DataPath();
    // A configuration outside the data path, and a link to it inside.
    basecaller_test::WriteFile(harness.Data().Root() / "outside.cfg",
                               "model_file = " + (data / "dna_qro001_fast.json").string() + "\n");
    fs::create_symlink(harness.Data().Root() / "outside.cfg", data / "link.cfg");
    fs::create_directories(data / "sub");
    // The copy in the subfolder and the folder named "dir.cfg" both exist as well: a name with a
    // separator in it and a name that leads to a folder are refused for what they are, not for
    // being absent.
    fs::copy_file(data / "m.cfg", data / "sub" / "m3.cfg");
    fs::create_directories(data / "dir.cfg");

    const std::string long_name(64, 'a');
    basecaller_test::WriteFile(data / (long_name + ".cfg"), "");
    // Names are given without the extension, so "m.cfg" is refused although "m" is the loaded
    // configuration.
    for (const std::string& name :
         std::vector<std::string>{"absent", "../m", "../outside", (data / "m").string(), "sub/m3", "sub\\m3",
                                  ".", "..", "link", "dir", long_name, "m.cfg"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(harness.Load(name), 1);
    }
    EXPECT_EQ(harness.Load("m"), 0);  // already loaded
    // Asking for a loaded configuration succeeds without listing it a second time; the same holds
    // for the repeated "m2" below.
    EXPECT_EQ(harness.Configs().size(), 1u);

    EXPECT_EQ(harness.Load("m2"), 0);
    ASSERT_TRUE(harness.WaitForConfigs(2));
    const auto configs = harness.Configs();
    EXPECT_EQ(configs[1].name, "m2");
    EXPECT_EQ(configs[1].model_type, "flipflop");
    EXPECT_EQ(harness.Load("m2"), 0);
    EXPECT_EQ(Connect(harness, "m2:KIT-A:true").Command(), "connected");
}

TEST(SocketDataHandlerTest, RefusedLoadAddsNothingAndLaterLoadsStillWork) {
    Harness harness;
    const fs::path data = harness.Data().DataPath();
    // More callers than the server's workers, and a model that does not load.
    basecaller_test::WriteFile(data / "wide.cfg",
                               basecaller_test::ReadFile(data / "m.cfg") + "num_callers = 2\n");
    basecaller_test::WriteFile(data / "broken.cfg", "model_file = broken.json\n");
    basecaller_test::WriteFile(data / "broken.json", "{ not json");
    // Each load starts once the one before it has ended (code 2 while it runs).
    auto start = [&](const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::uint8_t code = 2;
        while ((code = harness.Load(name)) == 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        return code;
    };
    // Both faulty configurations are accepted with 0, because their faults come to light only
    // while they are loading. The failure shows later, by the name staying out of the list.
    EXPECT_EQ(start("wide"), 0);
    EXPECT_EQ(start("broken"), 0);
    EXPECT_EQ(start("m2"), 0);
    ASSERT_TRUE(harness.WaitForConfigs(2));
    const auto configs = harness.Configs();
    // Loads run one after another, so once "m2" is listed the two before it have ended. Exactly
    // two entries therefore prove that neither "wide" nor "broken" was added or is still on its
    // way.
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[1].name, "m2");
    EXPECT_EQ(Connect(harness, "wide").Command(), "connection_refused_config");
}

TEST(SocketDataHandlerTest, ManyClientsAtOnceGetDistinctIdsAndEveryAnswer) {
    Harness harness({"KIT-A"}, 4);
    constexpr int kThreads = 8;
    constexpr int kRounds = 15;
    // Sized before the threads start, so each thread appends to its own list and no lock is
    // needed. The counters are shared and therefore atomic.
    std::vector<std::vector<int>> ids(kThreads);
    std::atomic<int> unanswered{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            IpcTools::ClientBase client(harness.Address(), 5000);
            auto ask = [&](Message request, const std::string& expected) {
                Message reply;
                // After a missing answer the socket is reset so that the next request starts
                // afresh. The empty message returned here carries no useful id, but the count of
                // unanswered requests already fails the test.
                if (!client.Request(request, reply)) {
                    ++unanswered;
                    client.ResetSocket();
                    return Message();
                }
                if (reply.Command() != expected) {
                    ++wrong;
                }
                return reply;
            };
            for (int round = 0; round < kRounds; ++round) {
                const Message connected = ask(IpcTools::MakeConnectRequest("m:KIT-A:false"), "connected");
                const int id = connected.ClientId();
                ids[t].push_back(id);
                ask(Message(id, "get_statistics"), "statistics");
                ask(Message(id, "get_configs"), "configs");
                ask(Message(id, "disconnect"), "disconnected");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(unanswered, 0);
    EXPECT_EQ(wrong, 0);
    std::set<int> distinct;
    for (const auto& list : ids) {
        distinct.insert(list.begin(), list.end());
    }
    // 8 threads with 15 rounds each give 120 connections. All ids differ although every client
    // disconnects again, because a released id is not handed out straight away.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kRounds));
}

TEST(SocketDataHandlerTest, TerminateAnswersThenEndsTheServiceAndThePipeline) {
    Harness harness;
    IpcTools::ClientBase client(harness.Address(), 5000);
    // The sender's id 3 was never given out: a terminate request is obeyed without a connected
    // client.
    Message request(3, "terminate");
    Message reply;
    ASSERT_TRUE(client.Request(request, reply));
    EXPECT_EQ(reply.Command(), "shutting_down");
    // The answer goes out before the shutdown is complete, so the end of the pipeline is waited
    // for, up to 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (harness.Parallel().IsRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(harness.Handler().IsActive());
    EXPECT_FALSE(harness.Parallel().IsRunning());
    AsyncCaller::ReadHolder1D read;
    // Once the service has ended, GetRead reports that there is no read, which lets a caller
    // asking for work stop.
    EXPECT_FALSE(harness.Handler().GetRead(0, read));
}

}  // namespace

// --- The read exchange ---

namespace {

// Tags must stay below 2^48. On the server the sender's id takes the upper 16 bits of the same
// 64-bit number, and a larger tag would run into it.
constexpr std::uint64_t kTagLimit = std::uint64_t{1} << 48;

// Block `index` of `count` of a read of `total` samples, carrying
// `samples`.
Message RawBlock(std::int32_t client, std::uint16_t index, std::uint16_t count, const std::string& id,
                 std::uint64_t tag, std::int32_t priority, const std::vector<std::int16_t>& samples,
                 std::uint32_t total) {
    // The values 3 and 0.5 are the digitisation offset and the scale; a test below finds them
    // again in the queued read.
    Message block(client, index, count, "pass_read_1d", id, tag, priority,
                  static_cast<std::uint32_t>(samples.size()), total, 3, 0.5f);
    // A block without samples skips the copy: the data pointer of an empty vector may be null,
    // which memcpy does not allow even for zero bytes.
    if (!samples.empty()) {
        std::memcpy(IpcTools::RawRead1dMessageData(block).SampleBytes().data(), samples.data(),
                    samples.size() * sizeof(std::int16_t));
    }
    return block;
}

std::vector<std::int16_t> Ramp(std::size_t n, std::int16_t from = 0) {
    std::vector<std::int16_t> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The ramp starts over every 1000 samples, so even 100000 of them stay within 16 bits:
        // with from = 0, sample 1234 is 234.
        samples[i] = static_cast<std::int16_t>(from + static_cast<std::int16_t>(i % 1000));
    }
    return samples;
}

// Takes the next queued read as the parallel caller would.
std::unique_ptr<AsyncCaller::ReadHolder1D> TakeRead(Harness& harness, std::int32_t priority) {
    // When no read of this priority is ready the holder is discarded, so a test sees a null
    // pointer instead of an empty read.
    auto holder = std::make_unique<AsyncCaller::ReadHolder1D>();
    if (!harness.Handler().GetRead(priority, *holder)) {
        return nullptr;
    }
    return holder;
}

// Gives the holder a call of `events` events and `bases` bases.
void FakeCall(AsyncCaller::ReadHolder1D& read, std::size_t events, const std::string& bases) {
    // The sizes must agree with the event count: one move, eight state values and three posterior
    // columns per event. Each event writes its own number, so a test can tell where a block was
    // cut: event 5 gets move 1, state value 40 becomes 5 and posterior 17 becomes 5.0.
    read.sequence = bases;
    read.qstring = std::string(bases.size(), '5');
    read.moves.resize(events);
    read.state_probs.resize(8 * events);
    read.posterior_columns = 3;
    read.posteriors.resize(3 * events);
    for (std::size_t e = 0; e < events; ++e) {
        read.moves[e] = static_cast<std::int8_t>(e % 2);
        read.state_probs[8 * e] = static_cast<std::uint8_t>(e);
        read.posteriors[3 * e + 2] = static_cast<float>(e);
    }
}

}  // namespace

TEST(SocketDataHandlerTest, OneBlockReadIsQueuedThenItsCallFetchedInBlocks) {
    Harness harness({"KIT-A"}, 2, 2000, 4, false);
    const Message connected = Connect(harness, "m");
    const std::int32_t id = connected.ClientId();
    ASSERT_EQ(Connect(harness, "m").ClientId(), 1);  // client 1 is never served client 0's reads
    const auto signal = Ramp(100);
    EXPECT_EQ(harness.Ask(RawBlock(id, 0, 1, "read-a", 7, 0, signal, 100)).Command(), "read_accepted");
    // Two different answers: "none available" means that a read of this client is on the server
    // but has no call yet, "none_pending" that the client has no read there at all. Clients go on
    // polling after the first and stop after the second.
    EXPECT_EQ(harness.Ask(IpcTools::MakeCallRequest(id, {true, true})).Command(), "none available");
    EXPECT_EQ(harness.Ask(IpcTools::MakeCallRequest(1, {true, true})).Command(), "none_pending");
    // The same tag again while the read is on the server.
    EXPECT_EQ(harness.Ask(RawBlock(id, 0, 1, "read-a", 7, 0, signal, 100)).Command(), "bad_request");

    EXPECT_EQ(TakeRead(harness, 1), nullptr);
    auto read = TakeRead(harness, 0);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->info.read_id, "read-a");
    // For client 0 the combined number is just the tag. Client 2 with the same tag would get (2 <<
    // 48) | 7 = 562949953421319, so clients may use equal tags.
    EXPECT_EQ(read->GetReadTag(), (std::uint64_t{0} << 48) | 7);
    EXPECT_EQ(read->GetClientId(), id);
    EXPECT_EQ(read->raw, signal);
    EXPECT_EQ(read->GetNumSamples(), 100u);
    EXPECT_EQ(read->digitisation_offset, 3);
    EXPECT_FLOAT_EQ(read->pa_scale, 0.5f);
    EXPECT_GT(read->model_stride, 0u);

    // 10 events and 7 bases in blocks of 4 events: 4, 4, 2 events; 2, 2, 3 bases.
    FakeCall(*read, 10, "ACGTACG");
    harness.Handler().PassCalledRead(*read, 0);
    std::vector<Message> blocks;
    // The call request delivers block 0 and each block request the next one. A call request in
    // between does not disturb the sequence; it gets "none available" because the read has been
    // started but not completely handed over.
    blocks.push_back(harness.Ask(IpcTools::MakeCallRequest(id, {true, true})));
    blocks.push_back(harness.Ask(IpcTools::MakeBlockRequest(id, 7)));
    EXPECT_EQ(harness.Ask(IpcTools::MakeCallRequest(id, {true, true})).Command(), "none available");
    blocks.push_back(harness.Ask(IpcTools::MakeBlockRequest(id, 7)));
    const std::uint32_t events[] = {4, 4, 2};
    // The bases follow the moves. The first two blocks have moves 0, 1, 0, 1 and so two bases
    // each; the last block takes whatever is left, 7 - 4 = 3.
    const std::uint32_t bases[] = {2, 2, 3};
    std::string sequence;
    std::vector<std::uint8_t> moves;
    std::vector<float> lastColumn;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(blocks[i].Command(), "called_1d_read");
        EXPECT_EQ(blocks[i].ClientId(), id);
        const IpcTools::CalledRead1dMessageData view(blocks[i]);
        EXPECT_EQ(view.BlockIndex(), i);
        EXPECT_EQ(view.BlockCount(), 3u);
        EXPECT_EQ(view.ReadTag(), 7u);
        EXPECT_EQ(view.ReadId(), "read-a");
        EXPECT_EQ(view.NumEvents(), events[i]);
        EXPECT_EQ(view.TotalEvents(), 10u);
        EXPECT_EQ(view.NumBases(), bases[i]);
        EXPECT_EQ(view.TotalBases(), 7u);
        EXPECT_EQ(view.Qualities(), std::string(bases[i], '5'));
        EXPECT_EQ(view.Trace().size(), 8u * events[i]);
        sequence += view.Sequence();
        moves.insert(moves.end(), view.Moves().data(), view.Moves().data() + view.Moves().size());
        ASSERT_EQ(view.Posteriors().size(), 3u * 4 * events[i]);
        for (std::uint32_t e = 0; e < events[i]; ++e) {
            float value = 0.0f;
            // A posterior is a 4-byte float in a row of three, so the third column of event 1
            // starts at byte (3 + 2) * 4 = 20. It is copied out because a position in the message
            // need not be aligned for a float.
            std::memcpy(&value, view.Posteriors().data() + (3 * e + 2) * 4, 4);
            lastColumn.push_back(value);
        }
    }
    EXPECT_EQ(sequence, "ACGTACG");
    EXPECT_EQ(moves, (std::vector<std::uint8_t>{0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(lastColumn, (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(harness.Ask(IpcTools::MakeCallRequest(id, {true, true})).Command(), "none_pending");
    // With the last block gone the read is forgotten, so one more block request names an unknown
    // tag.
    EXPECT_EQ(harness.Ask(IpcTools::MakeBlockRequest(id, 7)).Command(), "bad_request");
    const auto statistics = IpcTools::ReadStatistics(harness.Ask(Message(0, "get_statistics")));
    EXPECT_EQ(statistics.reads_received, 1u);
    EXPECT_EQ(statistics.reads_returned, 1u);
    // The tag is free again once its read has gone back.
    EXPECT_EQ(harness.Ask(RawBlock(id, 0, 1, "read-a", 7, 0, signal, 100)).Command(), "read_accepted");
}

TEST(SocketDataHandlerTest, CallsWithoutEventsOrWithoutRequestedSectionsGoAsOneBlock) {
    Harness harness({"KIT-A"}, 2, 2000, 4, false);
    const std::int32_t id = Connect(harness, "m").ClientId();
    // Shorter than one model step: the callers cannot take it, so it goes
    // back at once, uncalled, rather than failing the pipeline.
    ASSERT_EQ(harness.Ask(RawBlock(id, 0, 1, "short", 1, 0, Ramp(3), 3)).Command(), "read_accepted");
    // Nothing was queued for the callers, yet the client's next request already finds a result.
    // The empty read below goes the same way.
    EXPECT_EQ(TakeRead(harness, 0), nullptr);
    const Message uncalledShort = harness.Ask(IpcTools::MakeCallRequest(id, {true, true}));
    ASSERT_EQ(uncalledShort.Command(), "called_1d_read");
    EXPECT_EQ(IpcTools::CalledRead1dMessageData(uncalledShort).TotalEvents(), 0u);
    EXPECT_EQ(IpcTools::CalledRead1dMessageData(uncalledShort).TotalBases(), 0u);
    ASSERT_EQ(harness.Ask(RawBlock(id, 0, 1, "empty", 3, 0, {}, 0)).Command(), "read_accepted");
    ASSERT_EQ(harness.Ask(IpcTools::MakeCallRequest(id, {true, true})).Command(), "called_1d_read");
    ASSERT_EQ(harness.Ask(RawBlock(id, 0, 1, "bases", 1, 0, Ramp(30), 30)).Command(), "read_accepted");
    ASSERT_EQ(harness.Ask(RawBlock(id, 0, 1, "four", 2, 0, Ramp(30), 30)).Command(), "read_accepted");
    // Reads of one priority come out in the order they were sent, so this is "bases" and the next
    // one is "four". Tag 1 could be used again because the read "short" has already gone back.
    auto uncalled = TakeRead(harness, 0);
    ASSERT_NE(uncalled, nullptr);
    uncalled->sequence = "AC";  // bases without events
    uncalled->qstring = "!!";
    harness.Handler().PassCalledRead(*uncalled, 0);
    auto exact = TakeRead(harness, 0);
    ASSERT_NE(exact, nullptr);
    FakeCall(*exact, 4, "ACG");
    harness.Handler().PassCalledRead(*exact, 0);

    const Message none = harness.Ask(IpcTools::MakeCallRequest(id, {false, false}));
    ASSERT_EQ(none.Command(), "called_1d_read");
    const IpcTools::CalledRead1dMessageData first(none);
    EXPECT_EQ(first.BlockCount(), 1u);
    EXPECT_EQ(first.NumEvents(), 0u);
    EXPECT_EQ(first.TotalEvents(), 0u);
    EXPECT_EQ(first.Sequence(), "AC");
    // Exactly max_block_size events: one block, and no section not asked for.
    const Message one = harness.Ask(IpcTools::MakeCallRequest(id, {false, false}));
    ASSERT_EQ(one.Command(), "called_1d_read");
    const IpcTools::CalledRead1dMessageData second(one);
    EXPECT_EQ(second.BlockCount(), 1u);
    EXPECT_EQ(second.NumEvents(), 4u);
    EXPECT_EQ(second.Moves().size(), 0u);
    EXPECT_EQ(second.Trace().size(), 0u);
    EXPECT_EQ(second.Posteriors().size(), 0u);
    EXPECT_EQ(harness.Ask(IpcTools::MakeCallRequest(id, {true, true})).Command(), "none_pending");
    // Each read handed back counts, in however many blocks it went.
    EXPECT_EQ(IpcTools::ReadStatistics(harness.Ask(Message(0, "get_statistics"))).reads_returned, 4u);
}

TEST(SocketDataHandlerTest, MalformedBlocksAndRequestsAreBadRequestsAndServiceGoesOn) {
    Harness harness({"KIT-A"}, 2, 2000, 50000, false);
    const std::int32_t id = Connect(harness, "m").ClientId();
    const auto half = Ramp(5);
    // A read being collected: block 0 of 2, tag 9.
    ASSERT_EQ(harness.Ask(RawBlock(id, 0, 2, "r9", 9, 0, half, 10)).Command(), "read_accepted");
    // Each block holds five samples, and the first five rows use tags that are not on the server,
    // so every row has one fault of its own. The last row uses tag 9, which is being collected,
    // under another read id.
    const struct {
        const char* what;
        Message block;
    } cases[] = {
        {"block 5 of 2", RawBlock(id, 5, 2, "x", 1, 0, half, 10)},
        {"count 0", RawBlock(id, 0, 0, "x", 2, 0, half, 10)},
        {"tag 2^48", RawBlock(id, 0, 1, "x", kTagLimit, 0, half, 5)},
        {"more samples than the read", RawBlock(id, 0, 1, "x", 3, 0, half, 4)},
        {"one block short of its total", RawBlock(id, 0, 1, "x", 4, 0, half, 6)},
        {"changed read id", RawBlock(id, 1, 2, "other", 9, 0, half, 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Message reply = harness.Ask(c.block);
        EXPECT_EQ(reply.Command(), "bad_request");
        EXPECT_EQ(reply.Type(), IpcTools::MessageType::Simple);
    }
    // The changed head dropped read 9: it starts over, and a repeated block
    // drops it again.
    EXPECT_EQ(harness.Ask(RawBlock(id, 1, 2, "r9", 9, 0, half, 10)).Command(), "read_accepted");
    EXPECT_EQ(harness.Ask(RawBlock(id, 1, 2, "r9", 9, 0, half, 10)).Command(), "bad_request");
    EXPECT_EQ(harness.Ask(RawBlock(id, 0, 2, "r9", 9, 0, half, 10)).Command(), "read_accepted");
    // Five samples are held and six more arrive, 11 for a read of 10. The read is dropped again,
    // so both blocks are sent once more below.
    EXPECT_EQ(harness.Ask(RawBlock(id, 1, 2, "r9", 9, 0, Ramp(6), 10)).Command(), "bad_request");
    // Blocks out of order complete a read.
    EXPECT_EQ(harness.Ask(RawBlock(id, 1, 2, "r9", 9, 0, half, 10)).Command(), "read_accepted");
    EXPECT_EQ(harness.Ask(RawBlock(id, 0, 2, "r9", 9, 0, half, 10)).Command(), "read_accepted");
    auto read = TakeRead(harness, 0);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->raw.size(), 10u);
    // Tag 9 was started several times, but only one complete read came of it.
    EXPECT_EQ(TakeRead(harness, 0), nullptr);

    using quarro_test::ipc::GeneralFrame;
    const quarro_test::ipc::Frame requests[] = {
        GeneralFrame(id, "get_called_read", {1, 0, 0, 0}),
        GeneralFrame(id, "get_called_read", std::vector<std::uint8_t>(12)),
        GeneralFrame(id, "get_called_block", {1, 0, 0, 0}),
        GeneralFrame(id, "get_called_block", {}),
    };
    for (const auto& frame : requests) {
        EXPECT_EQ(harness.Ask(frame).Command(), "bad_request");
    }
    // Three tags that cannot be served: one that was never sent, one at the limit, and one whose
    // read has no call yet.
    EXPECT_EQ(harness.Ask(IpcTools::MakeBlockRequest(id, 12345)).Command(), "bad_request");
    EXPECT_EQ(harness.Ask(IpcTools::MakeBlockRequest(id, kTagLimit)).Command(), "bad_request");
    // Read 9 is on the server but not cut into blocks yet.
    EXPECT_EQ(harness.Ask(IpcTools::MakeBlockRequest(id, 9)).Command(), "bad_request");
    EXPECT_EQ(harness.Configs().size(), 1u);
    EXPECT_TRUE(harness.Handler().IsActive());
}

TEST(SocketDataHandlerTest, CollectingSlotsAreSharedAndFreedByDisconnect) {
    // The third argument allows two reads to be collected at a time. A read gives up its place
    // when its last block arrives: "r3" is refused while "r1" and "r2" are incomplete and accepted
    // once "r1" is complete.
    Harness harness({"KIT-A"}, 2, 2, 50000, false);
    const std::int32_t a = Connect(harness, "m").ClientId();
    const auto half = Ramp(5);
    EXPECT_EQ(harness.Ask(RawBlock(a, 0, 2, "r1", 1, 0, half, 10)).Command(), "read_accepted");
    EXPECT_EQ(harness.Ask(RawBlock(a, 0, 2, "r2", 2, 0, half, 10)).Command(), "read_accepted");
    EXPECT_EQ(harness.Ask(RawBlock(a, 0, 2, "r3", 3, 0, half, 10)).Command(), "not_ready");
    // A block of a read being collected is never refused for the limit.
    EXPECT_EQ(harness.Ask(RawBlock(a, 1, 2, "r1", 1, 0, half, 10)).Command(), "read_accepted");
    EXPECT_EQ(harness.Ask(RawBlock(a, 0, 2, "r3", 3, 0, half, 10)).Command(), "read_accepted");
    EXPECT_EQ(harness.Ask(Message(a, "disconnect")).Command(), "disconnected");
    // Its partial and queued reads went with it.
    EXPECT_EQ(TakeRead(harness, 0), nullptr);

    const std::int32_t b = Connect(harness, "m").ClientId();
    const std::int32_t c = Connect(harness, "m").ClientId();
    EXPECT_EQ(harness.Ask(RawBlock(b, 0, 2, "b1", 1, 0, half, 10)).Command(), "read_accepted");
    // c has sent nothing yet, so b may take both slots; once c sends, each
    // has a share of one.
    EXPECT_EQ(harness.Ask(RawBlock(b, 0, 2, "b2", 2, 0, half, 10)).Command(), "read_accepted");
    // At this point b holds both places, so c has to wait. When "b1" completes, b holds one and c
    // takes the other. Then "b3" is refused, as both places are taken and b already has its share
    // of one.
    EXPECT_EQ(harness.Ask(RawBlock(c, 0, 2, "c1", 1, 0, half, 10)).Command(), "not_ready");
    EXPECT_EQ(harness.Ask(RawBlock(b, 1, 2, "b1", 1, 0, half, 10)).Command(), "read_accepted");
    EXPECT_EQ(harness.Ask(RawBlock(c, 0, 2, "c1", 1, 0, half, 10)).Command(), "read_accepted");
    EXPECT_EQ(harness.Ask(RawBlock(b, 0, 2, "b3", 3, 0, half, 10)).Command(), "not_ready");
}

TEST(SocketDataHandlerTest, ReadsOfAGoneClientNeverReachTheNextHolderOfItsId) {
    Harness harness({"KIT-A"}, 2, 2000, 50000, false);
    const std::int32_t a = Connect(harness, "m").ClientId();
    ASSERT_EQ(harness.Ask(RawBlock(a, 0, 1, "queued", 1, 0, Ramp(20), 20)).Command(), "read_accepted");
    ASSERT_EQ(harness.Ask(RawBlock(a, 0, 1, "calling", 2, 0, Ramp(20), 20)).Command(), "read_accepted");
    // The read taken is the one sent first, with the id "queued"; the one with the id "calling"
    // stays in the queue. The disconnect therefore meets one read out for calling and one still
    // waiting, and both must vanish.
    auto calling = TakeRead(harness, 0);
    ASSERT_NE(calling, nullptr);
    ASSERT_EQ(harness.Ask(Message(a, "disconnect")).Command(), "disconnected");
    FakeCall(*calling, 4, "ACGT");
    harness.Handler().PassCalledRead(*calling, 0);  // dropped, silently
    EXPECT_EQ(TakeRead(harness, 0), nullptr);
    const std::int32_t b = Connect(harness, "m").ClientId();
    EXPECT_EQ(harness.Ask(IpcTools::MakeCallRequest(b, {true, true})).Command(), "none_pending");
    // A call nobody is waiting for is dropped too.
    AsyncCaller::ReadHolder1D stray;
    // The holder never came from GetRead, so its owner is filled in by hand: a connected client,
    // but a tag that it never sent.
    stray.info.client_id = b;
    stray.info.read_tag = 77;
    harness.Handler().PassCalledRead(stray, 0);
    EXPECT_EQ(harness.Ask(IpcTools::MakeCallRequest(b, {true, true})).Command(), "none_pending");
}

TEST(SocketDataHandlerTest, HighPriorityReadIsTakenFirst) {
    Harness harness({"KIT-A"}, 2, 2000, 50000, false);
    const std::int32_t id = Connect(harness, "m").ClientId();
    for (std::uint64_t tag = 1; tag <= 3; ++tag) {
        // Eight samples cover at least one model step of five, so these reads are queued and not
        // sent straight back uncalled.
        ASSERT_EQ(harness.Ask(RawBlock(id, 0, 1, "n" + std::to_string(tag), tag, 0, Ramp(8), 8)).Command(),
                  "read_accepted");
    }
    ASSERT_EQ(harness.Ask(RawBlock(id, 0, 1, "high", 4, 1, Ramp(8), 8)).Command(), "read_accepted");
    // Sent last but with priority 1, this read is found at once, past the three waiting ones.
    // Priority 0 then starts with the oldest, "n1".
    auto high = TakeRead(harness, 1);
    ASSERT_NE(high, nullptr);
    EXPECT_EQ(high->info.read_id, "high");
    EXPECT_EQ(high->GetPriority(), 1);
    EXPECT_EQ(TakeRead(harness, 0)->info.read_id, "n1");
}

TEST(SocketDataHandlerTest, ManyClientsPassAndFetchReadsAtOnce) {
    Harness harness({"KIT-A"}, 4, 2000, 50, true);
    constexpr int kClients = 4;
    constexpr int kReads = 3;
    constexpr std::uint32_t kSamples = 1500;
    std::atomic<int> failures{0};
    // Each thread writes only to its own text, so the texts need no lock; they are read after the
    // threads have been joined.
    std::vector<std::string> problems(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            IpcTools::ClientBase client(harness.Address(), 10000);
            auto fail = [&](const std::string& why) {
                ++failures;
                problems[c] += why + "; ";
            };
            auto ask = [&](Message request) {
                Message reply;
                if (!client.Request(request, reply)) {
                    fail("unanswered " + request.Command());
                    client.ResetSocket();
                }
                return reply;
            };
            const std::int32_t id = ask(IpcTools::MakeConnectRequest("m:KIT-A:false")).ClientId();
            // All clients use tags 1 to 3 at the same time, which works only if the server keeps
            // the tags of different clients apart.
            for (std::uint64_t tag = 1; tag <= kReads; ++tag) {
                std::vector<std::int16_t> signal(kSamples);
                for (std::uint32_t i = 0; i < kSamples; ++i) {
                    signal[i] = static_cast<std::int16_t>(400 + 60 * std::sin((i + 97 * c) * 0.07) +
                                                          30 * (((i + tag) / 7) % 4));
                }
                const std::vector<std::int16_t> front(signal.begin(), signal.begin() + kSamples / 2);
                const std::vector<std::int16_t> back(signal.begin() + kSamples / 2, signal.end());
                // The id holds both the client and the tag. When a call comes back, the same id is
                // built from its tag, so a read that belongs to another client is noticed.
                const std::string readId = "c" + std::to_string(c) + "-r" + std::to_string(tag);
                // The second block first: order does not matter.
                for (const auto& [index, part] : {std::pair{1, &back}, std::pair{0, &front}}) {
                    const Message reply = ask(
                        RawBlock(id, static_cast<std::uint16_t>(index), 2, readId, tag, 0, *part, kSamples));
                    if (reply.Command() != "read_accepted") {
                        fail("block refused: " + reply.Command());
                    }
                }
            }
            std::set<std::uint64_t> returned;
            const auto deadline = std::chrono::steady_clock::now() + 300s;
            while (std::chrono::steady_clock::now() < deadline) {
                const Message first = ask(IpcTools::MakeCallRequest(id, {true, false}));
                // "none_pending" is the regular way out: everything sent has been fetched. If the
                // deadline ends the loop instead, the number of returned reads below is too small
                // and the test fails.
                if (first.Command() == "none_pending") {
                    break;
                }
                if (first.Command() == "none available") {
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
                if (first.Command() != "called_1d_read" || first.ClientId() != id) {
                    fail("unexpected " + first.Command());
                    break;
                }
                const IpcTools::CalledRead1dMessageData head(first);
                const std::uint64_t tag = head.ReadTag();
                if (head.ReadId() != "c" + std::to_string(c) + "-r" + std::to_string(tag)) {
                    fail("foreign read " + head.ReadId());
                }
                std::uint64_t events = head.NumEvents();
                for (std::uint32_t i = 1; i < head.BlockCount(); ++i) {
                    const Message block = ask(IpcTools::MakeBlockRequest(id, tag));
                    if (block.Command() != "called_1d_read") {
                        fail("block " + std::to_string(i) + ": " + block.Command());
                        break;
                    }
                    events += IpcTools::CalledRead1dMessageData(block).NumEvents();
                }
                // A read without events counts as a failure as well, since 1500 samples are enough
                // for a call. When a block was missing above, the sum falls short and a second
                // problem is noted.
                if (events != head.TotalEvents() || events == 0) {
                    fail("events " + std::to_string(events));
                }
                returned.insert(tag);
            }
            // The tags are kept in a set, so a read delivered twice does not make up for a missing
            // one.
            if (returned.size() != kReads) {
                fail("returned " + std::to_string(returned.size()));
            }
            if (ask(Message(id, "disconnect")).Command() != "disconnected") {
                fail("disconnect");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& text : problems) {
        EXPECT_TRUE(text.empty()) << text;
    }
    EXPECT_EQ(failures, 0);
    const auto statistics = IpcTools::ReadStatistics(harness.Ask(Message(0, "get_statistics")));
    // 4 clients with 3 reads each give 12. The clients have disconnected by now, so the total does
    // not depend on who is still connected.
    EXPECT_EQ(statistics.reads_received, std::uint64_t{kClients * kReads});
    EXPECT_TRUE(harness.Handler().IsActive());
}

TEST(SocketDataHandlerTest, ClientIdsComeBackInTurnAndNeverCarryAnEarlierHoldersCall) {
    Harness harness({"KIT-A"}, 2, 2000, 50000, false);
    // Client 0 leaves while a read of tag 5 is being called.
    ASSERT_EQ(Connect(harness, "m").ClientId(), 0);
    ASSERT_EQ(harness.Ask(RawBlock(0, 0, 1, "old", 5, 0, Ramp(20), 20)).Command(), "read_accepted");
    auto calling = TakeRead(harness, 0);
    ASSERT_NE(calling, nullptr);
    ASSERT_EQ(harness.Ask(Message(0, "disconnect")).Command(), "disconnected");
    // Ids go in turn, skipping none that is free: id 0 comes back only when
    // every other one has had its turn; then none is free.
    for (int i = 1; i < 65536; ++i) {
        ASSERT_EQ(Connect(harness, "m").ClientId(), i);
    }
    ASSERT_EQ(Connect(harness, "m").ClientId(), 0);
    // Ids 1 to 65535 and the new 0 are all connected, which uses up the 2^16 values. The next
    // client gets an error text, not an id already in use.
    const std::string full = BadRequestText(Connect(harness, "m"));
    EXPECT_EQ(full.rfind("No free client id: all 65536 are in use;", 0), 0u) << full;

    // The new client 0 waits with its tag 5 until the old call is back, and
    // never gets that call.
    EXPECT_EQ(harness.Ask(RawBlock(0, 0, 1, "new", 5, 0, Ramp(20), 20)).Command(), "not_ready");
    FakeCall(*calling, 4, "ACGT");
    harness.Handler().PassCalledRead(*calling, 0);
    EXPECT_EQ(harness.Ask(IpcTools::MakeCallRequest(0, {true, true})).Command(), "none_pending");
    EXPECT_EQ(harness.Ask(RawBlock(0, 0, 1, "new", 5, 0, Ramp(20), 20)).Command(), "read_accepted");
    EXPECT_EQ(TakeRead(harness, 0)->info.read_id, "new");

    // The search for a free id goes on from the last one given out, which was 0. It passes the ids
    // in use and reaches 5 first, then 9.
    ASSERT_EQ(harness.Ask(Message(5, "disconnect")).Command(), "disconnected");
    ASSERT_EQ(harness.Ask(Message(9, "disconnect")).Command(), "disconnected");
    EXPECT_EQ(Connect(harness, "m").ClientId(), 5);
    EXPECT_EQ(Connect(harness, "m").ClientId(), 9);
}

TEST(SocketDataHandlerTest, AClientWhoseCallsFillItsShareWaitsUntilItFetches) {
    // 1 MB for calls waiting to be fetched: 500 kB for each of two clients.
    Harness harness({"KIT-A"}, 2, 2000, 50000, false, {"--max_output_mb", "1"});
    const std::int32_t a = Connect(harness, "m").ClientId();
    const std::int32_t b = Connect(harness, "m").ClientId();
    ASSERT_EQ(harness.Ask(RawBlock(a, 0, 1, "a1", 1, 0, Ramp(30), 30)).Command(), "read_accepted");
    ASSERT_EQ(harness.Ask(RawBlock(a, 0, 1, "a2", 2, 0, Ramp(30), 30)).Command(), "read_accepted");
    ASSERT_EQ(harness.Ask(RawBlock(b, 0, 1, "b1", 1, 0, Ramp(30), 30)).Command(), "read_accepted");
    auto first = TakeRead(harness, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->info.read_id, "a1");
    // Each event takes 1 move byte, 8 state bytes and 3 floats of 4 bytes, 21 in all; 30000 of
    // them make 630000 bytes, above the share of 500 kB.
    FakeCall(*first, 30000, "ACGTACGT");  // some 630 kB
    harness.Handler().PassCalledRead(*first, 0);

    // Over its share: a's next read waits, its queued read is passed over,
    // and b's reads are called.
    EXPECT_EQ(harness.Ask(RawBlock(a, 0, 1, "a3", 3, 0, Ramp(30), 30)).Command(), "not_ready");
    // "a2" was sent before "b1" and would be next in turn. It stays in the queue and is not lost,
    // but as long as its owner is over its share GetRead skips it and then finds nothing.
    auto other = TakeRead(harness, 0);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->info.read_id, "b1");
    EXPECT_EQ(TakeRead(harness, 0), nullptr);

    // Once a has fetched its call, its reads go on.
    EXPECT_EQ(harness.Ask(IpcTools::MakeCallRequest(a, {true, true})).Command(), "called_1d_read");
    auto second = TakeRead(harness, 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->info.read_id, "a2");
    EXPECT_EQ(harness.Ask(RawBlock(a, 0, 1, "a3", 3, 0, Ramp(30), 30)).Command(), "read_accepted");
}

TEST(SocketDataHandlerTest, ReadsThatOutgrowTheInputBoundTogetherAreSentAgain) {
    // 1 MB of signal; reads of 400 kB in two blocks of 200 kB. Partial reads
    // are charged with the blocks they hold, so three can start.
    Harness harness({"KIT-A"}, 2, 2000, 50000, false, {"--max_input_mb", "1"});
    // 100000 samples of 2 bytes are 200 kB. The three first blocks together hold 600 kB; charged
    // at their full size of 400 kB, the third read could not have started.
    const auto half = Ramp(100000);
    std::int32_t ids[3];
    for (std::int32_t& id : ids) {
        id = Connect(harness, "m").ClientId();
        ASSERT_EQ(harness.Ask(RawBlock(id, 0, 2, "r", 1, 0, half, 200000)).Command(), "read_accepted");
    }
    EXPECT_EQ(IpcTools::ReadStatistics(harness.Ask(Message(0, "get_statistics"))).partial_reads, 3u);
    // The first completes; the second no longer fits: it is dropped and
    // refused, and starts again only once there is room for all of it.
    EXPECT_EQ(harness.Ask(RawBlock(ids[0], 1, 2, "r", 1, 0, half, 200000)).Command(), "read_accepted");
    EXPECT_EQ(harness.Ask(RawBlock(ids[1], 1, 2, "r", 1, 0, half, 200000)).Command(), "not_ready");
    // The first read is complete and the second was dropped, so the one still being collected
    // belongs to the third client.
    EXPECT_EQ(IpcTools::ReadStatistics(harness.Ask(Message(0, "get_statistics"))).partial_reads, 1u);
    // Starting again needs room for the whole 400 kB, while the complete read holds 400 kB and the
    // third client's block 200 kB. Once the first call is back only the 200 kB remain, and the
    // read fits.
    EXPECT_EQ(harness.Ask(RawBlock(ids[1], 0, 2, "r", 1, 0, half, 200000)).Command(), "not_ready");
    // A read being called still holds its signal: the room comes back with
    // its call.
    auto calling = TakeRead(harness, 0);
    ASSERT_NE(calling, nullptr);
    EXPECT_EQ(harness.Ask(RawBlock(ids[1], 0, 2, "r", 1, 0, half, 200000)).Command(), "not_ready");
    FakeCall(*calling, 4, "ACGT");
    harness.Handler().PassCalledRead(*calling, 0);
    EXPECT_EQ(harness.Ask(RawBlock(ids[1], 0, 2, "r", 1, 0, half, 200000)).Command(), "read_accepted");
    EXPECT_EQ(harness.Ask(RawBlock(ids[1], 1, 2, "r", 1, 0, half, 200000)).Command(), "read_accepted");
    auto resent = TakeRead(harness, 0);
    ASSERT_NE(resent, nullptr);
    // Both halves are there again: the dropped block left nothing behind, and the read was built
    // entirely from the blocks sent the second time.
    EXPECT_EQ(resent->raw.size(), 200000u);
}

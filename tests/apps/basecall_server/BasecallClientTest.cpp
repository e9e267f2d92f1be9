// The basecall client against the real server process (registration, a
// read passed in blocks and its call fetched back, disconnection) and
// against a scripted server for the replies a real one does not give.
#include "ipc/BasecallClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/basecall_server/ClientRunSupport.h"
#include "ipc/CalledRead1dMessageData.h"
#include "ipc/MessageData.h"
#include "ipc/RawRead1dMessageData.h"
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

// Turns an exception into its text so that a test can compare it. An empty result means nothing
// was thrown; an exception not derived from std::exception passes through to the caller.
std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// Builds a synthetic read whose template covers all its samples. The tag is what the client and
// server use to match calls to reads, so a test gives each read in flight its own.
std::unique_ptr<AsyncCaller::ReadHolder1D> Read(const std::string& id, std::uint64_t tag, std::size_t samples,
                                                std::int32_t priority = 0) {
    auto read = std::make_unique<AsyncCaller::ReadHolder1D>();
    read->info.read_id = id;
    read->info.read_tag = tag;
    read->info.priority = priority;
    read->info.template_length = samples;
    read->raw.resize(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        // A sine with a period of about 126 samples on top of a three-level step that changes
        // every 9 samples. The values stay between 420 and 660, well inside int16, and are the
        // same on each run; sample 0 is 500.
        read->raw[i] = static_cast<std::int16_t>(500 + 80 * std::sin(i * 0.05) + 40 * ((i / 9) % 3));
    }
    return read;
}

// Polls the client until `count` reads of the priority are completed (or an
// error is raised, which propagates).
AsyncCaller::ReadList WaitForCompleted(BasecallClient& client, std::size_t count, std::int32_t priority = 0) {
    // GetCompletedReads adds to this list, so reads gathered over several polls build up here
    // until there are enough.
    AsyncCaller::ReadList out;
    // The limit keeps a stuck server from hanging the test. When it passes, the list is returned
    // short and without an error, so callers check its size.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        client.GetCompletedReads(out, priority);
        std::this_thread::sleep_for(5ms);
    }
    return out;
}

using server_test::RealServer;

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

        // The lengths probe the minimum of 20 events, using the stride the server reported. "edge"
        // has exactly 20 * stride samples and is sent, "short" has one fewer and is not. "high"
        // alone has priority 1, so it must come back through a separate fetch.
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
        // kTagLimit is 2^48, or 281474976710656, and is itself the first tag refused; the largest
        // one accepted is one less.
        auto huge = Read("huge", BasecallClient::kTagLimit, 4000);
        EXPECT_EQ(ErrorOf([&] { client.AddRead(*twin); }), "Read tag 1 is already in flight on the server.");
        EXPECT_EQ(ErrorOf([&] { client.AddRead(*huge); }),
                  "Read tag 281474976710656 is too large to be sent to the basecall server.");

        // Completed reads are fetched by priority: "wave", "edge" and "short" wait under 0, "high"
        // under 1. Asking for four under 0 would run into the time limit.
        AsyncCaller::ReadList normal = WaitForCompleted(client, 3);
        AsyncCaller::ReadList urgent = WaitForCompleted(client, 1, 1);
        ASSERT_EQ(normal.size(), 3u);
        ASSERT_EQ(urgent.size(), 1u);
        EXPECT_EQ(urgent.front()->GetReadTag(), 2u);
        // The short read comes back at once, uncalled.
        EXPECT_EQ(normal.front()->GetReadTag(), 4u);
        EXPECT_TRUE(normal.front()->sequence.empty());
        // Drops the uncalled short read, so the loop below sees just the two reads of this
        // priority that the server called.
        normal.pop_front();
        for (const auto& holder : normal) {
            // Casting to a reference throws std::bad_cast if the holder is of another type, which
            // fails the test instead of reading through a null pointer.
            auto& read = dynamic_cast<AsyncCaller::ReadHolder1D&>(*holder);
            SCOPED_TRACE(read.info.read_id);
            EXPECT_FALSE(read.sequence.empty());
            EXPECT_EQ(read.qstring.size(), read.sequence.size());
            ASSERT_FALSE(read.moves.empty());
            // There are eight state probabilities per move entry, so a block lost or joined twice
            // on the way back would upset this ratio or the base count below.
            EXPECT_EQ(read.state_probs.size(), 8 * read.moves.size());
            // Each move entry says how many bases were emitted at that step, so their sum has to
            // equal the length of the sequence.
            std::uint64_t bases = 0;
            for (const auto move : read.moves) {
                bases += static_cast<std::uint64_t>(move);
            }
            EXPECT_EQ(bases, read.sequence.size());
            EXPECT_EQ(read.model_stride, stride);
            // Samples trimmed from the front move template_start up and shorten template_length by
            // as much, so the sum still gives the samples passed in: 4000 for "wave" and 20 *
            // stride for "edge".
            EXPECT_EQ(read.info.template_start + read.info.template_length,
                      read.info.read_id == "wave" ? 4000u : 20 * stride);
        }
        EXPECT_FALSE(client.IsBusy());
        client.Finish();
        EXPECT_FALSE(client.IsRunning(4000, 0));
        // After Finish a read is refused by a false result, not an exception, and its samples stay
        // with the caller.
        auto late = Read("late", 9, 4000);
        EXPECT_FALSE(client.AddRead(*late));
        EXPECT_EQ(late->raw.size(), 4000u);
    }
    // The client disconnected as it went; the server ends cleanly.
    EXPECT_EQ(server.Terminate(), 0);
    EXPECT_EQ(server.process.Stdout().find("Could not disconnect"), std::string::npos);
}

// Each constructor call breaks one thing: the configuration name, the barcoding kit, a block size
// of 0, and a block size too large for a message. One server serves them all, so a refused client
// must not keep it from answering the next or from ending with 0.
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
    // The order matters because the steps answer requests in turn: the configuration look-up comes
    // first, then "connect".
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
        // Replaces the reply to "connect" and keeps the configuration list, so the constructor
        // gets past the look-up and waits in registration.
        script.back() = ScriptedServer::Hold();
        ScriptedServer server(script);
        EXPECT_EQ(
            ErrorOf([&] { BasecallClient c(server.Address(), 500, 50, 20, false, false, "m", "", false); }),
            "Server timed out in constructor.");
        // The held request is let go only once the client has given up, so a late reply cannot
        // rescue the constructor.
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
        // AddRead succeeds because the read is only handed to the worker thread here. The failure
        // shows later, when GetCompletedReads raises the error the worker met.
        ASSERT_TRUE(client.AddRead(*read));
        const std::string error = ErrorOf([&] { WaitForCompleted(client, 1); });
        EXPECT_EQ(error,
                  "Exception thrown in Caller worker thread: The basecall server lost 1 read(s) sent by "
                  "this client.");
    }
    {
        // A server that has expired the client says it does not know it:
        // the run learns why, not merely that a reply was bad.
        ScriptedServer server(Registered(5), [](const quarro_test::ipc::Frame&) {
            // This answers whatever the client sends after registering, so the result is the same
            // whether the first request passes a block or asks for a call.
            Message reply(0, "client_not_recognised");
            return ScriptedServer::Reply(BytesOf(reply));
        });
        BasecallClient client(server.Address(), 2000, 50, 20, false, false, "m", "", false);
        auto read = Read("late", 7, 1000);
        ASSERT_TRUE(client.AddRead(*read));
        EXPECT_EQ(ErrorOf([&] { WaitForCompleted(client, 1); }),
                  "Exception thrown in Caller worker thread: The basecall server at tcp://" +
                      server.Address() +
                      " no longer knows client 3: it drops clients that send and fetch nothing for its "
                      "client time-out.");
        EXPECT_FALSE(client.IsConnected());
    }
}

// A server that does not have the configuration and answers the client's
// steps of loading it wrongly, or not at all: each fails the client with
// its own text. The cases run at once; two of them wait out the client's
// 30 s of patience.
TEST(BasecallClientTest, ConfigLoadFailuresHaveClearTexts) {
    using Step = ScriptedServer::Step;
    // The small lambdas below refer to this one by reference, and the cases refer to them. They
    // have to outlive the client threads, which are joined before the test returns.
    const auto reply = [](Message message) { return ScriptedServer::Reply(BytesOf(message)); };
    const auto noConfigs = [&] { return reply(IpcTools::MakeConfigsReply({})); };
    const auto loadResult = [&](std::uint8_t result) { return reply(IpcTools::MakeLoadConfigReply(result)); };
    struct Case {
        const char* name;
        // Gets the command word of a request and chooses the reply, so a case can answer the
        // configuration look-up and the load request differently.
        std::function<Step(const std::string& word)> answer;
        std::string error;
    };
    // The load results used are 0 for accepted, 2 for busy and 3 for a value the client does not
    // know. In the last case the load is accepted but the list stays empty, so the client gives up
    // waiting for the name to appear.
    const std::vector<Case> cases = {
        {"configs unanswered", [](const std::string&) { return ScriptedServer::Hold(); },
         "Could not get configs from server (no response or invalid response)."},
        {"configs answered with another word",
         [&](const std::string&) { return reply(Message(0, "connected")); },
         "Could not get details from server (invalid response)."},
        {"load unanswered",
         [&](const std::string& word) {
             return word == "load_config" ? ScriptedServer::Hold() : noConfigs();
         },
         "Could not request config load on server (no response or invalid response)."},
        {"load answered with another word",
         [&](const std::string& word) {
             return word == "load_config" ? reply(Message(0, "configs")) : noConfigs();
         },
         "Could not request config load on server (invalid response)."},
        {"load result unknown",
         [&](const std::string& word) { return word == "load_config" ? loadResult(3) : noConfigs(); },
         "Server failed to accept config 'm', aborting config load."},
        {"busy for ever",
         [&](const std::string& word) { return word == "load_config" ? loadResult(2) : noConfigs(); },
         "Server reported it was loading other configs for over 30s, aborting config load."},
        {"loaded but never listed",
         [&](const std::string& word) { return word == "load_config" ? loadResult(0) : noConfigs(); },
         "Server did not load requested config 'm' in a timely fashion!"},
    };
    // Sized before the threads start, so each thread writes its own element without a lock and no
    // element moves while another thread is writing.
    std::vector<std::string> errors(cases.size());
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // i is copied because the loop goes on changing it while the threads run; the rest is
        // shared by reference and stays alive until the joins.
        clients.emplace_back([&, i] {
            ScriptedServer server({}, [&](const quarro_test::ipc::Frame& request) {
                return cases[i].answer(Parse(request).Command());
            });
            // ErrorOf also keeps the exception inside the thread. One that escaped a std::thread
            // function would end the whole test program.
            errors[i] = ErrorOf(
                [&] { BasecallClient c(server.Address(), 500, 50, 20, false, false, "m", "", false); });
        });
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The join comes before the read of errors[i]: it guarantees that the thread has finished
        // writing it.
        clients[i].join();
        EXPECT_EQ(errors[i], cases[i].error) << cases[i].name;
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
    // Refusing the registration ends the constructor with a known text, so five scripted replies
    // are enough and no further requests need an answer.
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
    // The client looks at the list twice before it asks for the load, then looks again and
    // connects only once "m" is listed.
    EXPECT_EQ(words, (std::vector<std::string>{"get_configs", "get_configs", "load_config", "get_configs",
                                               "connect"}));
    ASSERT_EQ(requests.size(), 5u);
    const Message connect = Parse(requests.back());
    // The payload joins the configuration name, the kits and the constructor's last argument with
    // colons. The two kits stay one field, separated by a space.
    EXPECT_EQ(IpcTools::ReadPayloadText(connect), "m:K1 K2:true");
}

// A called block of the read tagged 7 with two blocks in all.
Message CalledBlock(std::uint64_t tag, std::uint16_t index, std::uint32_t events,
                    std::uint32_t total_events) {
    // Builds block `index` of two for client 3. It carries `events` of `total_events` events and 2
    // of the read's 4 bases, so two blocks with 3 of 6 events each make up a whole read.
    Message block(3, index, 2, "called_1d_read", "r", tag, 0, events, total_events, 0, 2, 4, true, true,
                  false, false, "", "", {});
    // The view writes into the block's own payload, so the sequence and qualities travel with the
    // returned message. Both texts are 2 long, matching the base count given above.
    const IpcTools::CalledRead1dMessageData view(block);
    view.WriteSequence("AC");
    view.WriteQualities("##");
    return block;
}

// Called blocks of the read tagged 7 that do not fit it: a first block of
// a read this client did not send (another client's tag), further blocks
// that do not continue block 0.
TEST(BasecallClientTest, CalledBlocksThatDoNotFitTheReadAreErrors) {
    struct Case {
        const char* name;
        std::uint64_t tag;
        std::uint32_t events;
        std::string error;
        // Defaults to the tag that was sent, so block 0 fits and the mismatch lies in block 1. The
        // last case sets 9 to make block 0 itself the wrong one.
        std::uint64_t first = 7;  // the tag of block 0
    };
    // Block 0 carries 3 of 6 events. In the first case the count fits (3 + 3 = 6) but the tag is
    // 8, not 7. In the second the tag fits but 3 + 5 = 8 is more than 6.
    const std::vector<Case> cases = {
        {"foreign tag", 8, 3, "block 1 does not continue read tag 7"},
        {"more events than the read", 7, 5, "block 1 carries more events or bases than the read"},
        {"first block of another client's read", 7, 3, "Returned read does not belong to this client.", 9},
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
                reply = CalledBlock(c.first, 0, 3, 6);
            } else {
                // Requests other than passing a block or asking for a called read end up here,
                // including the one for the rest of the call after block 0 announced two blocks.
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

// The whole call of a read in one block: three events, "AC".
Message WholeCall(std::uint64_t tag) {
    // Block 0 of 1: the events (3 of 3) and bases (2 of 2) equal the totals, so the client has the
    // full call without asking for more.
    Message block(3, 0, 1, "called_1d_read", "r", tag, 0, 3, 3, 0, 2, 2, true, true, false, false, "", "",
                  {});
    const IpcTools::CalledRead1dMessageData view(block);
    view.WriteSequence("AC");
    view.WriteQualities("##");
    return block;
}

// The (tag, block index) of every "pass_read_1d" a scripted server got.
std::vector<std::pair<std::uint64_t, std::uint16_t>> PassedBlocks(const ScriptedServer& server) {
    // Keeps the order of arrival and the repeats, so a read sent again shows up as a second run of
    // blocks from index 0.
    std::vector<std::pair<std::uint64_t, std::uint16_t>> passed;
    for (const auto& frame : server.Requests()) {
        Message parsed = Parse(frame);
        if (parsed.Command() == "pass_read_1d") {
            const IpcTools::RawRead1dMessageData view(parsed);
            passed.emplace_back(view.ReadTag(), view.BlockIndex());
        }
    }
    return passed;
}

TEST(BasecallClientTest, BusyLoadIsAskedAgainEveryHalfSecondThenTheBareNameRegisters) {
    // Result 2 twice, then 0; the configuration is listed on the next look.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> seen;
    int loads = 0;
    IpcTools::ConfigRecord record;
    record.name = "m";
    record.model_type = "flipflop";
    record.stride = 5;
    ScriptedServer server({}, [&](const quarro_test::ipc::Frame& request) {
        Message parsed = Parse(request);
        const std::string word = parsed.Command();
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(word, std::chrono::steady_clock::now());
        Message reply;
        if (word == "get_configs") {
            reply = IpcTools::MakeConfigsReply(loads < 3 ? std::vector<IpcTools::ConfigRecord>{}
                                                         : std::vector<IpcTools::ConfigRecord>{record});
        } else if (word == "load_config") {
            // The count goes up before the comparison: the first and second requests give 1 and 2
            // and are answered busy, the third gives 3 and is accepted. From then on the look-up
            // above lists the configuration.
            reply = IpcTools::MakeLoadConfigReply(++loads < 3 ? 2 : 0);
        } else if (word == "connect") {
            reply = Message(3, "connected");
        } else {
            reply = Message(3, "disconnected");
        }
        return ScriptedServer::Reply(BytesOf(reply));
    });
    {
        // The client lives in its own block so that its destructor has run, and "disconnect" has
        // been sent, before the requests are examined.
        BasecallClient client(server.Address(), 2000, 50, 20, false, false, "m", "", false);
        EXPECT_EQ(client.ClientId(), 3);
        EXPECT_EQ(client.model_stride, 5u);
    }
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> words;
    for (const auto& [word, when] : seen) {
        words.push_back(word);
    }
    EXPECT_EQ(words, (std::vector<std::string>{"get_configs", "get_configs", "load_config", "load_config",
                                               "load_config", "get_configs", "connect", "disconnect"}));
    ASSERT_EQ(seen.size(), 8u);
    // Entries 2, 3 and 4 are the three load requests, so each of the last two is measured against
    // the one before it. The bound is 10 ms under half a second because the times are taken on
    // arrival, where delays vary.
    for (const std::size_t i : {3, 4}) {
        EXPECT_GE(seen[i].second - seen[i - 1].second, 490ms) << "load request " << i;
    }
    // No kits: the bare name and its NUL, nothing more.
    const Message connect = Parse(server.Requests()[6]);
    const IpcTools::GeneralMessageData payload(connect);
    ASSERT_EQ(payload.DataSize(), 2u);
    EXPECT_EQ(payload.Data()[0], 'm');
    EXPECT_EQ(payload.Data()[1], 0);
}

TEST(BasecallClientTest, NotReadyResendsTheReadFromItsFirstBlock) {
    // Blocks of 50 events at stride 5: a 400-sample read goes in two. Block 0
    // is refused twice, then block 1 once (the server dropped what it had of
    // the read, short of room): each time the read goes again from block 0.
    std::atomic<int> refusals{0};
    std::atomic<int> accepted{0};
    ScriptedServer server(Registered(5), [&](const quarro_test::ipc::Frame& request) {
        Message parsed = Parse(request);
        const std::string word = parsed.Command();
        Message reply;
        if (word == "pass_read_1d") {
            const bool first = IpcTools::RawRead1dMessageData(parsed).BlockIndex() == 0;
            // Block 0 is refused while fewer than two refusals were given, block 1 only when there
            // were exactly two. The third refusal takes the counter to 3, so neither condition
            // holds again and the last attempt goes through.
            const bool refuse = first ? refusals < 2 : refusals == 2;
            refusals += refuse ? 1 : 0;
            // A refusal drops the blocks already taken, so the count starts again from 0. It
            // reaches 2 only when blocks 0 and 1 are accepted one after the other.
            accepted = refuse ? 0 : accepted + 1;
            reply = Message(3, refuse ? "not_ready" : "read_accepted");
        } else if (word == "get_called_read") {
            // The call is offered only after a complete attempt. A client that resumed at block 1
            // after the refusal would never get there and would wait in vain.
            reply = accepted == 2 ? WholeCall(7) : Message(3, "none available");
        } else {
            reply = Message(3, "disconnected");
        }
        return ScriptedServer::Reply(BytesOf(reply));
    });
    {
        BasecallClient client(server.Address(), 2000, 50, 20, false, false, "m", "", false);
        // 99 samples at stride 5 are 19 whole events, one short of the minimum of 20, so this read
        // is completed without the server.
        auto shortRead = Read("short", 6, 20 * 5 - 1);
        auto read = Read("r", 7, 400);
        ASSERT_TRUE(client.AddRead(*shortRead));
        ASSERT_TRUE(client.AddRead(*read));
        AsyncCaller::ReadList done = WaitForCompleted(client, 2);
        ASSERT_EQ(done.size(), 2u);
        EXPECT_EQ(done.front()->GetReadTag(), 6u);
        EXPECT_EQ(done.back()->GetReadTag(), 7u);
        EXPECT_EQ(dynamic_cast<AsyncCaller::ReadHolder1D&>(*done.back()).sequence, "AC");
        client.Finish();
        client.GetCompletedReads(done, 0);
        EXPECT_EQ(done.size(), 2u);  // one call, handed out once
    }
    // The short read is never sent; the refused read goes again from block 0.
    using Passed = std::vector<std::pair<std::uint64_t, std::uint16_t>>;
    // Two refusals of block 0, then block 0 accepted and block 1 refused, then both accepted: six
    // passes for a read of two blocks. Tag 6 does not appear.
    EXPECT_EQ(PassedBlocks(server), (Passed{{7, 0}, {7, 0}, {7, 0}, {7, 1}, {7, 0}, {7, 1}}));
}

TEST(BasecallClientTest, TakesTwentyOneReadsWhileNonePassesAndRefusesTheNext) {
    // Atomic because the test body switches it while the handler may be reading it for a request.
    std::atomic<bool> ready{false};
    ScriptedServer server(Registered(5), [&](const quarro_test::ipc::Frame& request) {
        Message parsed = Parse(request);
        const std::string word = parsed.Command();
        Message reply;
        if (word == "pass_read_1d") {
            reply = Message(3, ready ? "read_accepted" : "not_ready");
        } else if (word == "get_called_read") {
            reply = Message(3, "none available");
        } else {
            reply = Message(3, "disconnected");
        }
        return ScriptedServer::Reply(BytesOf(reply));
    });
    BasecallClient client(server.Address(), 2000, 50, 20, false, false, "m", "", false);
    std::vector<std::unique_ptr<AsyncCaller::ReadHolder1D>> reads;
    for (std::uint64_t tag = 1; tag <= 22; ++tag) {
        reads.push_back(Read("r" + std::to_string(tag), tag, 400));
    }
    for (std::size_t i = 0; i < 21; ++i) {
        EXPECT_TRUE(client.AddRead(*reads[i])) << "read " << i + 1;
    }
    // The reads before this one fill what the client will hold while the server takes none. The
    // 22nd gets false instead of an exception or a wait, so a caller can keep it and offer it
    // again.
    EXPECT_FALSE(client.AddRead(*reads[21]));
    EXPECT_EQ(reads[21]->raw.size(), 400u);  // refused, left as it was
    // Once the server takes reads, the pending list drains and the refused
    // read is taken on a later offer.
    ready = true;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool taken = false;
    // Stops at the first success, since offering the read again would repeat a tag the client
    // already holds. The pause gives the worker time to pass reads on.
    while (!taken && std::chrono::steady_clock::now() < deadline) {
        taken = client.AddRead(*reads[21]);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(taken);
}

TEST(BasecallClientTest, AnIdleClientChecksInSoTheServerKeepsIt) {
    // Nothing to send for longer than the server's client time-out, as when
    // a run waits for its next input file.
    RealServer server({"--client_timeout", "12"});
    ASSERT_FALSE(server.port.empty());
    BasecallClient client(server.port, 2000, 50, 20, false, false, "m", "", false);
    // 16 s is longer than the 12 s after which the server drops a silent client, so the read below
    // can be called only if the client made itself heard meanwhile.
    std::this_thread::sleep_for(16s);
    auto read = Read("late", 1, 2000);
    ASSERT_TRUE(client.AddRead(*read));
    EXPECT_EQ(WaitForCompleted(client, 1).size(), 1u);
    const auto statistics = server.Statistics();
    ASSERT_TRUE(statistics);
    // Read while the client is still registered. It rules out that the server expired the client
    // and the call came through in some other way.
    EXPECT_EQ(statistics->clients_expired, 0u);
    client.Finish();
}

TEST(BasecallClientTest, DisconnectLeavesAndTerminateStopsTheRealServer) {
    RealServer server;
    ASSERT_FALSE(server.port.empty());
    // Two clients are needed to tell the calls apart: Disconnect ends one registration and leaves
    // the server running for the other, while Terminate stops the process.
    BasecallClient leaving(server.port, 2000, 50, 20, false, false, "m", "", false);
    BasecallClient last(server.port, 2000, 50, 20, false, false, "m", "", false);
    leaving.Disconnect();
    EXPECT_FALSE(leaving.IsConnected());
    // A disconnected client refuses the read with false and does not throw. The temporary read
    // lives until the end of the full expression, which covers the call.
    EXPECT_FALSE(leaving.AddRead(*Read("r", 1, 4000)));
    last.Terminate();
    EXPECT_FALSE(last.IsConnected());
    // The process is only waited for, not told to stop by the test, so its exit comes from the
    // client's Terminate. An empty result means it was still running after 60 s.
    const auto code = server.process.Wait(60s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
}

TEST(BasecallClientTest, ReconnectAfterATimeOutRegistersAgainAndCallsNewReads) {
    // The first pass is never answered; after the reconnection (the
    // configuration looked up again, "connect" without a trimming field)
    // the server takes reads and calls them.
    std::vector<ScriptedServer::Step> script = Registered(5);
    // This third step holds the first request after registration, which makes the client time out.
    // The look-up and "connect" replies that follow are used up by Reconnect, and only then does
    // the handler take over.
    script.push_back(ScriptedServer::Hold());
    IpcTools::ConfigRecord record;
    record.name = "m";
    record.model_type = "flipflop";
    record.stride = 5;
    Message configs = IpcTools::MakeConfigsReply({record});
    // The new registration gets id 4 instead of 3, so the test can see that the client took the id
    // from the second reply.
    Message connected(4, "connected");
    script.push_back(ScriptedServer::Reply(BytesOf(configs)));
    script.push_back(ScriptedServer::Reply(BytesOf(connected)));
    ScriptedServer server(script, [](const quarro_test::ipc::Frame& request) {
        Message parsed = Parse(request);
        const std::string word = parsed.Command();
        Message reply;
        if (word == "pass_read_1d") {
            reply = Message(4, "read_accepted");
        } else if (word == "get_called_read") {
            // The call carries tag 8, the read added after the reconnection. The read tagged 7 was
            // given up, so a call for it would match nothing the client has in flight.
            reply = WholeCall(8);
        } else {
            reply = Message(4, "disconnected");
        }
        return ScriptedServer::Reply(BytesOf(reply));
    });
    // The short time-out of 250 makes the held request fail quickly; the scripted replies come at
    // once and do not need longer.
    BasecallClient client(server.Address(), 250, 50, 20, false, false, "m", "K1", true);
    ASSERT_EQ(client.ClientId(), 3);
    auto lost = Read("lost", 7, 400);
    ASSERT_TRUE(client.AddRead(*lost));
    EXPECT_EQ(ErrorOf([&] { WaitForCompleted(client, 1); }),
              "Exception thrown in Caller worker thread: Server timed out in pushIntoServer() method.");
    EXPECT_FALSE(client.IsConnected());
    // Frees the server from the held step so that it can answer the requests Reconnect makes;
    // until then those would go unanswered as well.
    server.Release();

    client.Reconnect();
    EXPECT_EQ(client.ClientId(), 4);
    EXPECT_FALSE(client.IsBusy());  // the lost read was given up
    auto next = Read("next", 8, 400);
    ASSERT_TRUE(client.AddRead(*next));
    AsyncCaller::ReadList done = WaitForCompleted(client, 1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done.front()->GetReadTag(), 8u);
    client.Finish();

    const auto requests = server.Requests();
    // Gathers the payloads of the "connect" requests alone, in order, so the first registration
    // can be set against the second.
    std::vector<std::string> connects;
    for (const auto& frame : requests) {
        Message parsed = Parse(frame);
        if (parsed.Command() == "connect") {
            connects.push_back(IpcTools::ReadPayloadText(parsed));
        }
    }
    EXPECT_EQ(connects, (std::vector<std::string>{"m:K1:true", "m:K1"}));
}

}  // namespace

// The socket base with a small handler of its own, through the frame
// probe: bad frames, multipart requests, oversized and unfinished frames,
// and the three ways the service ends.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "apps/basecall_server/ServerBase.h"
#include "common/logger/LoggerGroup.h"
#include "ipc/Message.h"
#include "ipc/ServicePayloads.h"
#include "ipc/support/FrameBytes.h"
#include "ipc/support/FrameProbe.h"
#include "ipc/support/MessageFrames.h"

namespace {

using IpcTools::Message;
using IpcTools::ServerBase;
using quarro_test::ipc::DealerProbe;
using quarro_test::ipc::Frame;
using quarro_test::ipc::LoopbackAddress;
using quarro_test::ipc::ReqProbe;
using quarro_test::ipc::SimpleFrame;
using quarro_test::ipc::ZmtpClient;
using namespace std::chrono_literals;

// Answers "ping" with "pong", stops on "stop" and throws on "throw".
class PingServer : public ServerBase {
public:
    // By default the service has two workers and a time-out of 0. The idle test passes 1 instead
    // and expects the service to fail by itself.
    explicit PingServer(const std::string& port = "auto", std::uint64_t workers = 2,
                        std::uint32_t timeout = 0)
        : ServerBase(port, workers, timeout) {}
    // The workers call the virtual HandleRequest and touch the counter, both of which are gone
    // once the base destructor runs. So they have to be stopped and waited for here, in the
    // derived class.
    ~PingServer() override { StopAndWait(); }

    // The result tells the base whether to go on serving. False ends the service, but the reply
    // filled in before returning is still sent. An exception ends it too, without a reply.
    bool HandleRequest(const Message& request, Message& reply) override {
        // Counted before the command is looked at, so "stop" and "throw" count as well. It is
        // atomic because several workers may be in here at once.
        ++handled;
        const std::string command = request.Command();
        if (command == "throw") {
            throw std::runtime_error("handler broke");
        }
        if (command == "stop") {
            reply = Message(0, "stopping");
            return false;
        }
        // A command other than "ping" comes back as "what", so a request garbled on its way shows
        // up as a wrong reply and not as a "pong".
        reply = Message(request.ClientId(), command == "ping" ? "pong" : "what");
        return true;
    }

    std::atomic<int> handled{0};
};

// Runs the service on an IO thread of its own for the test's lifetime.
class Running {
public:
    // The thread is started in the body and not in the initialiser list: thread_ is declared
    // before done_ and error_, so a thread started there could write to members that are not
    // constructed yet.
    explicit Running(ServerBase& server) : server_(server) {
        thread_ = std::thread([this] {
            // An exception that leaves a thread's function ends the whole process, so it is caught
            // here and the other tests can still run.
            try {
                server_.Run();
            } catch (const std::exception& e) {
                error_ = e.what();
            }
            // Set last on both ways out, so a true done_ means that Run has returned or thrown.
            done_ = true;
        });
    }
    // The stop has to come before the join, which otherwise waits for a Run that nobody ends.
    // Tests declare this object after the server, so it is destroyed first and the server outlives
    // the thread that uses it.
    ~Running() {
        server_.Stop();
        thread_.join();
    }
    // Polls every 5 ms and joins nothing, so the destructor still has its work to do. The flag is
    // read once more after the loop: a service that ends during the last sleep counts as done.
    bool WaitDone(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return done_;
    }

private:
    ServerBase& server_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::string error_;
};

std::string CommandOf(const Frame& frame) {
    return Message(zmq::message_t(frame.data(), frame.size())).Command();
}

// The text of a General reply without its NUL; the NUL is checked.
std::string TextOf(const Frame& frame) {
    Message reply(zmq::message_t(frame.data(), frame.size()));
    EXPECT_EQ(reply.Type(), IpcTools::MessageType::General);
    EXPECT_EQ(frame.back(), 0) << "text without its NUL";
    return IpcTools::ReadPayloadText(reply);
}

class ServerBaseTest : public ::testing::Test {
protected:
    void SetUp() override { Common::logging::disableLogging(); }
};

TEST_F(ServerBaseTest, EndpointsBindLoopbackUnlessAnInterfaceIsNamed) {
    const struct {
        const char* port;
        const char* address;
        bool exposed;
    } cases[] = {
        {"", "tcp://127.0.0.1:*", false},
        {"auto", "tcp://127.0.0.1:*", false},
        {"5555", "tcp://127.0.0.1:5555", false},
        {"127.0.0.1:5555", "tcp://127.0.0.1:5555", false},
        {"localhost:5555", "tcp://127.0.0.1:5555", false},
        {"[::1]:5555", "tcp://[::1]:5555", false},
        {"*:5555", "tcp://*:5555", true},
        {"10.1.2.3:5555", "tcp://10.1.2.3:5555", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const ServerBase::Endpoint endpoint = ServerBase::MakeEndpoint(c.port);
        EXPECT_EQ(endpoint.address, c.address);
        EXPECT_EQ(endpoint.exposed, c.exposed);
    }
}

TEST_F(ServerBaseTest, AutomaticPortIsDigitsAndAPortInUseIsRefused) {
    PingServer server;
    ASSERT_FALSE(server.Port().empty());
    EXPECT_EQ(server.Port().find_first_not_of("0123456789"), std::string::npos) << server.Port();
    // The constructor binds, so the port is known and the state is Bound before Run is ever
    // called. Clients can therefore be given the address at once.
    EXPECT_EQ(server.GetState(), ServerBase::Bound);
    // The first server still holds the port here, so the bind in the second one's constructor has
    // to throw.
    EXPECT_THROW(PingServer again(server.Port()), zmq::error_t);
    EXPECT_THROW(PingServer bad("no-such-port"), zmq::error_t);
    // The names the loopback interface goes by bind as well, on any free
    // port.
    PingServer named("localhost:*");
    EXPECT_EQ(named.Port().find_first_not_of("0123456789"), std::string::npos) << named.Port();
    // Held by pointer because construction may throw, while the port check after the try block
    // needs the server to be still alive.
    std::unique_ptr<PingServer> six;
    try {
        six = std::make_unique<PingServer>("[::1]:*");
    } catch (const zmq::error_t& error) {
        // Only a machine without IPv6 refuses it, and not with the error the
        // name "[::1]" once gave.
        EXPECT_EQ(std::string(error.what()).find("No such device"), std::string::npos) << error.what();
    }
    if (six) {
        EXPECT_EQ(six->Port().find_first_not_of("0123456789"), std::string::npos) << six->Port();
    }
}

TEST_F(ServerBaseTest, BadFramesGetBadRequestAndTheServiceGoesOn) {
    PingServer server;
    // Declared between the server and its clients: on leaving the test the client goes first, then
    // the service is stopped and joined, then the server is destroyed.
    Running running(server);
    ReqProbe client(LoopbackAddress(server.Port()));

    Frame short_frame = SimpleFrame(0, "ping");
    short_frame.pop_back();  // 83 bytes: shorter than a header
    Frame old_version = SimpleFrame(0, "ping");
    // The protocol version is read from byte 8. With 9 there, the frame has its full length and
    // fails on the version check alone, as the expected text shows.
    old_version[8] = 9;
    const struct {
        const char* what;
        Frame frame;
        std::string text;
    } cases[] = {
        {"83 bytes", short_frame, "Cannot construct Message from invalid zmq message object."},
        {"no bytes", Frame(), "Cannot construct Message from invalid zmq message object."},
        {"version 9", old_version, "Message with protocol version 9 received, but 10 expected."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = client.Request(c.frame);
        ASSERT_TRUE(reply);
        EXPECT_EQ(CommandOf(*reply), "bad_request");
        EXPECT_EQ(TextOf(*reply), c.text);
        // A good request follows each bad one on the same socket. A request socket must receive
        // its reply before it may send again, so this works only if the bad frame was properly
        // answered.
        const auto next = client.Request(SimpleFrame(4, "ping"));
        ASSERT_TRUE(next);
        EXPECT_EQ(CommandOf(*next), "pong");
    }
}

TEST_F(ServerBaseTest, MultipartRequestIsDrainedAndAnsweredWhileOthersAreServed) {
    PingServer server("auto", 1);  // one REP socket: a stuck one would stop everything
    Running running(server);
    ZmtpClient raw(server.Port());
    DealerProbe dealer(LoopbackAddress(server.Port()));
    ReqProbe other(LoopbackAddress(server.Port()));

    // The first part alone would be a valid ping. The answer must still be one refusal for all
    // three parts, in a single frame, and no "pong" for the first.
    raw.SendMessage({SimpleFrame(0, "ping"), SimpleFrame(0, "ping"), Frame(1000, 7)});
    const auto reply = raw.Receive();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 1u);
    EXPECT_EQ(CommandOf(reply->front()), "bad_request");
    EXPECT_EQ(TextOf(reply->front()), "Multipart request messages are not supported.");

    dealer.Send({SimpleFrame(0, "ping"), SimpleFrame(0, "ping")});
    const auto dealt = dealer.Receive();
    ASSERT_TRUE(dealt);
    EXPECT_EQ(CommandOf(dealt->front()), "bad_request");

    // The same connection and the others are answered after it.
    raw.SendMessage({SimpleFrame(0, "ping")});
    const auto again = raw.Receive();
    ASSERT_TRUE(again);
    EXPECT_EQ(CommandOf(again->front()), "pong");
    // With a single worker, this client gets its "pong" only if both multipart requests were read
    // to their end and the worker is free again.
    const auto served = other.Request(SimpleFrame(0, "ping"));
    ASSERT_TRUE(served);
    EXPECT_EQ(CommandOf(*served), "pong");
}

TEST_F(ServerBaseTest, OversizedAndUnfinishedFramesDoNotStopTheService) {
    PingServer server;
    Running running(server);
    ReqProbe other(LoopbackAddress(server.Port()));

    // More than the largest valid message: the connection is dropped before
    // anything is allocated for it.
    ZmtpClient oversized(server.Port());
    // Only 64 bytes follow the announcement, so it is the announced length, one byte over the
    // limit, that gets the connection closed.
    oversized.SendAnnouncement(IpcTools::kMaxMessageSize + 1, Frame(64, 1));
    EXPECT_TRUE(oversized.ClosedByPeer());

    // A frame that announces a megabyte and sends a hundred bytes waits on
    // its own connection; nobody else waits for it.
    ZmtpClient unfinished(server.Port());
    // 1 << 20 is 1048576 bytes announced with 100 sent, so the frame stays incomplete for the rest
    // of the test.
    unfinished.SendAnnouncement(1 << 20, Frame(100, 2));
    for (int i = 0; i < 3; ++i) {
        const auto reply = other.Request(SimpleFrame(0, "ping"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(CommandOf(*reply), "pong");
    }
    // Unlike the oversized frame, the unfinished one is within the limit, so its connection must
    // still be open after 200 ms.
    EXPECT_FALSE(unfinished.ClosedByPeer(200ms));
    // Just the three complete pings reached the handler. It counts before it replies, so the
    // number is settled once the third reply is in.
    EXPECT_EQ(server.handled, 3);
}

TEST_F(ServerBaseTest, HandlerAskingToStopStillGetsItsReplyOut) {
    // With three workers, the one that handles "stop" has to end the two idle ones as well, or
    // WaitDone would run out.
    PingServer server("auto", 3);
    Running running(server);
    ReqProbe client(LoopbackAddress(server.Port()));
    const auto reply = client.Request(SimpleFrame(0, "stop"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(CommandOf(*reply), "stopping");
    ASSERT_TRUE(running.WaitDone(5s));
    EXPECT_EQ(server.GetState(), ServerBase::Finished);
    EXPECT_FALSE(server.Failed());
    EXPECT_NO_THROW(server.WaitAndRethrow());
}

TEST_F(ServerBaseTest, HandlerThatThrowsStopsTheServiceWithItsText) {
    PingServer server;
    Running running(server);
    ReqProbe client(LoopbackAddress(server.Port()));
    // No reply is sent for a request whose handler threw, so the client gives up after its 2 s
    // limit.
    EXPECT_FALSE(client.Request(SimpleFrame(0, "throw"), 2s));
    ASSERT_TRUE(running.WaitDone(5s));
    EXPECT_TRUE(server.Failed());
    try {
        // The failure is kept until the owner asks for it here, and arrives as a runtime_error
        // with the handler's text behind a fixed prefix.
        server.WaitAndRethrow();
        FAIL() << "no failure stored";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Exception thrown in ServerBase worker thread: handler broke");
    }
    EXPECT_NO_THROW(server.WaitAndRethrow());  // given once
}

TEST_F(ServerBaseTest, StopEndsARunningOrNotYetRunningService) {
    {
        PingServer server;
        Running running(server);
        ReqProbe client(LoopbackAddress(server.Port()));
        // The answered ping proves that the service is really running before it is stopped.
        // Without it, this block could turn into the case below.
        ASSERT_TRUE(client.Request(SimpleFrame(0, "ping")));
        server.Stop();
        EXPECT_TRUE(running.WaitDone(5s));
        EXPECT_EQ(server.GetState(), ServerBase::Finished);
    }
    {
        PingServer server;
        // A stop that comes before Run must be remembered, so that Run then returns instead of
        // serving on without end.
        server.Stop();
        Running running(server);
        EXPECT_TRUE(running.WaitDone(5s));
    }
}

TEST_F(ServerBaseTest, IdleWorkerWithATimeOutFailsTheService) {
    // No client sends anything, so the time-out of 1 runs out. This counts as a failure and not as
    // a normal stop, yet the state still ends as Finished.
    PingServer server("auto", 2, 1);
    Running running(server);
    ASSERT_TRUE(running.WaitDone(10s));
    EXPECT_THROW(server.WaitAndRethrow(), std::runtime_error);
    EXPECT_EQ(server.GetState(), ServerBase::Finished);
}

}  // namespace

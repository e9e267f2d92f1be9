// The request client against a scripted REP server on the loopback
// interface: replies, garbage, late replies and silence.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ipc/ClientBase.h"
#include "ipc/Message.h"
#include "ipc/MessageData.h"
#include "ipc/ServicePayloads.h"
#include "ipc/support/FrameBytes.h"
#include "ipc/support/ScriptedServer.h"

namespace {

using IpcTools::ClientBase;
using IpcTools::Message;
using quarro_test::ipc::Frame;
using quarro_test::ipc::ScriptedServer;
using std::chrono::milliseconds;

// Long enough never to expire when the server answers at once.
constexpr std::uint32_t kPatientMs = 5000;

TEST(ClientBaseTest, EndpointsFromAddresses) {
    EXPECT_EQ(ClientBase::MakeEndpoint("5555"), "tcp://localhost:5555");
    EXPECT_EQ(ClientBase::MakeEndpoint("h:5555"), "tcp://h:5555");
    EXPECT_EQ(ClientBase::MakeEndpoint("127.0.0.1:7"), "tcp://127.0.0.1:7");
    EXPECT_EQ(ClientBase::MakeEndpoint("[::1]:7"), "tcp://[::1]:7");
}

TEST(ClientBaseTest, SendsTheRequestAndReturnsTheParsedReply) {
    ScriptedServer server({ScriptedServer::Reply(quarro_test::ipc::SimpleFrame(0, "read_accepted"))});
    ClientBase client(server.Address(), kPatientMs);

    quarro_test::ipc::RawBlock block;
    block.client_id = 3;
    block.read_samples = 2;
    block.samples = {0, 0};
    Message request(3, 0, 1, "pass_read_1d", block.read_id, block.read_tag, 0, 2, 2, 0, 0.0f);
    Message reply;
    ASSERT_TRUE(client.Request(request, reply));
    EXPECT_TRUE(request.Empty());
    EXPECT_EQ(reply.Type(), IpcTools::MessageType::Simple);
    EXPECT_EQ(reply.Command(), "read_accepted");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], quarro_test::ipc::RawReadFrame(block));
}

TEST(ClientBaseTest, RepliesThatFailToParseBecomeBadReplies) {
    Frame old_version = quarro_test::ipc::SimpleFrame(0, "connected");
    old_version[8] = 9;
    Frame truncated = quarro_test::ipc::TextFrame(0, "configs", "abc");
    truncated.pop_back();
    const struct {
        const char* what;
        Frame frame;
        std::string error;
    } cases[] = {
        {"10 bytes", Frame(10, 0xab), "Cannot construct Message from invalid zmq message object."},
        {"an empty frame", Frame(), "Cannot construct Message from invalid zmq message object."},
        {"version 9", old_version, "Message with protocol version 9 received, but 10 expected."},
        {"a truncated frame", truncated,
         "Message frame of 87 bytes received, but its header gives a total size of 88 bytes."},
    };
    std::vector<ScriptedServer::Step> script;
    for (const auto& c : cases) {
        script.push_back(ScriptedServer::Reply(c.frame));
    }
    ScriptedServer server(std::move(script));
    ClientBase client(server.Address(), kPatientMs);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Message request(0, "get_configs");
        Message reply;
        ASSERT_TRUE(client.Request(request, reply));
        EXPECT_EQ(reply.Type(), IpcTools::MessageType::General);
        EXPECT_EQ(reply.ClientId(), 0);
        EXPECT_EQ(reply.Command(), "bad_reply");
        EXPECT_EQ(reply.DataSize(), c.error.size() + 1);
        EXPECT_EQ(IpcTools::ReadPayloadText(reply), c.error);
    }
}

TEST(ClientBaseTest, SilentServerTimesOutAfterFourPollsUntilTheSocketIsReset) {
    // Long enough that the server's reply after the reset arrives within the
    // four polls even on a loaded machine.
    constexpr std::uint32_t kTimeoutMs = 250;
    ScriptedServer server({ScriptedServer::Hold()});
    ClientBase client(server.Address(), kTimeoutMs);

    Message request(0, "get_configs");
    Message reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Request(request, reply));
    const auto waited = std::chrono::steady_clock::now() - start;
    // Four polls, not one; a little slack for the poll's own clock.
    EXPECT_GE(waited, milliseconds(4 * kTimeoutMs - 10));
    EXPECT_TRUE(reply.Empty());

    // The unanswered request blocks the socket until it is replaced.
    Message blocked(0, "get_configs");
    EXPECT_THROW(client.Request(blocked, reply), zmq::error_t);

    server.Release();
    server.Push(ScriptedServer::Reply(quarro_test::ipc::SimpleFrame(0, "disconnected")));
    client.ResetSocket();
    Message next(0, "disconnect");
    ASSERT_TRUE(client.Request(next, reply));
    EXPECT_EQ(reply.Command(), "disconnected");
}

TEST(ClientBaseTest, ReplyArrivingDuringTheThirdPollIsReceived) {
    // Long polls, so that scheduling delays on a loaded machine (or under a
    // sanitizer) cannot move the reply out of the third poll's window.
    constexpr std::uint32_t kTimeoutMs = 600;
    ScriptedServer server({ScriptedServer::Reply(quarro_test::ipc::SimpleFrame(0, "shutting_down"),
                                                 milliseconds(5 * kTimeoutMs / 2))});
    ClientBase client(server.Address(), kTimeoutMs);
    Message request(0, "terminate");
    Message reply;
    ASSERT_TRUE(client.Request(request, reply));
    EXPECT_EQ(reply.Command(), "shutting_down");
}

TEST(ClientBaseTest, EmptyRequestSendsNothing) {
    ScriptedServer server({ScriptedServer::Reply(quarro_test::ipc::SimpleFrame(0, "configs"))});
    ClientBase client(server.Address(), kPatientMs);
    Message empty;
    Message reply;
    EXPECT_FALSE(client.Request(empty, reply));
    EXPECT_TRUE(reply.Empty());

    // The socket is still ready to send, and the server's first request is
    // the next real one.
    Message request(0, "get_configs");
    ASSERT_TRUE(client.Request(request, reply));
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], quarro_test::ipc::SimpleFrame(0, "get_configs"));
}

TEST(ClientBaseTest, NoFrameLargerThanTheLargestValidMessageIsTaken) {
    constexpr std::uint32_t kTimeoutMs = 100;
    Frame largest = quarro_test::ipc::HeaderFrame(2, 0, "configs", 60'000'000).Take();
    Frame oversized = largest;
    oversized.push_back(0);
    ScriptedServer server(
        {ScriptedServer::Reply(std::move(oversized)), ScriptedServer::Reply(std::move(largest))});
    Message reply;
    {
        // The connection is dropped as soon as the frame's length is read, so
        // nothing ever arrives.
        ClientBase client(server.Address(), kTimeoutMs);
        Message request(0, "get_configs");
        EXPECT_FALSE(client.Request(request, reply));
    }
    // 60 MB can take a while to cross under a sanitizer.
    ClientBase client(server.Address(), 4 * kPatientMs);
    Message again(0, "get_configs");
    ASSERT_TRUE(client.Request(again, reply));
    EXPECT_EQ(reply.Command(), "configs");
    EXPECT_EQ(reply.DataSize(), 60'000'000u);
}

}  // namespace

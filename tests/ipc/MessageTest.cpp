// Frames, headers and their checks: the exact bytes a built message puts on
// the wire, and the refusal of every kind of broken frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipc/CalledRead1dMessageData.h"
#include "ipc/Message.h"
#include "ipc/RawRead1dMessageData.h"
#include "ipc/support/FrameBytes.h"
#include "ipc/support/MessageFrames.h"

namespace {

using IpcTools::Message;
using IpcTools::MessageType;
using quarro_test::ipc::BytesOf;
using quarro_test::ipc::Frame;
using quarro_test::ipc::FrameBytes;
using quarro_test::ipc::HeaderFrame;
using quarro_test::ipc::Parse;
using quarro_test::ipc::ParseError;

// Tells which text a view's constructor throws for the given bytes, or "(accepted)" when it throws
// nothing, so a frame taken by mistake shows up as a readable mismatch. The bytes are passed by
// value, which gives the view a writable buffer that outlives it. Only std::runtime_error is
// caught; an exception of another kind leaves the helper and fails the test.
template <typename View>
std::string ViewError(Frame bytes) {
    try {
        View view(bytes.data(), bytes.size());
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(accepted)";
}

TEST(MessageTest, SimpleGetConfigsIsTheProtocolsEightyFourBytes) {
    Message message(0, "get_configs");
    EXPECT_EQ(message.Type(), MessageType::Simple);
    EXPECT_EQ(message.Command(), "get_configs");
    EXPECT_EQ(message.DataSize(), 0u);

    // The type, 1 for Simple, is at offset 0 and the protocol version, 10, at offset 8, both
    // 32-bit little-endian.
    Frame expected = {0x01, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0};
    // The command, zero-padded to 64 bytes (copied into place: GCC 12 with
    // ThreadSanitizer warns wrongly about inserting it at the end).
    const std::string command = "get_configs";
    expected.resize(12 + 64, 0);
    std::copy(command.begin(), command.end(), expected.begin() + 12);
    // TotalSize comes at offset 76 as 0x54 = 84, which counts the header itself, and DataSize at
    // offset 80 is 0.
    for (std::uint8_t byte : {0x54, 0, 0, 0, 0, 0, 0, 0}) {
        expected.push_back(byte);
    }
    EXPECT_EQ(BytesOf(message), expected);
    // Ties the shared frame builder to the bytes spelled out by hand, because other tests use that
    // builder as their reference.
    EXPECT_EQ(expected, quarro_test::ipc::SimpleFrame(0, "get_configs"));
}

TEST(MessageTest, CommandAndReadIdLengths) {
    Message longest(5, std::string(63, 'c'));
    const Frame bytes = BytesOf(longest);
    // The command field starts at offset 12, so the 63rd character is at 12 + 62 = 74 and the last
    // byte of the field, 75, is left for the NUL.
    EXPECT_EQ(bytes[74], 'c');
    EXPECT_EQ(bytes[75], 0);

    try {
        // One more character would take the byte of the NUL. The try block is used instead of
        // EXPECT_THROW so that the text can be compared as well.
        Message refused(0, std::string(64, 'c'), std::uint64_t{10});
        FAIL() << "64-character command accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Command string maximum length is 63 characters.");
    }

    // The read id field holds 128 bytes including its NUL, so 127 characters must come back whole
    // and 128 must be refused.
    Message raw(1, 0, 1, "pass_read_1d", std::string(127, 'r'), 9, 0, 0, 0, 0, 0.0f);
    EXPECT_EQ(IpcTools::RawRead1dMessageData(raw).ReadId(), std::string(127, 'r'));
    try {
        Message refused(1, 0, 1, "pass_read_1d", std::string(128, 'r'), 9, 0, 0, 0, 0, 0.0f);
        FAIL() << "128-character read id accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Read id string maximum length is 127 characters.");
    }
    // Called reads keep the same limit on the read id through a constructor of their own, so it is
    // checked separately.
    EXPECT_THROW(Message(1, 0, 1, "called_1d_read", std::string(128, 'r'), 9, 0, 0, 0, 0, 0, 0, false, false,
                         false, false, "", "", {}),
                 std::runtime_error);
}

TEST(MessageTest, ReceivedFramesAreRefusedWithTheirReasons) {
    // Starts from a header whose sizes agree with each other and with the frame, then lets the
    // caller break one thing. Each case then fails for the rule it names and not for a side
    // effect.
    const auto with = [](std::uint32_t type, std::uint32_t data_size, auto&& change) {
        FrameBytes frame = HeaderFrame(type, 0, "some_command", data_size);
        change(frame);
        return frame.Take();
    };
    const auto same = [](FrameBytes&) {};

    Frame short_frame = quarro_test::ipc::SimpleFrame(0, "get_configs");
    short_frame.pop_back();
    // The header promises 40 + 84 = 124 bytes. Cutting to 100 keeps the whole header, so the frame
    // gets past the minimum length and fails on the comparison with TotalSize.
    Frame truncated = with(2, 40, same);
    truncated.resize(100);
    Frame padded = quarro_test::ipc::SimpleFrame(0, "get_configs");
    padded.push_back(0);

    // The sizes sit just beside valid ones. A raw block without samples needs exactly its 168-byte
    // head, so 170 is wrong and 100 cannot even hold the head. A called block with zero counts
    // needs 276 fixed bytes plus the NULs of sequence and qualities, 278, so 279 is one too many
    // and 275 is below the fixed part. Setting DataSize to 5 while TotalSize stays at 88 breaks
    // the sum, since 5 + 84 = 89.
    const struct {
        const char* what;
        Frame frame;
        std::string error;
    } cases[] = {
        {"83 bytes", short_frame, "Cannot construct Message from invalid zmq message object."},
        {"version 9", with(1, 0, [](FrameBytes& f) { f.Put<std::uint32_t>(8, 9); }),
         "Message with protocol version 9 received, but 10 expected."},
        {"type 5", with(5, 0, same), "Unrecognized message type."},
        {"type 6", with(6, 0, same), "Unrecognized message type."},
        {"type 0", with(0, 0, same), "Unrecognized message type."},
        {"Simple with DataSize 4", with(1, 4, same), "DataSize field should be zero for a simple message."},
        {"RawRead1d with DataSize 170 and n = 0", with(3, 170, same),
         "Incorrect buffer size for raw read message data."},
        {"RawRead1d below its head", with(3, 100, same),
         "Not enough size reserved for raw read message type."},
        {"CalledRead1d below its fixed part", with(4, 275, same),
         "Not enough size reserved for called read message data."},
        {"CalledRead1d of the wrong size", with(4, 279, same),
         "Incorrect buffer size for called 1d read message data."},
        {"frame shorter than its TotalSize", truncated,
         "Message frame of 100 bytes received, but its header gives a total size of 124 bytes."},
        {"frame longer than its TotalSize", padded,
         "Message frame of 85 bytes received, but its header gives a total size of 84 bytes."},
        {"TotalSize not DataSize + 84", with(2, 4, [](FrameBytes& f) { f.Put<std::uint32_t>(80, 5); }),
         "Message data buffer is incorrectly initialized."},
        {"command without its NUL", with(1, 0, [](FrameBytes& f) { f.Put<std::uint8_t>(75, 'x'); }),
         "Command string is not null terminated."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ParseError(c.frame), c.error);
    }
}

TEST(MessageTest, ViewsCheckTheHeaderInTheirOwnOrder) {
    // A view is made on a bare header here, so the size check comes first,
    // before the version.
    FrameBytes largest = HeaderFrame(2, 0, "x", 0);
    // Both fields are raised together, 60,000,000 + 84, so the header agrees with itself and sits
    // exactly on the size limit. What remains wrong is the buffer, which has only 84 bytes.
    largest.Put<std::uint32_t>(80, 60'000'000).Put<std::uint32_t>(76, 60'000'084);
    EXPECT_EQ(ViewError<IpcTools::GeneralMessageData>(largest.Bytes()),
              "Message buffer of 84 bytes does not match its total size of 60000084 bytes.");

    FrameBytes garbage = HeaderFrame(2, 0, "x", 0);
    // Two rules are broken at once, the size limit and the version; the expected text shows which
    // one is reported.
    garbage.Put<std::uint32_t>(80, 60'000'001).Put<std::uint32_t>(8, 9);
    EXPECT_EQ(ViewError<IpcTools::GeneralMessageData>(garbage.Bytes()),
              "Excessively large buffer size of 60000001 indicated. This is probably a garbage "
              "value.");

    FrameBytes version = HeaderFrame(1, 0, "x", 0);
    version.Put<std::uint32_t>(8, 11);
    EXPECT_EQ(ViewError<IpcTools::SimpleMessageData>(version.Bytes()),
              "Message with protocol 11 received, but 10 expected.");

    FrameBytes total = HeaderFrame(1, 0, "x", 0);
    // TotalSize 85 disagrees both with DataSize + 84 and with the 84-byte buffer. The expected
    // text shows that the header's own sum is tested before the buffer's length.
    total.Put<std::uint32_t>(76, 85);
    EXPECT_EQ(ViewError<IpcTools::SimpleMessageData>(total.Bytes()),
              "Message data buffer is incorrectly initialized.");

    EXPECT_EQ(ViewError<IpcTools::SimpleMessageData>(HeaderFrame(7, 0, "x", 0).Take()),
              "Unrecognized message type specified.");
    // Type 5 passes the header checks of a view; only the kind refuses it.
    EXPECT_EQ(ViewError<IpcTools::SimpleMessageData>(HeaderFrame(5, 0, "x", 0).Take()),
              "Message type mismatch in SimpleMessageData constructor.");
    EXPECT_EQ(ViewError<IpcTools::GeneralMessageData>(HeaderFrame(1, 0, "x", 0).Take()),
              "Message type mismatch in GeneralMessageData constructor.");
    // The payloads are as long as the fixed part of the requested kind, 168 bytes for raw and 276
    // for called, which leaves the type as the thing that does not fit.
    EXPECT_EQ(ViewError<IpcTools::RawRead1dMessageData>(HeaderFrame(4, 0, "x", 168).Take()),
              "Message type mismatch in RawReadMessageData constructor.");
    EXPECT_EQ(ViewError<IpcTools::CalledRead1dMessageData>(HeaderFrame(3, 0, "x", 276).Take()),
              "Message type mismatch in CalledRead1dMessageData constructor.");

    Frame too_short = quarro_test::ipc::SimpleFrame(0, "x");
    // The size fields are at offsets 76 and 80, beyond these 20 bytes, so the length has to be
    // tested before either is read.
    too_short.resize(20);
    EXPECT_EQ(ViewError<IpcTools::SimpleMessageData>(too_short),
              "Message buffer of 20 bytes is shorter than a message header.");
}

TEST(MessageTest, ViewsOfAMessageRefuseAnotherKindOrNone) {
    const Message empty;
    const Message simple(0, "get_configs");
    EXPECT_THROW(IpcTools::SimpleMessageData{empty}, std::runtime_error);
    try {
        IpcTools::GeneralMessageData view(simple);
        FAIL();
    } catch (const std::runtime_error& error) {
        // This text differs from the one for raw bytes, which begins with "Message type mismatch";
        // the two constructors report separately.
        EXPECT_STREQ(error.what(), "Type mismatch in GeneralMessageData constructor.");
    }
    EXPECT_THROW(IpcTools::RawRead1dMessageData{simple}, std::runtime_error);
    EXPECT_THROW(IpcTools::CalledRead1dMessageData{simple}, std::runtime_error);
    EXPECT_NO_THROW(IpcTools::SimpleMessageData{simple});
}

TEST(MessageTest, ParsedFramesAreReadInPlace) {
    const Frame bytes = quarro_test::ipc::TextFrame(12, "connect", "cfg");
    // At 88 bytes the frame is too large for the storage ZeroMQ keeps inside the message object
    // for tiny messages, so moving it leaves the data at the same address. With a tiny frame the
    // pointer comparison below would prove nothing.
    zmq::message_t frame(bytes.data(), bytes.size());
    const void* memory = frame.data();
    const Message message{std::move(frame)};
    EXPECT_EQ(message.Type(), MessageType::General);
    EXPECT_EQ(message.ClientId(), 12);
    EXPECT_EQ(message.Command(), "connect");
    EXPECT_EQ(message.DataSize(), 4u);
    EXPECT_EQ(IpcTools::GeneralMessageData(message).Data(), static_cast<const std::uint8_t*>(memory) + 84);
    // The bare 84-byte Simple frame is valid.
    EXPECT_EQ(Parse(quarro_test::ipc::SimpleFrame(0, "get_configs")).Command(), "get_configs");
}

TEST(MessageTest, BuiltMessagesAreSentWithoutCopying) {
    Message message(0, "load_config", std::uint64_t{6});
    // The address must be taken before the frame is, since the message is empty afterwards.
    const std::uint8_t* payload = IpcTools::GeneralMessageData(message).Data();
    zmq::message_t frame;
    ASSERT_TRUE(message.TakeZmqMessage(frame));
    // The same address 84 bytes into the frame shows that the buffer itself was handed over.
    EXPECT_EQ(frame.data<std::uint8_t>() + 84, payload);
    EXPECT_EQ(frame.size(), 90u);
    EXPECT_TRUE(message.Empty());
    EXPECT_FALSE(message.TakeZmqMessage(frame));
}

TEST(MessageTest, MovedFromAndEmptyMessagesReadAsNothing) {
    // The type expected here is 0, a value that parsing refuses, so an empty message cannot be
    // mistaken for a received one.
    const auto expect_nothing = [](const Message& m) {
        EXPECT_TRUE(m.Empty());
        EXPECT_EQ(m.Type(), MessageType{0});
        EXPECT_EQ(m.ClientId(), 0);
        EXPECT_EQ(m.Command(), "");
        EXPECT_EQ(m.DataSize(), 0u);
    };
    expect_nothing(Message());

    Message source(4, "disconnect");
    Message target(std::move(source));
    // Reading a moved-from message is intended here: it has to behave exactly like one made by the
    // default constructor.
    expect_nothing(source);
    EXPECT_EQ(target.Command(), "disconnect");
    EXPECT_EQ(target.ClientId(), 4);

    Message assigned(1, "terminate");
    assigned = std::move(target);
    EXPECT_EQ(assigned.Command(), "disconnect");
    expect_nothing(target);
    zmq::message_t frame;
    EXPECT_FALSE(target.TakeZmqMessage(frame));
}

TEST(MessageTest, CopyFromAViewIsIndependent) {
    Message original(2, 0, 1, "pass_read_1d", "r1", 77, 1, 2, 2, -4, 0.5f);
    const IpcTools::RawRead1dMessageData view(original);
    const std::int16_t samples[] = {100, -100};
    // The view writes straight into the original's buffer, so this has to happen before the copy
    // is made for the samples to be in it.
    std::memcpy(view.SampleBytes().data(), samples, sizeof samples);

    Message copy{view};
    const Frame copied = BytesOf(copy);
    EXPECT_EQ(copied, BytesOf(original));
    EXPECT_EQ(Parse(copied).Command(), "pass_read_1d");
    const Message blank;
    // The cast makes the constructor for a MessageData the one chosen, so an empty source is
    // tested on the same path as the view above.
    const Message copy_of_blank{static_cast<const IpcTools::MessageData&>(blank)};
    EXPECT_TRUE(copy_of_blank.Empty());
}

TEST(MessageTest, OversizedPayloadsAreRefusedBeforeAllocating) {
    EXPECT_THROW(Message(0, "configs", std::uint64_t{60'000'001}), std::runtime_error);
    // The limit itself is allowed; it counts the payload without the 84-byte header.
    EXPECT_NO_THROW(Message(0, "configs", std::uint64_t{60'000'000}));
    // 168 + 2 x 29,999,917 samples is one sample too many for one block.
    EXPECT_THROW(Message(1, 0, 1, "pass_read_1d", "r", 1, 0, 29'999'917, 29'999'917, 0, 0.0f),
                 std::runtime_error);
}

}  // namespace

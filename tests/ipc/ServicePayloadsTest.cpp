// The payloads of the service commands and replies: each writer against the
// independent encoding, each reader back, and the refusal of payloads too
// short for what they claim to hold.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipc/Message.h"
#include "ipc/ServicePayloads.h"
#include "ipc/ServiceWords.h"
#include "ipc/support/FrameBytes.h"
#include "ipc/support/MessageFrames.h"

namespace {

using IpcTools::Message;
using quarro_test::ipc::Frame;
using quarro_test::ipc::FrameBytes;
using quarro_test::ipc::GeneralFrame;
using quarro_test::ipc::Parse;

// Built on the first call and kept for the rest of the run, so references handed out by Seed stay
// valid between tests.
const std::vector<std::pair<std::string, Frame>>& Seeds() {
    static const auto seeds = quarro_test::ipc::SeedFrames();
    return seeds;
}

// Finds a frame by its seed name with a linear search. An unknown name throws instead of giving an
// empty frame, so a misspelt name in a test is reported as such.
const Frame& Seed(const std::string& name) {
    for (const auto& [seed_name, frame] : Seeds()) {
        if (seed_name == name) {
            return frame;
        }
    }
    throw std::out_of_range(name);
}

// Compares whole frames, header included, so the client id, command and size fields must agree as
// well as the payload. The literals below repeat those in SeedFrames; a value changed in one place
// must be changed in the other.
TEST(ServicePayloadsTest, WritersMatchTheIndependentEncoding) {
    IpcTools::ServiceStatistics statistics;
    statistics.reads_received = 120;
    statistics.reads_returned = 3;
    statistics.recent_reads_received = 12;
    statistics.recent_reads_returned = 1;
    // Each entry is client id, reads waiting, called reads waiting. These two are the seed's
    // entries at payload offsets 40 and 52.
    statistics.clients = {{0, 4, 2}, {7, 0, 1}};
    statistics.partial_reads = 5;
    statistics.clients_expired = 2000;
    statistics.partial_reads_expired = 37;
    statistics.reads_purged = 4061;

    std::vector<IpcTools::ConfigRecord> configs(2);
    // The two records differ in name alone, as in the seed, where a loop writes both from the same
    // numbers.
    configs[0] = {0.5f, 1.0f, 1.0f, 0.0f, 5, 1, "dna_qro001_fast", "flipflop"};
    configs[1] = {0.5f, 1.0f, 1.0f, 0.0f, 5, 1, "dna_qro001_hac", "flipflop"};

    const struct {
        const char* seed;
        Message message;
    } cases[] = {
        {"general_connect",
         IpcTools::MakeConnectRequest(IpcTools::MakeRegistrationText("dna_qro001_fast", "SQK-QRO001", true))},
        {"general_load_config", IpcTools::MakeLoadConfigRequest("dna_qro001_fast")},
        {"general_loading_config", IpcTools::MakeLoadConfigReply(2)},
        {"general_bad_request", IpcTools::MakeTextMessage(0, IpcTools::Words::kBadRequest,
                                                          IpcTools::Words::kUnrecognizedRequestText)},
        {"general_get_called_read", IpcTools::MakeCallRequest(7, {true, true})},
        {"general_get_called_block", IpcTools::MakeBlockRequest(7, 41)},
        {"general_configs", IpcTools::MakeConfigsReply(configs)},
        {"general_statistics", IpcTools::MakeStatisticsReply(statistics)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        // The cast makes overload resolution choose the constructor that takes MessageData rather
        // than the Message copy constructor. The result is also a non-const object, unlike the
        // elements of the const array.
        Message copy(static_cast<const IpcTools::MessageData&>(c.message));
        EXPECT_EQ(quarro_test::ipc::BytesOf(copy), Seed(c.seed));
    }
}

TEST(ServicePayloadsTest, ReadersGiveBackWhatWasWritten) {
    // The readers start from the hand-built seeds and not from the writers' output, so that a
    // mistake shared by a writer and its reader cannot cancel itself out.
    const IpcTools::Registration registration = IpcTools::ReadRegistration(Parse(Seed("general_connect")));
    EXPECT_EQ(registration.config_name, "dna_qro001_fast");
    EXPECT_EQ(registration.barcode_kits, "SQK-QRO001");
    EXPECT_TRUE(registration.trim_barcodes);

    EXPECT_EQ(IpcTools::ReadLoadConfigResult(Parse(Seed("general_loading_config"))), 2);
    EXPECT_EQ(IpcTools::ReadPayloadText(Parse(Seed("general_bad_request"))),
              "Unrecognized or improperly formatted request message.");

    const IpcTools::CallRequest call = IpcTools::ReadCallRequest(Parse(Seed("general_get_called_read")));
    EXPECT_TRUE(call.events_wanted);
    EXPECT_TRUE(call.posteriors_wanted);
    // The seed's payload is the byte 41 followed by seven zeros, a little-endian 64-bit value.
    EXPECT_EQ(IpcTools::ReadBlockRequest(Parse(Seed("general_get_called_block"))), 41u);
    // This one goes through the writer, since the seed has both flags set and would not show a
    // reader that reports true regardless.
    const IpcTools::CallRequest none = IpcTools::ReadCallRequest(IpcTools::MakeCallRequest(0, {}));
    EXPECT_FALSE(none.events_wanted || none.posteriors_wanted);

    const auto configs = IpcTools::ReadConfigList(Parse(Seed("general_configs")));
    // An ASSERT, not an EXPECT: the lines below index the second record, which must exist.
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[1].name, "dna_qro001_hac");
    EXPECT_EQ(configs[1].model_type, "flipflop");
    EXPECT_EQ(configs[1].stride, 5);
    EXPECT_EQ(configs[1].label_length, 1);
    // Exact comparison is fine here, as 0.5 has an exact binary representation.
    EXPECT_EQ(configs[1].qscore_offset, 0.5f);
    const Message no_configs = IpcTools::MakeConfigsReply({});
    // An empty list still carries its 32-bit count: 4 + 148 x 0 = 4 bytes.
    EXPECT_EQ(no_configs.DataSize(), 4u);
    EXPECT_TRUE(IpcTools::ReadConfigList(no_configs).empty());

    const auto statistics = IpcTools::ReadStatistics(Parse(Seed("general_statistics")));
    EXPECT_EQ(statistics.reads_received, 120u);
    EXPECT_EQ(statistics.reads_returned, 3u);
    EXPECT_EQ(statistics.recent_reads_received, 12u);
    EXPECT_EQ(statistics.recent_reads_returned, 1u);
    ASSERT_EQ(statistics.clients.size(), 2u);
    EXPECT_EQ(statistics.clients[1].client_id, 7u);
    EXPECT_EQ(statistics.clients[0].reads_waiting, 4u);
    EXPECT_EQ(statistics.clients[0].called_reads_waiting, 2u);
    EXPECT_EQ(statistics.partial_reads, 5u);
    EXPECT_EQ(statistics.clients_expired, 2000u);
    EXPECT_EQ(statistics.partial_reads_expired, 37u);
    EXPECT_EQ(statistics.reads_purged, 4061u);
    // A record of head and entries alone, as a server without the trailer
    // sends it, reads as having dropped nothing.
    std::vector<std::uint8_t> bare(40 + 12, 0);
    // Byte 0 is the low byte of the client count and byte 8 that of reads_received. With a count
    // of 1 the record needs 40 + 12 = 52 bytes, exactly what it has, so nothing is left over for
    // the trailer.
    bare[0] = 1;
    bare[8] = 9;
    const auto plain = IpcTools::ReadStatistics(Parse(GeneralFrame(0, "statistics", bare)));
    EXPECT_EQ(plain.reads_received, 9u);
    ASSERT_EQ(plain.clients.size(), 1u);
    EXPECT_EQ(plain.clients_expired, 0u);
    EXPECT_EQ(plain.reads_purged, 0u);
}

TEST(ServicePayloadsTest, RegistrationTexts) {
    // Without kits the text is the bare name, and the trim flag is dropped even when it is true.
    EXPECT_EQ(IpcTools::MakeRegistrationText("cfg", "", true), "cfg");
    // A flag passed explicitly is written out even when false, whereas leaving the argument out,
    // as on the next line, omits the third field altogether.
    EXPECT_EQ(IpcTools::MakeRegistrationText("cfg", "K1 K2", false), "cfg:K1 K2:false");
    EXPECT_EQ(IpcTools::MakeRegistrationText("cfg", "K1"), "cfg:K1");
    EXPECT_EQ(IpcTools::MakeRegistrationText("cfg", ""), "cfg");

    // The reader's rules, one per row: missing fields are empty or false, fields after the third
    // are ignored, and the flag is matched by case, so "TRUE" does not switch trimming on. An
    // empty text is accepted and gives an empty name.
    const struct {
        const char* text;
        const char* name;
        const char* kits;
        bool trim;
    } cases[] = {
        {"cfg", "cfg", "", false},
        {"cfg:K1 K2", "cfg", "K1 K2", false},
        {"cfg:K1:true", "cfg", "K1", true},
        {"cfg:K1:false", "cfg", "K1", false},
        {"cfg:K1:true:more", "cfg", "K1", true},
        {"cfg::TRUE", "cfg", "", false},
        {"", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto registration = IpcTools::ReadRegistration(IpcTools::MakeConnectRequest(c.text));
        EXPECT_EQ(registration.config_name, c.name);
        EXPECT_EQ(registration.barcode_kits, c.kits);
        EXPECT_EQ(registration.trim_barcodes, c.trim);
    }
}

// Every frame here has a header whose sizes agree with its payload, so what is at fault lies in
// the payload or the message type. The full error text is compared, which also pins down which
// check refused the frame when a reader makes several.
TEST(ServicePayloadsTest, ShortOrUnterminatedPayloadsAreRefused) {
    // Room for the count and one record of 148 bytes.
    FrameBytes long_name = quarro_test::ipc::HeaderFrame(2, 0, "configs", 4 + 148);
    // The name field starts 20 bytes into the record, so at 4 + 20 = 24 in the payload, and the
    // next field starts at 88. The 64 characters fill it to the last byte and leave no room for a
    // NUL.
    long_name.PutPayload<std::uint32_t>(0, 1).PutPayloadText(24, std::string(64, 'n'));
    FrameBytes long_type = quarro_test::ipc::HeaderFrame(2, 0, "configs", 4 + 148);
    // At 4 + 84 = 88 the model type is the record's last field, and 64 characters run exactly to
    // the payload's end at 152. The name stays zero, which reads as a terminated empty text, so
    // the refusal comes from the model type.
    long_type.PutPayload<std::uint32_t>(0, 1).PutPayloadText(88, std::string(64, 't'));

    using Reader = std::function<void(const Message&)>;
    // The readers return different types; wrapping them in lambdas that drop the result gives them
    // one signature for the table.
    const Reader configs = [](const Message& m) { IpcTools::ReadConfigList(m); };
    const Reader call = [](const Message& m) { IpcTools::ReadCallRequest(m); };
    const Reader block = [](const Message& m) { IpcTools::ReadBlockRequest(m); };
    const Reader load = [](const Message& m) { IpcTools::ReadLoadConfigResult(m); };
    const Reader statistics = [](const Message& m) { IpcTools::ReadStatistics(m); };
    const Reader text = [](const Message& m) { IpcTools::ReadPayloadText(m); };
    const Reader registration = [](const Message& m) { IpcTools::ReadRegistration(m); };
    const std::vector<std::uint8_t> count_of_two = {2, 0, 0, 0};
    // 4 + 148 x 0xffffffff wraps around in 32 bits to a small size.
    const std::vector<std::uint8_t> wrapping_count = {0xff, 0xff, 0xff, 0xff};
    std::vector<std::uint8_t> one_record_short = count_of_two;
    // Two records need 4 + 148 x 2 = 300 bytes, so this leaves 299. The count at the front
    // survives the resize and the rest is zero.
    one_record_short.resize(4 + 148 * 2 - 1);
    // One client needs 40 + 12 = 52 bytes; with 51 the head is complete and the entry is a byte
    // short.
    std::vector<std::uint8_t> statistics_short(40 + 11, 0);
    statistics_short[0] = 1;

    const struct {
        const char* what;
        Reader reader;
        Frame frame;
        std::string error;
    } cases[] = {
        {"config list without a count", configs, GeneralFrame(0, "configs", {1, 0}),
         "Configuration list of 2 bytes holds no count."},
        {"config list a byte short", configs, GeneralFrame(0, "configs", one_record_short),
         "Configuration list of 299 bytes is too short for its 2 configurations."},
        {"config list with a count that wraps", configs, GeneralFrame(0, "configs", wrapping_count),
         "Configuration list of 4 bytes is too short for its 4294967295 configurations."},
        {"config name without its NUL", configs, long_name.Take(),
         "Configuration name is not null terminated."},
        {"model type without its NUL", configs, long_type.Take(),
         "Configuration model type is not null terminated."},
        {"call request of 4 bytes", call, GeneralFrame(1, "get_called_read", {1, 0, 0, 0}),
         "Call request of 4 bytes received, but 8 expected."},
        {"call request of 9 bytes", call, GeneralFrame(1, "get_called_read", std::vector<std::uint8_t>(9)),
         "Call request of 9 bytes received, but 8 expected."},
        {"block request of 7 bytes", block, GeneralFrame(1, "get_called_block", std::vector<std::uint8_t>(7)),
         "Block request of 7 bytes received, but 8 expected."},
        {"load result without its byte", load, GeneralFrame(0, "loading_config", {}),
         "Config load reply holds no result byte."},
        {"statistics without their head", statistics,
         GeneralFrame(0, "statistics", std::vector<std::uint8_t>(39)),
         "Statistics record of 39 bytes is shorter than its 40-byte head."},
        {"statistics a byte short", statistics, GeneralFrame(0, "statistics", statistics_short),
         "Statistics record of 51 bytes is too short for its 1 clients."},
        {"text without its NUL", text, GeneralFrame(0, "bad_request", {'o', 'o', 'p', 's'}),
         "Text of \"bad_request\" message is not null terminated."},
        {"empty text payload", text, GeneralFrame(0, "load_config", {}),
         "Text of \"load_config\" message is not null terminated."},
        {"registration without its NUL", registration, GeneralFrame(0, "connect", {'c', 'f', 'g'}),
         "Text of \"connect\" message is not null terminated."},
        {"a payload reader given a Simple message", load, quarro_test::ipc::SimpleFrame(0, "loading_config"),
         "Type mismatch in GeneralMessageData constructor."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // Parsing is inside the try block too, so an exception thrown there is held against
            // the expected text in the same way.
            c.reader(Parse(c.frame));
            // Reached when nothing was thrown. It records a failure without leaving the loop, so
            // the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            // The expected text is a std::string, which makes this compare characters and not the
            // two pointers.
            EXPECT_EQ(error.what(), c.error);
        }
    }
}

TEST(ServicePayloadsTest, ConfigTextsTooLongToTransmitAreRefused) {
    // The text fields are 64 bytes long and need one for the NUL, so 63 characters is the longest
    // that fits and 64 the shortest that must be refused.
    IpcTools::ConfigRecord record{0, 0, 0, 0, 5, 1, std::string(64, 'n'), "flipflop"};
    try {
        IpcTools::MakeConfigsReply({record});
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), "Config name " + std::string(64, 'n') + " is too long to transmit");
    }
    // The name is cut to the longest length allowed, so that the writer gets past it and the model
    // type is what it refuses.
    record.name = std::string(63, 'n');
    record.model_type = std::string(64, 't');
    try {
        IpcTools::MakeConfigsReply({record});
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), "Model type " + std::string(64, 't') + " is too long to transmit");
    }
    // With both texts within the limit, the 63-character name must come back whole, which shows
    // that the limit is not one too strict.
    record.model_type = "transducer";
    EXPECT_EQ(IpcTools::ReadConfigList(IpcTools::MakeConfigsReply({record}))[0].name, std::string(63, 'n'));
}

// The words are compared by their characters. One has a space where the others have underscores,
// and both spellings of "recognised" exist side by side, so tidying them up would change the
// strings a peer compares against.
TEST(ServicePayloadsTest, WordsKeepTheirIrregularSpellings) {
    EXPECT_STREQ(IpcTools::Words::kNoneAvailable, "none available");
    EXPECT_STREQ(IpcTools::Words::kClientNotRecognised, "client_not_recognised");
    EXPECT_STREQ(IpcTools::Words::kClientNotRecognized, "client_not_recognized");
    EXPECT_STREQ(IpcTools::Words::kCalled1dRead, "called_1d_read");
    EXPECT_STREQ(IpcTools::Words::kConnectionRefusedBarcodeKit, "connection_refused_barcode_kit");
}

}  // namespace

// Raw-read and called-read blocks: their layouts against an independent
// encoding, the size rule, the section accessors and the refusal of blocks
// whose counts, sizes or texts do not hold together; and the cutting of a
// raw read into blocks.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipc/CalledRead1dMessageData.h"
#include "ipc/Message.h"
#include "ipc/RawRead1dMessageData.h"
#include "ipc/RawReadBlocks.h"
#include "ipc/support/FrameBytes.h"
#include "ipc/support/MessageFrames.h"

namespace {

using IpcTools::CalledRead1dMessageData;
using IpcTools::Message;
using IpcTools::RawRead1dMessageData;
using quarro_test::ipc::BytesOf;
using quarro_test::ipc::CalledBlock;
using quarro_test::ipc::Frame;
using quarro_test::ipc::FrameBytes;
using quarro_test::ipc::Parse;
using quarro_test::ipc::ParseError;

// The block of the size example: all four sections, b = 3, s = 2, h = 5,
// l = 4, r = 0, X = 7.
CalledBlock FullBlock() {
    CalledBlock block;
    // The numbers of the block and of the whole read differ on purpose, 3 events of 10 and 5 bases
    // of 17, so an accessor that returns one in place of the other is caught.
    block.block_index = 1;
    block.block_count = 3;
    block.read_tag = 0x0000'1234'5678'9abcULL;
    block.priority = 1;
    block.events = 3;
    block.read_events = 10;
    block.states = 2;
    block.read_bases = 17;
    block.moves = block.trace = block.posteriors = block.mod_bases = true;
    // The trace takes 8 bytes per event, hence 3 x 8 = 24.
    block.trace_bytes = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                         13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    // One float per event and state, 3 x 2 = 6. The values are exact in binary, so they can be
    // compared for equality.
    block.posterior_values = {0.5f, 0.25f, 0.125f, 1.0f, 2.0f, 4.0f};
    block.move_bytes = {1, 0, 1};
    // One byte per base and alphabet letter, 5 x 4 = 20. Values from 200 to 219 would turn
    // negative if they were read as signed.
    for (int i = 0; i < 20; ++i) {
        block.mod_base_probs.push_back(static_cast<std::uint8_t>(200 + i));
    }
    block.alphabet = "ACGT";
    block.sequence = "GATTA";
    block.qualities = "#+5?I";
    // The zero in the middle shows that this section is measured by its length and not by a NUL.
    block.barcoding = {'b', 'c', '0', '2', 0, 9, 9};
    block.strand_score = -1.25f;
    block.stride = 5;
    block.template_start = 120;
    return block;
}

// Builds the message with the block's counts, flags and those parts whose own length decides the
// layout: alphabet, names and barcoding. Of the sequence only the length is passed. Trace,
// posteriors, moves, probabilities, sequence, qualities and the values are not set here, so a
// caller who wants the full block must write them through a view.
Message BuildLike(const CalledBlock& block) {
    return Message(block.client_id, block.block_index, block.block_count, "called_1d_read", block.read_id,
                   block.read_tag, block.priority, block.events, block.read_events, block.states,
                   static_cast<std::uint32_t>(block.sequence.size()), block.read_bases, block.moves,
                   block.trace, block.posteriors, block.mod_bases, block.alphabet, block.mod_base_names,
                   block.barcoding);
}

TEST(ReadMessagesTest, CalledBlockSectionsLieWhereTheSizeRuleSays) {
    const CalledBlock block = FullBlock();
    Message message = BuildLike(block);
    // The 276 fixed bytes are followed by trace 24, posteriors 24, moves 3, probabilities 20,
    // alphabet 5, names 1, sequence 6, qualities 6 and barcoding 7, together 372. The four texts
    // include their NUL, so the empty names still take one byte.
    EXPECT_EQ(message.DataSize(), 372u);

    const CalledRead1dMessageData view(message);
    // The trace is the first section after the fixed part, so stepping back 276 bytes gives the
    // start of the payload, from which the other sections are measured.
    const std::uint8_t* payload = view.Trace().data() - 276;
    const auto offset = [&](const void* at) { return static_cast<const std::uint8_t*>(at) - payload; };
    EXPECT_EQ(offset(view.Posteriors().data()), 300);
    EXPECT_EQ(offset(view.Moves().data()), 324);
    EXPECT_EQ(offset(view.ModBaseProbs().data()), 327);
    EXPECT_EQ(offset(view.Alphabet().data()), 347);
    EXPECT_EQ(offset(view.ModBaseNames().data()), 352);
    EXPECT_EQ(offset(view.Sequence().data()), 353);
    EXPECT_EQ(offset(view.Qualities().data()), 359);
    EXPECT_EQ(offset(view.Barcoding().data()), 365);
    EXPECT_EQ(view.Trace().size(), 24u);
    EXPECT_EQ(view.Posteriors().size(), 24u);
    EXPECT_EQ(view.Moves().size(), 3u);
    EXPECT_EQ(view.ModBaseProbs().size(), 20u);
    EXPECT_EQ(view.Barcoding().size(), 7u);

    // Filled through the view, the block is byte for byte the independent
    // encoding.
    std::memcpy(view.Trace().data(), block.trace_bytes.data(), 24);
    // The sections are handed out as plain bytes, so the six floats are copied as 24 bytes.
    std::memcpy(view.Posteriors().data(), block.posterior_values.data(), 24);
    std::memcpy(view.Moves().data(), block.move_bytes.data(), 3);
    std::memcpy(view.ModBaseProbs().data(), block.mod_base_probs.data(), 20);
    view.WriteSequence(block.sequence);
    view.WriteQualities(block.qualities);
    IpcTools::CalledReadValues values;
    values.strand_score = block.strand_score;
    values.stride = block.stride;
    values.template_start = block.template_start;
    view.SetValues(values);
    // The room was laid out for 5 bases when the message was built, and a text of another length
    // is refused.
    EXPECT_THROW(view.WriteSequence("GATT"), std::runtime_error);
    EXPECT_EQ(BytesOf(message), quarro_test::ipc::CalledReadFrame(block));
}

TEST(ReadMessagesTest, ParsedCalledBlockReadsBackEveryField) {
    const CalledBlock block = FullBlock();
    Message message = Parse(quarro_test::ipc::CalledReadFrame(block));
    const CalledRead1dMessageData view(message);
    // The client id and read id are not set by FullBlock; they are the defaults of CalledBlock.
    EXPECT_EQ(view.ClientId(), 3);
    EXPECT_EQ(view.ReadId(), "read-0001");
    EXPECT_EQ(view.ReadTag(), block.read_tag);
    EXPECT_EQ(view.Priority(), 1);
    EXPECT_EQ(view.BlockIndex(), 1);
    EXPECT_EQ(view.BlockCount(), 3);
    EXPECT_EQ(view.NumEvents(), 3u);
    EXPECT_EQ(view.TotalEvents(), 10u);
    EXPECT_EQ(view.NumBases(), 5u);
    EXPECT_EQ(view.TotalBases(), 17u);
    EXPECT_EQ(view.NumStates(), 2u);
    EXPECT_EQ(view.Sequence(), "GATTA");
    EXPECT_EQ(view.Qualities(), "#+5?I");
    EXPECT_EQ(view.Alphabet(), "ACGT");
    EXPECT_EQ(view.ModBaseNames(), "");
    EXPECT_EQ(std::vector<std::uint8_t>(view.Moves().begin(), view.Moves().end()), block.move_bytes);
    EXPECT_EQ(std::vector<std::uint8_t>(view.Barcoding().begin(), view.Barcoding().end()), block.barcoding);
    // Copying into a float vector avoids reading floats in place from a byte section, whose
    // alignment need not suit them.
    std::vector<float> posteriors(6);
    std::memcpy(posteriors.data(), view.Posteriors().data(), 24);
    EXPECT_EQ(posteriors, block.posterior_values);
    const IpcTools::CalledReadValues values = view.Values();
    EXPECT_EQ(values.strand_score, -1.25f);
    EXPECT_EQ(values.stride, 5u);
    EXPECT_EQ(values.template_start, 120u);
    EXPECT_FALSE(values.pt_detect_success);
}

TEST(ReadMessagesTest, EmptyTextsStillTakeTheirNuls) {
    // Builds a block without bases, moves or trace and returns its payload size, so that only the
    // two flags and the two counts change the result.
    const auto size = [](bool mod_bases, bool posteriors, std::uint32_t events, std::uint32_t states) {
        return Message(0, 0, 1, "called_1d_read", "r", 1, 0, events, events, states, 0, 0, false, false,
                       posteriors, mod_bases, "", "", {})
            .DataSize();
    };
    // 276 fixed bytes and one NUL each for sequence and qualities.
    EXPECT_EQ(size(false, false, 0, 0), 278u);
    // The flag for modified bases adds the alphabet and the names, both empty, so two more NULs.
    EXPECT_EQ(size(true, false, 0, 0), 280u);
    // Posteriors with no states take no room, and the section reads empty.
    EXPECT_EQ(size(false, true, 4, 0), 278u);

    // It has 4 events, but its flags for moves and trace are off, so those sections must be empty
    // in spite of the count. Posteriors are on, yet 4 x 4 x 0 states gives no bytes.
    const Message bare(0, 0, 1, "called_1d_read", "r", 1, 0, 4, 4, 0, 0, 0, false, false, true, false, "", "",
                       {});
    const CalledRead1dMessageData view(bare);
    EXPECT_EQ(view.Trace().size(), 0u);
    EXPECT_EQ(view.Posteriors().size(), 0u);
    EXPECT_EQ(view.Moves().size(), 0u);
    EXPECT_EQ(view.ModBaseProbs().size(), 0u);
    EXPECT_EQ(view.Barcoding().size(), 0u);
    EXPECT_EQ(view.Alphabet(), "");
    EXPECT_EQ(view.Sequence(), "");
}

TEST(ReadMessagesTest, BrokenCalledBlocksAreRefused) {
    // Changes a valid frame in place. Its length and the other fields stay as they were, so the
    // one change is what gets refused. Offsets given to PutPayload count from the end of the
    // 84-byte header.
    const auto broken = [](auto&& change) {
        Frame frame = quarro_test::ipc::CalledReadFrame(FullBlock());
        FrameBytes bytes(0);
        bytes.Bytes() = std::move(frame);
        change(bytes);
        return bytes.Take();
    };
    // Counts whose terms wrap around in 32 bits to the frame's real size.
    const auto wrapping = [](std::uint32_t events, std::uint32_t states, std::uint8_t trace,
                             std::uint8_t posteriors) {
        // The payload has 278 bytes, the right size for a block with no events and no bases. With
        // 0x20000000 events, 8 x b is 2 to the power 32, which is 0 in 32 bits, and 4 x 1 x
        // 0x40000000 states gives the same. A size computed in 32 bits would match the frame and
        // leave sections reaching far past its end.
        FrameBytes bytes = quarro_test::ipc::HeaderFrame(4, 0, "called_1d_read", 278);
        bytes.PutPayload<std::uint32_t>(168, events)
            .PutPayload<std::uint32_t>(184, states)
            .PutPayload<std::uint8_t>(257, trace)
            .PutPayload<std::uint8_t>(258, posteriors);
        return bytes.Take();
    };
    // Raising the bases from 5 to 6 adds 4 probabilities, 1 base and 1 quality, so the counts call
    // for 378 bytes where the frame has 372. The NUL cases overwrite the last byte of each text:
    // sequence 353 + 5 = 358, qualities 359 + 5 = 364, alphabet 347 + 4 = 351, and names 352,
    // their only byte. The read id field starts at 36, and 128 characters fill it completely.
    const struct {
        const char* what;
        Frame frame;
        std::string error;
    } cases[] = {
        {"trace of 8b wrapping to 0", wrapping(0x2000'0000, 0, 1, 0),
         "Incorrect buffer size for called 1d read message data."},
        {"posteriors of 4bs wrapping to 0", wrapping(1, 0x4000'0000, 0, 1),
         "Incorrect buffer size for called 1d read message data."},
        {"more bases than the frame holds",
         broken([](FrameBytes& f) { f.PutPayload<std::uint32_t>(176, 6); }),
         "Incorrect buffer size for called 1d read message data."},
        {"sequence without its NUL", broken([](FrameBytes& f) { f.PutPayload<std::uint8_t>(358, 'A'); }),
         "Called read sequence text is not null terminated."},
        {"qualities without their NUL", broken([](FrameBytes& f) { f.PutPayload<std::uint8_t>(364, 'A'); }),
         "Called read quality text is not null terminated."},
        {"alphabet without its NUL", broken([](FrameBytes& f) { f.PutPayload<std::uint8_t>(351, 'Z'); }),
         "Called read alphabet text is not null terminated."},
        {"names without their NUL", broken([](FrameBytes& f) { f.PutPayload<std::uint8_t>(352, 'Z'); }),
         "Called read modified base names text is not null terminated."},
        {"read id filling its field",
         broken([](FrameBytes& f) { f.PutPayloadText(36, std::string(128, 'r')); }),
         "Read id string is not null terminated."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ParseError(c.frame), c.error);
    }
}

TEST(ReadMessagesTest, RawBlockCarriesItsHeadAndSamples) {
    quarro_test::ipc::RawBlock block;
    block.client_id = 9;
    block.block_index = 2;
    block.block_count = 3;
    block.read_id = "0c1f-read";
    // A tag above 32 bits shows that the field is not cut short.
    block.read_tag = 1ULL << 47;
    block.priority = 1;
    block.read_samples = 2'000'003;
    block.signal_offset = -12;
    block.signal_scale = 0.1875f;
    // The last sample is the lowest 16-bit value, and the negative ones would change if the
    // samples were treated as unsigned.
    block.samples = {1, -1, 500, -32768};

    Message built(9, 2, 3, "pass_read_1d", block.read_id, block.read_tag, 1, 4, 2'000'003, -12, 0.1875f);
    const RawRead1dMessageData built_view(built);
    // Four samples of 2 bytes each; the 2,000,003 samples of the whole read do not affect the size
    // of the block.
    ASSERT_EQ(built_view.SampleBytes().size(), 8u);
    std::memcpy(built_view.SampleBytes().data(), block.samples.data(), 8);
    EXPECT_EQ(BytesOf(built), quarro_test::ipc::RawReadFrame(block));

    const Message parsed = Parse(quarro_test::ipc::RawReadFrame(block));
    const RawRead1dMessageData view(parsed);
    EXPECT_EQ(view.Command(), "pass_read_1d");
    EXPECT_EQ(view.NumSamples(), 4u);
    EXPECT_EQ(view.TotalSamples(), 2'000'003u);
    EXPECT_EQ(view.Priority(), 1);
    EXPECT_EQ(view.ReadTag(), 1ULL << 47);
    EXPECT_EQ(view.BlockIndex(), 2);
    EXPECT_EQ(view.BlockCount(), 3);
    EXPECT_EQ(view.SignalOffset(), -12);
    EXPECT_EQ(view.SignalScale(), 0.1875f);
    EXPECT_EQ(view.ReadId(), "0c1f-read");
    std::vector<std::int16_t> samples(4);
    std::memcpy(samples.data(), view.SampleBytes().data(), 8);
    EXPECT_EQ(samples, block.samples);

    EXPECT_EQ(Message(0, 0, 1, "pass_read_1d", "r", 1, 0, 0, 0, 0, 0.0f).DataSize(), 168u);
    // A block with no samples is still valid, even though the read's total stays at 2,000,003.
    block.samples.clear();
    EXPECT_EQ(RawRead1dMessageData(Parse(quarro_test::ipc::RawReadFrame(block))).SampleBytes().size(), 0u);
}

TEST(ReadMessagesTest, RawReadsAreCutIntoBlocks) {
    // The longest block is stride times events, here mostly 10 x 50,000 = 500,000 samples, and the
    // last block takes the rest: 1,000,001 leaves a block of 1, while 1,000,000 leaves no extra
    // empty one. In the case of 4,000,000,000 events the product is 20,000,000,000, which does not
    // fit in 32 bits. The last case uses the highest block count allowed, 65,535.
    const struct {
        std::uint64_t samples;
        std::uint32_t stride;
        std::uint32_t events;
        std::vector<std::uint32_t> blocks;
    } cases[] = {
        {1'000'001, 10, 50'000, {500'000, 500'000, 1}},
        {1'000'000, 10, 50'000, {500'000, 500'000}},
        {500'000, 10, 50'000, {500'000}},
        {7, 10, 50'000, {7}},
        {0, 10, 50'000, {}},
        // A block length beyond one message is fine for a read shorter than it.
        {1000, 5, 4'000'000'000u, {1000}},
        {65'535ULL * 20, 2, 10, std::vector<std::uint32_t>(65'535, 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const IpcTools::RawReadBlocks blocks(c.samples, c.stride, c.events);
        ASSERT_EQ(blocks.BlockCount(), c.blocks.size());
        std::uint64_t next = 0;
        // The index has 16 bits and the largest count is 65,535, so it can still reach the count
        // and end the loop.
        for (std::uint16_t i = 0; i < blocks.BlockCount(); ++i) {
            EXPECT_EQ(blocks.BlockStart(i), next);
            EXPECT_EQ(blocks.BlockSamples(i), c.blocks[i]);
            next += c.blocks[i];
        }
        // The index one past the last block is refused, which for a read without samples is
        // already index 0.
        EXPECT_THROW(blocks.BlockStart(blocks.BlockCount()), std::out_of_range);
    }
}

TEST(ReadMessagesTest, ReadsThatCannotBeNumberedOrCarriedAreRefused) {
    // Returns the refusal's text or "(accepted)". It catches std::runtime_error, which does not
    // include the std::out_of_range thrown for a bad block index.
    const auto error = [](std::uint64_t samples, std::uint32_t stride, std::uint32_t events) {
        try {
            IpcTools::RawReadBlocks blocks(samples, stride, events);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("(accepted)");
    };
    // One block more than the largest case that can be cut, and one more than a 16-bit count can
    // hold.
    EXPECT_EQ(error(65'536ULL * 20, 2, 10),
              "Read of 1310720 samples needs 65536 blocks of 20 samples, more than the 65535 a "
              "read can be sent in.");
    // The limit comes from the 60,000,000-byte payload: less the 168-byte head, 59,999,832 bytes
    // hold 29,999,916 samples.
    EXPECT_EQ(error(30'000'000, 1, 29'999'917),
              "Blocks of 29999917 samples exceed the limit of 29999916 samples per message.");
    // The same block length passes here because the read is shorter than it, so the single block
    // has 29,999,916 samples and just fits.
    EXPECT_EQ(error(29'999'916, 1, 29'999'917), "(accepted)");
    EXPECT_EQ(error(100, 0, 50'000),
              "Cannot cut a read into blocks with a stride of 0 and a maximum block size of 50000 "
              "events.");
    // This read would need only 8,590 blocks of 500,000 samples, so it is not the block count that
    // refuses it; its length is one more than a 32-bit number can hold.
    EXPECT_EQ(error(1ULL << 32, 10, 50'000),
              "Read of 4294967296 samples is too long to be sent to a basecall server.");
}

}  // namespace

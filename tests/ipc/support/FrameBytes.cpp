/*
 * Builds service frames by writing values at fixed byte offsets into a zero-filled buffer.
 * HeaderFrame sizes the buffer and fills the header that the frame kinds share; the other builders
 * add their payload and take the finished vector out. The writes are not checked against the
 * buffer's end, so the payload size given to HeaderFrame must cover everything written afterwards.
 * Bytes that no call writes stay zero, which is where the NULs after texts come from. SeedFrames
 * runs the builders on fixed values that the payload tests repeat.
 */
#include "ipc/support/FrameBytes.h"

namespace quarro_test::ipc {

namespace {

// Raw samples follow directly after these 168 bytes; in a called read the same offset starts its
// own fixed fields, which run up to kCalledFixed.
constexpr std::size_t kReadHead = 168;
constexpr std::size_t kCalledFixed = 276;

// Writes the fields that lie at the same offsets in raw and called reads. It leaves bytes 0 to 7
// and 28 to 35 alone, because a raw read puts its sample counts and signal scaling there; in a
// called read they stay zero.
void PutReadHead(FrameBytes& frame, const BlockHead& head) {
    frame.PutPayload<std::int32_t>(8, head.priority)
        .PutPayload<std::uint64_t>(16, head.read_tag)
        .PutPayload<std::uint16_t>(24, head.block_index)
        .PutPayload<std::uint16_t>(26, head.block_count)
        .PutPayloadText(36, head.read_id);
}

}  // namespace

// The command begins at 12 and the next field at 76, so up to 63 characters keep a NUL from the
// zero fill. Offset 76 holds the size of the whole frame and 80 that of the payload alone: 92 and
// 8 for an 8-byte payload.
FrameBytes HeaderFrame(std::uint32_t type, std::int32_t client_id, std::string_view command,
                       std::uint32_t data_size) {
    FrameBytes frame(kHeader + data_size);
    frame.Put<std::uint32_t>(0, type)
        .Put<std::int32_t>(4, client_id)
        .Put<std::uint32_t>(8, 10)
        .PutText(12, command)
        .Put<std::uint32_t>(76, static_cast<std::uint32_t>(kHeader + data_size))
        .Put<std::uint32_t>(80, data_size);
    return frame;
}

Frame SimpleFrame(std::int32_t client_id, std::string_view command) {
    return HeaderFrame(1, client_id, command, 0).Take();
}

Frame GeneralFrame(std::int32_t client_id, std::string_view command,
                   const std::vector<std::uint8_t>& payload) {
    FrameBytes frame = HeaderFrame(2, client_id, command, static_cast<std::uint32_t>(payload.size()));
    frame.PutBytes(kHeader, payload.data(), payload.size());
    return frame.Take();
}

// The NUL counts towards the payload size, so "cfg" makes a payload of 4 bytes.
Frame TextFrame(std::int32_t client_id, std::string_view command, std::string_view text) {
    std::vector<std::uint8_t> payload(text.begin(), text.end());
    payload.push_back(0);
    return GeneralFrame(client_id, command, payload);
}

Frame RawReadFrame(const RawBlock& block) {
    // The number of samples in this block, which may be smaller than read_samples, the number for
    // the read. Each takes 2 bytes, so 5 samples make a payload of 168 + 10 = 178.
    const auto n = static_cast<std::uint32_t>(block.samples.size());
    FrameBytes frame =
        HeaderFrame(3, block.client_id, "pass_read_1d", static_cast<std::uint32_t>(kReadHead + 2 * n));
    PutReadHead(frame, block);
    frame.PutPayload<std::uint32_t>(0, n)
        .PutPayload<std::uint32_t>(4, block.read_samples)
        .PutPayload<std::int16_t>(28, block.signal_offset)
        .PutPayload<float>(32, block.signal_scale)
        .PutBytes(kHeader + kReadHead, block.samples.data(), 2 * std::size_t{n});
    return frame.Take();
}

// Lays out a called read in two passes that must agree: the size is summed first, then the
// sections are written one after another. A section added to one pass must be added to the other.
Frame CalledReadFrame(const CalledBlock& block) {
    const auto h = static_cast<std::uint32_t>(block.sequence.size());
    const auto l = static_cast<std::uint32_t>(block.alphabet.size());
    const auto r = static_cast<std::uint32_t>(block.mod_base_names.size());
    const auto x = static_cast<std::uint32_t>(block.barcoding.size());
    const std::uint32_t b = block.events;
    // The 2 in the mod-base term is for the NULs of the alphabet and the names, and the later 2
    // for those of sequence and qualities. For the seed with all sections (b 3, states 2, h 5, l
    // 4, r 0, x 7) this gives 276 + 24 + 24 + 3 + 26 + 12 + 7 = 372.
    const std::uint32_t size = static_cast<std::uint32_t>(
        kCalledFixed + (block.trace ? 8 * b : 0) + (block.posteriors ? 4 * b * block.states : 0) +
        (block.moves ? b : 0) + (block.mod_bases ? h * l + l + r + 2 : 0) + 2 * h + 2 + x);
    FrameBytes frame = HeaderFrame(4, block.client_id, "called_1d_read", size);
    PutReadHead(frame, block);
    // The lengths l and r are written even when mod_bases is false and their sections are left
    // out.
    frame.PutPayload<std::uint32_t>(168, b)
        .PutPayload<std::uint32_t>(172, block.read_events)
        .PutPayload<std::uint32_t>(176, h)
        .PutPayload<std::uint32_t>(180, block.read_bases)
        .PutPayload<std::uint32_t>(184, block.states)
        .PutPayload<std::uint32_t>(188, l)
        .PutPayload<std::uint32_t>(192, r)
        .PutPayload<float>(196, block.strand_score)
        .PutPayload<std::uint32_t>(248, block.stride)
        .PutPayload<std::uint32_t>(252, block.template_start)
        .PutPayload<std::uint8_t>(256, block.moves)
        .PutPayload<std::uint8_t>(257, block.trace)
        .PutPayload<std::uint8_t>(258, block.posteriors)
        .PutPayload<std::uint8_t>(259, block.mod_bases)
        .PutPayload<std::uint32_t>(264, x);
    std::size_t at = kHeader + kCalledFixed;
    // Copies `length` bytes but moves on by `with_nul`, the space the section occupies; the
    // difference stays zero. The sequence "ACGTA" copies 5 bytes and advances 6. An absent section
    // takes no space, so the next one moves up. `length` must not exceed `with_nul`, or the next
    // section would overlap it.
    const auto section = [&](bool present, const void* data, std::size_t length, std::size_t with_nul) {
        if (present) {
            frame.PutBytes(at, data, length);
            at += with_nul;
        }
    };
    // The order of these calls is the order of the sections in the payload.
    section(block.trace, block.trace_bytes.data(), block.trace_bytes.size(), 8 * b);
    section(block.posteriors, block.posterior_values.data(), 4 * block.posterior_values.size(),
            4 * b * block.states);
    section(block.moves, block.move_bytes.data(), block.move_bytes.size(), b);
    section(block.mod_bases, block.mod_base_probs.data(), block.mod_base_probs.size(), h * l);
    section(block.mod_bases, block.alphabet.data(), l, l + 1);
    section(block.mod_bases, block.mod_base_names.data(), r, r + 1);
    // Present in every called read: an empty sequence and empty qualities still take one NUL each.
    section(true, block.sequence.data(), h, h + 1);
    section(true, block.qualities.data(), block.qualities.size(), h + 1);
    section(true, block.barcoding.data(), x, x);
    return frame.Take();
}

// The names serve as file names in the corpus and as lookup keys in the payload tests, so they
// must be unique and valid as file names.
std::vector<std::pair<std::string, Frame>> SeedFrames() {
    std::vector<std::pair<std::string, Frame>> seeds;
    seeds.emplace_back("simple_get_configs", SimpleFrame(0, "get_configs"));
    seeds.emplace_back("simple_connected", SimpleFrame(7, "connected"));
    seeds.emplace_back("general_connect", TextFrame(0, "connect", "dna_qro001_fast:SQK-QRO001:true"));
    seeds.emplace_back("general_load_config", TextFrame(0, "load_config", "dna_qro001_fast"));
    seeds.emplace_back("general_loading_config", GeneralFrame(0, "loading_config", {2}));
    seeds.emplace_back("general_bad_request",
                       TextFrame(0, "bad_request", "Unrecognized or improperly formatted request message."));
    seeds.emplace_back("general_get_called_read",
                       GeneralFrame(7, "get_called_read", {1, 0, 0, 0, 1, 0, 0, 0}));
    seeds.emplace_back("general_get_called_block",
                       GeneralFrame(7, "get_called_block", {41, 0, 0, 0, 0, 0, 0, 0}));

    FrameBytes configs = HeaderFrame(2, 0, "configs", 4 + 2 * 148);
    configs.PutPayload<std::uint32_t>(0, 2);
    const char* names[] = {"dna_qro001_fast", "dna_qro001_hac"};
    for (std::size_t i = 0; i < 2; ++i) {
        // The second record starts at 4 + 148 = 152, which puts its name at 172 and its model type
        // at 236.
        const std::size_t record = 4 + 148 * i;
        configs.PutPayload<float>(record, 0.5f)
            .PutPayload<float>(record + 4, 1.0f)
            .PutPayload<float>(record + 8, 1.0f)
            .PutPayload<float>(record + 12, 0.0f)
            .PutPayload<std::uint16_t>(record + 16, 5)
            .PutPayload<std::uint16_t>(record + 18, 1)
            .PutPayloadText(record + 20, names[i])
            .PutPayloadText(record + 84, "flipflop");
    }
    seeds.emplace_back("general_configs", configs.Take());

    // The head of 40 bytes, two client entries of 12 at offsets 40 and 52, and a trailer of four
    // 64-bit counters from 64 on: 96 bytes in all.
    FrameBytes statistics = HeaderFrame(2, 0, "statistics", 40 + 2 * 12 + 32);
    statistics.PutPayload<std::uint32_t>(0, 2)
        .PutPayload<std::uint64_t>(8, 120)
        .PutPayload<std::uint64_t>(16, 3)
        .PutPayload<std::uint64_t>(24, 12)
        .PutPayload<std::uint64_t>(32, 1)
        .PutPayload<std::uint32_t>(40, 0)
        .PutPayload<std::uint32_t>(44, 4)
        .PutPayload<std::uint32_t>(48, 2)
        .PutPayload<std::uint32_t>(52, 7)
        .PutPayload<std::uint32_t>(56, 0)
        .PutPayload<std::uint32_t>(60, 1)
        .PutPayload<std::uint64_t>(64, 5)
        .PutPayload<std::uint64_t>(72, 2000)
        .PutPayload<std::uint64_t>(80, 37)
        .PutPayload<std::uint64_t>(88, 4061);
    seeds.emplace_back("general_statistics", statistics.Take());

    // The second block of a two-block read, with 5 of its 9 samples, among them both extremes of
    // the 16-bit range. Client id, read id and tag keep the defaults of BlockHead.
    RawBlock raw;
    raw.block_index = 1;
    raw.block_count = 2;
    raw.read_samples = 9;
    raw.signal_offset = -3;
    raw.signal_scale = 0.25f;
    raw.samples = {510, 498, -7, 32767, -32768};
    seeds.emplace_back("raw_read_block", RawReadFrame(raw));

    CalledBlock called;
    called.events = 3;
    called.read_events = 3;
    called.states = 2;
    called.read_bases = 5;
    called.moves = called.trace = called.posteriors = called.mod_bases = true;
    // The lengths follow from the counts above: 8 x 3 trace bytes, 3 x 2 posteriors, 3 moves and,
    // with 5 bases and 4 letters, 20 mod-base values.
    called.trace_bytes.assign(24, 9);
    called.posterior_values = {0.1f, 0.9f, 0.2f, 0.8f, 0.3f, 0.7f};
    called.move_bytes = {1, 0, 1};
    called.mod_base_probs.assign(20, 4);
    called.alphabet = "ACGT";
    called.sequence = "ACGTA";
    called.qualities = "+++++";
    called.barcoding = {'b', 'c', '0', '1', 0, 0, 0};
    called.strand_score = 1.5f;
    called.stride = 5;
    seeds.emplace_back("called_read_all_sections", CalledReadFrame(called));

    // With all flags false and no texts, the payload is the fixed part and two NULs, 278 bytes.
    CalledBlock bare;
    bare.sequence = "";
    seeds.emplace_back("called_read_no_sections", CalledReadFrame(bare));
    return seeds;
}

}  // namespace quarro_test::ipc

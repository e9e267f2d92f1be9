/*
 * Gives typed access to a called-read block that stays in the caller's buffer. Construction
 * compares the size implied by the header's counts and flags with the payload size, then walks the
 * same terms to set one pointer per section. The accessors read the header afresh on each call but
 * use those stored pointers, so the counts and flags must not change once the object exists. Views
 * point into the buffer and last no longer than it does.
 */
#include "ipc/CalledRead1dMessageData.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "ipc/FrameLayout.h"
#include "ipc/Message.h"

namespace IpcTools {

namespace {

// A text section must end in its NUL; the view then reads it up to its first
// NUL, which can never lie beyond the section.
void CheckText(const std::uint8_t* text, std::uint64_t length_with_nul, const char* what) {
    // Needs a length of at least 1, which the callers ensure by passing the text length plus one;
    // an empty text is thus still one NUL byte.
    if (text[length_with_nul - 1] != 0) {
        throw std::runtime_error(std::string("Called read ") + what + " text is not null terminated.");
    }
}

// The length is found by scanning for the first NUL, so a NUL inside a text cuts the view short of
// the count in the header.
std::string_view TextAt(const std::uint8_t* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

void WriteText(std::uint8_t* section, std::uint32_t length, std::string_view text, const char* what) {
    // The section has room for exactly the header's count, and a shorter text would leave old
    // bytes behind it, so either mismatch throws before a byte is written.
    if (text.size() != length) {
        throw std::runtime_error(std::string("Called read block holds ") + std::to_string(length) + " " +
                                 what + ", not " + std::to_string(text.size()) + ".");
    }
    std::memcpy(section, text.data(), text.size());
}

}  // namespace

// Absent sections add nothing, while sequence and qualities always count, each with its NUL. With
// 10 events, 5 states, 4 bases, trace, posteriors and moves but no modified bases or barcoding,
// the sections take 80 + 200 + 10 + 10 = 300 bytes on top of the fixed part.
std::uint64_t CalledReadSections::PayloadSize() const {
    const std::uint64_t b = events;
    const std::uint64_t h = bases;
    std::uint64_t size = Layout::kCalledReadFixedSize;
    size += trace ? 8 * b : 0;
    size += posteriors ? 4 * b * states : 0;
    size += moves ? b : 0;
    size += mod_bases ? h * alphabet_length + alphabet_length + mod_names_length + 2 : 0;
    return size + 2 * h + 2 + barcoding_length;
}

CalledRead1dMessageData::CalledRead1dMessageData(const Message& message)
    : CalledRead1dMessageData(BufferOf(message, MessageType::CalledRead1d,
                                       "Type mismatch in CalledRead1dMessageData constructor.")) {}

CalledRead1dMessageData::CalledRead1dMessageData(std::uint8_t* buffer, std::size_t size)
    : CalledRead1dMessageData(Buffer{buffer, size}) {}

CalledRead1dMessageData::CalledRead1dMessageData(Buffer buffer) : ReadMessageData(buffer) {
    // Comes before Sections(), which reads header fields at fixed offsets and would otherwise run
    // past a short payload.
    if (DataSize() < Layout::kCalledReadFixedSize) {
        throw std::runtime_error("Not enough size reserved for called read message data.");
    }
    if (Type() != MessageType::CalledRead1d) {
        throw std::runtime_error("Message type mismatch in CalledRead1dMessageData constructor.");
    }
    const CalledReadSections sections = Sections();
    // Equality, not a minimum: spare bytes after barcoding are refused just as missing ones are.
    if (sections.PayloadSize() != DataSize()) {
        throw std::runtime_error("Incorrect buffer size for called 1d read message data.");
    }
    CheckReadHead();

    // The same terms as the size rule, so every section lies inside the
    // payload that was just checked.
    const std::uint64_t b = sections.events;
    const std::uint64_t h = sections.bases;
    // `at` moves past each present section, so an absent one shares its pointer with the section
    // after it. With 10 events, trace and moves but no posteriors, posteriors_ and moves_ both lie
    // 80 bytes past the fixed part and mod_base_probs_ 90. The order of the steps is the block
    // layout.
    std::uint8_t* at = Head() + Layout::kCalledReadFixedSize;
    trace_ = at;
    at += sections.trace ? 8 * b : 0;
    posteriors_ = at;
    at += sections.posteriors ? 4 * b * sections.states : 0;
    moves_ = at;
    at += sections.moves ? b : 0;
    mod_base_probs_ = at;
    at += sections.mod_bases ? h * sections.alphabet_length : 0;
    alphabet_ = at;
    at += sections.mod_bases ? sections.alphabet_length + 1 : 0;
    mod_names_ = at;
    at += sections.mod_bases ? sections.mod_names_length + 1 : 0;
    sequence_ = at;
    at += h + 1;
    qualities_ = at;
    at += h + 1;
    barcoding_ = at;

    // Without modified bases both pointers lie on the sequence, so the check would test the wrong
    // bytes.
    if (sections.mod_bases) {
        // Widened before adding 1, as a 32-bit length at its maximum would wrap to 0.
        CheckText(alphabet_, std::uint64_t{sections.alphabet_length} + 1, "alphabet");
        CheckText(mod_names_, std::uint64_t{sections.mod_names_length} + 1, "modified base names");
    }
    CheckText(sequence_, h + 1, "sequence");
    CheckText(qualities_, h + 1, "quality");
}

// Works straight from the header and uses none of the section pointers, so the constructor can
// call it before they are set. Any nonzero flag byte counts as present.
CalledReadSections CalledRead1dMessageData::Sections() const {
    const std::uint8_t* head = Head();
    CalledReadSections sections;
    sections.events = LoadField<std::uint32_t>(head + Layout::kBlockEvents);
    sections.states = LoadField<std::uint32_t>(head + Layout::kStates);
    sections.bases = LoadField<std::uint32_t>(head + Layout::kBlockBases);
    sections.alphabet_length = LoadField<std::uint32_t>(head + Layout::kAlphabetLength);
    sections.mod_names_length = LoadField<std::uint32_t>(head + Layout::kModNamesLength);
    sections.barcoding_length = LoadField<std::uint32_t>(head + Layout::kBarcodingLength);
    sections.moves = head[Layout::kMovesFlag] != 0;
    sections.trace = head[Layout::kTraceFlag] != 0;
    sections.posteriors = head[Layout::kPosteriorsFlag] != 0;
    sections.mod_bases = head[Layout::kModBaseFlag] != 0;
    return sections;
}

std::uint32_t CalledRead1dMessageData::NumEvents() const {
    return LoadField<std::uint32_t>(Head() + Layout::kBlockEvents);
}

std::uint32_t CalledRead1dMessageData::TotalEvents() const {
    return LoadField<std::uint32_t>(Head() + Layout::kReadEvents);
}

std::uint32_t CalledRead1dMessageData::NumBases() const {
    return LoadField<std::uint32_t>(Head() + Layout::kBlockBases);
}

std::uint32_t CalledRead1dMessageData::TotalBases() const {
    return LoadField<std::uint32_t>(Head() + Layout::kReadBases);
}

std::uint32_t CalledRead1dMessageData::NumStates() const {
    return LoadField<std::uint32_t>(Head() + Layout::kStates);
}

CalledReadValues CalledRead1dMessageData::Values() const {
    const std::uint8_t* head = Head();
    CalledReadValues values;
    values.strand_score = LoadField<float>(head + Layout::kStrandScore);
    values.mean_qscore = LoadField<float>(head + Layout::kMeanQscore);
    values.stay_prob = LoadField<float>(head + Layout::kStayProb);
    values.step_prob = LoadField<float>(head + Layout::kStepProb);
    values.skip_prob = LoadField<float>(head + Layout::kSkipProb);
    values.median_template = LoadField<float>(head + Layout::kMedianTemplate);
    values.mad_template = LoadField<float>(head + Layout::kMadTemplate);
    values.scaling_median = LoadField<float>(head + Layout::kScalingMedian);
    values.scaling_med_abs_dev = LoadField<float>(head + Layout::kScalingMedAbsDev);
    values.pt_median = LoadField<float>(head + Layout::kPtMedian);
    values.pt_sd = LoadField<float>(head + Layout::kPtSd);
    values.adapter_max = LoadField<float>(head + Layout::kAdapterMax);
    values.label_length = LoadField<std::uint16_t>(head + Layout::kLabelLength);
    values.stride = LoadField<std::uint32_t>(head + Layout::kStride);
    values.template_start = LoadField<std::uint32_t>(head + Layout::kTemplateStart);
    values.pt_detect_success = head[Layout::kPtDetectSuccess] != 0;
    values.barcode_front_total_trimmed = LoadField<std::int32_t>(head + Layout::kFrontTrimmed);
    values.barcode_rear_total_trimmed = LoadField<std::int32_t>(head + Layout::kRearTrimmed);
    return values;
}

// Const covers the section pointers, not the bytes behind them: this writes into the buffer. It
// leaves the counts and section flags alone, so the layout found at construction still holds. A
// field added here needs its counterpart in Values().
void CalledRead1dMessageData::SetValues(const CalledReadValues& values) const {
    std::uint8_t* head = Head();
    StoreField(head + Layout::kStrandScore, values.strand_score);
    StoreField(head + Layout::kMeanQscore, values.mean_qscore);
    StoreField(head + Layout::kStayProb, values.stay_prob);
    StoreField(head + Layout::kStepProb, values.step_prob);
    StoreField(head + Layout::kSkipProb, values.skip_prob);
    StoreField(head + Layout::kMedianTemplate, values.median_template);
    StoreField(head + Layout::kMadTemplate, values.mad_template);
    StoreField(head + Layout::kScalingMedian, values.scaling_median);
    StoreField(head + Layout::kScalingMedAbsDev, values.scaling_med_abs_dev);
    StoreField(head + Layout::kPtMedian, values.pt_median);
    StoreField(head + Layout::kPtSd, values.pt_sd);
    StoreField(head + Layout::kAdapterMax, values.adapter_max);
    StoreField(head + Layout::kLabelLength, values.label_length);
    StoreField(head + Layout::kStride, values.stride);
    StoreField(head + Layout::kTemplateStart, values.template_start);
    head[Layout::kPtDetectSuccess] = values.pt_detect_success ? 1 : 0;
    StoreField(head + Layout::kFrontTrimmed, values.barcode_front_total_trimmed);
    StoreField(head + Layout::kRearTrimmed, values.barcode_rear_total_trimmed);
}

ByteView CalledRead1dMessageData::Trace() const {
    const CalledReadSections sections = Sections();
    return sections.trace ? ByteView(trace_, 8 * std::uint64_t{sections.events}) : ByteView();
}

ByteView CalledRead1dMessageData::Posteriors() const {
    const CalledReadSections sections = Sections();
    const std::uint64_t size = 4 * std::uint64_t{sections.events} * sections.states;
    // A present section with no events or no states also comes back as an empty view, so emptiness
    // alone does not tell that the flag was off.
    return sections.posteriors && size > 0 ? ByteView(posteriors_, size) : ByteView();
}

ByteView CalledRead1dMessageData::Moves() const {
    const CalledReadSections sections = Sections();
    return sections.moves ? ByteView(moves_, sections.events) : ByteView();
}

ByteView CalledRead1dMessageData::ModBaseProbs() const {
    const CalledReadSections sections = Sections();
    return sections.mod_bases
               ? ByteView(mod_base_probs_, std::uint64_t{sections.bases} * sections.alphabet_length)
               : ByteView();
}

ByteView CalledRead1dMessageData::Barcoding() const {
    const std::uint32_t length = LoadField<std::uint32_t>(Head() + Layout::kBarcodingLength);
    // Barcoding has no flag of its own; a length of 0 is what marks it absent.
    return length > 0 ? ByteView(barcoding_, length) : ByteView();
}

std::string_view CalledRead1dMessageData::Alphabet() const {
    // The flag decides, since the pointer is set even for an absent section and would then show
    // sequence text.
    return Sections().mod_bases ? TextAt(alphabet_) : std::string_view();
}

std::string_view CalledRead1dMessageData::ModBaseNames() const {
    return Sections().mod_bases ? TextAt(mod_names_) : std::string_view();
}

// No flag to ask: the section exists even with no bases, when it is a lone NUL.
std::string_view CalledRead1dMessageData::Sequence() const { return TextAt(sequence_); }

std::string_view CalledRead1dMessageData::Qualities() const { return TextAt(qualities_); }

// The header must already hold the base count, as it fixes the length accepted here.
void CalledRead1dMessageData::WriteSequence(std::string_view bases) const {
    WriteText(sequence_, NumBases(), bases, "bases");
}

void CalledRead1dMessageData::WriteQualities(std::string_view qualities) const {
    WriteText(qualities_, NumBases(), qualities, "qualities");
}

}  // namespace IpcTools

#include "alignment/types/SamHandler.h"

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

#include "common/logger/Log.h"

namespace ThirdPartyAlignment {

namespace {

const char* const CIGAR_ERROR = "Currently only supporting HSIDM in SAM cigar string.";

// Counts and positions of a SAM record are 32-bit; sums that would leave that
// range are refused rather than wrapped.
std::int32_t Add32(std::int64_t a, std::int64_t b) {
    const std::int64_t sum = a + b;
    if (sum > std::numeric_limits<std::int32_t>::max() || sum < std::numeric_limits<std::int32_t>::min()) {
        throw std::runtime_error("SAM record values out of range.");
    }
    return static_cast<std::int32_t>(sum);
}

// The header lines at the start of the text: their extent, up to the first
// line that does not begin with '@'.
std::size_t HeaderEnd(std::string_view text) {
    std::size_t position = 0;
    while (position < text.size() && text[position] == '@') {
        const std::size_t end = text.find('\n', position);
        position = end == std::string_view::npos ? text.size() : end + 1;
    }
    return position;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The next whitespace-separated word of a line, as a stream would read it.
std::string_view NextWord(std::string_view& line) {
    std::size_t start = 0;
    while (start < line.size() && IsSpace(line[start])) {
        ++start;
    }
    std::size_t end = start;
    while (end < line.size() && !IsSpace(line[end])) {
        ++end;
    }
    const std::string_view word = line.substr(start, end - start);
    line.remove_prefix(end);
    return word;
}

// Moves `header` past its next "@SQ" line and sets `line` to what follows
// that line's first word; false when no "@SQ" line is left. Header lines
// are read whole, so a short line never takes words from the line after it.
bool NextSqLine(std::string_view& header, std::string_view& line) {
    while (!header.empty()) {
        const std::size_t end = header.find('\n');
        line = header.substr(0, end);
        header.remove_prefix(end == std::string_view::npos ? header.size() : end + 1);
        if (NextWord(line) == "@SQ") {
            return true;
        }
    }
    return false;
}

// The number after the two-letter tag and colon of an "LN:" word.
std::int32_t LengthField(std::string_view word) {
    if (word.size() < 3) {
        throw std::out_of_range("basic_string::substr");
    }
    return std::stoi(std::string(word.substr(3)));
}

// The length that the last "@SQ" line naming `reference` gives (what
// follows "LN:" in its third word), 0 without one. Only that line is
// converted: a header of many references costs one pass of comparisons.
std::int32_t ReferenceLength(std::string_view header, const std::string& reference) {
    std::string_view found;
    bool any = false;
    std::string_view line;
    while (NextSqLine(header, line)) {
        const std::string_view name = NextWord(line);
        if (name.size() >= 3 && name.substr(3) == reference) {
            found = NextWord(line);
            any = true;
        }
    }
    if (!any) {
        return 0;
    }
    return LengthField(found);
}

using Tags = std::map<std::string, std::pair<std::string, std::string>>;

void ReadTags(std::istringstream& stream, Tags& tags) {
    char c = 0;
    while (stream.get(c)) {
        if (c == '\n' || c == '\r') {
            break;
        }
        std::string word;
        stream >> word;
        if (word.size() < 5 || word[2] != ':' || word[4] != ':') {
            throw std::runtime_error("optional SAM field '" + word + "' could not be parsed.");
        }
        tags[word.substr(0, 2)] = {word.substr(3, 1), word.substr(5)};
    }
}

}  // namespace

std::pair<std::int32_t, char> SamHandler::NextCigarOp(std::string_view& cursor) {
    std::int64_t count = 0;
    std::size_t i = 0;
    while (i < cursor.size() && cursor[i] >= '0' && cursor[i] <= '9') {
        count = count * 10 + (cursor[i] - '0');
        if (count > std::numeric_limits<std::int32_t>::max()) {
            cursor.remove_prefix(cursor.size());
            return {0, '\0'};
        }
        ++i;
    }
    if (i == 0 || i == cursor.size()) {
        cursor.remove_prefix(cursor.size());
        return {0, '\0'};
    }
    const char op = cursor[i];
    cursor.remove_prefix(i + 1);
    return {static_cast<std::int32_t>(count), op};
}

void SamHandler::ParseCigar(const std::string& cigar, AlignmentResult& result) {
    result.strand_start = 0;
    result.num_insertions = 0;
    result.num_deletions = 0;
    result.num_aligned = 0;
    std::string_view cursor(cigar);
    bool first = true;
    while (!cursor.empty()) {
        const auto [count, op] = NextCigarOp(cursor);
        switch (op) {
        case 'H':
        case 'S':
            if (first) {
                result.strand_start = count;
            }
            break;
        case 'I':
            result.num_insertions = Add32(result.num_insertions, count);
            break;
        case 'D':
            result.num_deletions = Add32(result.num_deletions, count);
            break;
        case 'M':
            result.num_aligned = Add32(result.num_aligned, count);
            break;
        default:
            throw std::runtime_error(CIGAR_ERROR);
        }
        first = false;
    }
}

SamHandler::ReferenceLengths SamHandler::HeaderReferenceLengths(std::string_view header) {
    ReferenceLengths lengths;
    std::string_view line;
    while (NextSqLine(header, line)) {
        const std::string_view name = NextWord(line);
        if (name.size() >= 3) {
            lengths[std::string(name.substr(3))] = LengthField(NextWord(line));
        }
    }
    return lengths;
}

AlignmentResult SamHandler::Parse(std::string&& sam, int read_length) {
    return parse(std::move(sam), read_length, nullptr);
}

AlignmentResult SamHandler::Parse(std::string&& sam, int read_length, const KnownHeader& header) {
    // A reply line that looks like a header line belongs to the header as the
    // general form reads it; such text takes the general way.
    if (header.lengths == nullptr || header.size > sam.size() ||
        (header.size < sam.size() && sam[header.size] == '@') ||
        (header.size > 0 && sam[header.size - 1] != '\n')) {
        AlignmentResult result = parse(std::move(sam), read_length, nullptr);
        sam.clear();
        return result;
    }
    return parse(std::move(sam), read_length, &header);
}

AlignmentResult SamHandler::parse(std::string&& sam, int read_length, const KnownHeader* known) {
    AlignmentResult result;
    // The general form leaves the caller's text as it was; the other takes it
    // over, sparing a copy of a large header.
    if (known != nullptr) {
        result.sam = std::move(sam);
    } else {
        result.sam = sam;
    }
    const std::string_view whole(result.sam);
    const std::size_t headerEnd = known != nullptr ? known->size : HeaderEnd(whole);
    std::istringstream stream{std::string(whole.substr(headerEnd))};

    std::string qname, cigar, rnext, seq, qual;
    int flag = 0, mapq = 0, pnext = 0, tlen = 0;
    stream >> qname >> flag >> result.genome >> result.genome_start >> mapq >> cigar >> rnext >> pnext >>
        tlen >> seq >> qual;

    if (result.genome != "*") {
        Tags tags;
        stream.clear();
        ReadTags(stream, tags);
        ParseCigar(cigar, result);
        std::int32_t reference_length = 0;
        if (known != nullptr) {
            const auto found = known->lengths->find(result.genome);
            reference_length = found == known->lengths->end() ? 0 : found->second;
        } else {
            reference_length = ReferenceLength(whole.substr(0, headerEnd), result.genome);
        }
        result.coverage = static_cast<float>(result.num_aligned) /
                          static_cast<float>(std::min<std::int32_t>(reference_length, read_length));
        result.strand_end = Add32(Add32(result.num_aligned, result.strand_start), result.num_insertions);
        result.sequence_length = static_cast<std::int32_t>(
            std::min<std::size_t>(seq.size(), std::numeric_limits<std::int32_t>::max()));
        result.genome_end = Add32(Add32(result.genome_start, result.num_aligned), result.num_deletions);
        const int nm = std::stoi(tags.at("NM").second);
        const std::int32_t events =
            Add32(Add32(result.num_aligned, result.num_deletions), result.num_insertions);
        result.num_correct = Add32(events, -static_cast<std::int64_t>(nm));
        result.identity = static_cast<float>(result.num_correct) / static_cast<float>(result.num_aligned);
        result.accuracy = static_cast<float>(result.num_correct) / static_cast<float>(events);
        result.score = std::stoi(tags.at("AS").second);
        if (flag & 0x10) {
            result.genome += "_rc";
        }
        return result;
    }

    const AlignmentResult fresh;
    const std::string genome = result.genome;
    std::string text = std::move(result.sam);
    result = fresh;
    result.genome = genome;
    result.genome_start = -1;
    if (seq.empty()) {
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
            text += "\t*\t*\n";
        } else {
            QLOG_VERBOSE << "Attempted to fix invalid SAM but format not as expected";
        }
    }
    result.sam = std::move(text);
    return result;
}

}  // namespace ThirdPartyAlignment

/*
 * Turns one ArrangementDetectResult into bytes and back. The helpers share a buffer and a cursor,
 * pos, which each moves past what it handled, so the layout exists only as the order of the calls,
 * and the packing and unpacking functions must keep the same order. Writers do not check for room
 * but rely on the size computed beforehand, while readers check each field against the end of the
 * view and report failure with false.
 */
#include "barcoding/types/BarcodeResultPacking.h"

#include <bit>
#include <cstring>
#include <string>
#include <utility>

namespace Barcoding {

namespace {

// Three terminating zeros plus four bytes each for score and index: strings of 4, 24 and 24
// characters need 52 + 11 = 63 bytes.
std::size_t PackedSize(const BarcodeEndResult& end) {
    return end.id.size() + end.refseq.size() + end.foundseq.size() + 3 + 8;
}

// A string is written up to its first zero byte, as its reader sees it; the
// buffer keeps the size of the full strings, so it then ends in unused zeros.
void PutString(const std::string& text, PackedBytes& buffer, std::size_t& pos) {
    const std::size_t length = std::strlen(text.c_str());
    std::memcpy(buffer.data() + pos, text.data(), length);
    pos += length;
    buffer[pos++] = 0;
}

// Shifting gives the same bytes on any host: 0x01020304 is stored as 04 03 02 01.
void PutWord(std::uint32_t word, PackedBytes& buffer, std::size_t& pos) {
    for (int i = 0; i < 4; ++i) {
        buffer[pos++] = static_cast<std::uint8_t>(word >> (8 * i));
    }
}

bool GetString(const PackedView& bytes, std::size_t& pos, std::string& text) {
    const std::size_t size = bytes.size();
    std::size_t end = pos;
    while (end < size && bytes[end] != 0) {
        ++end;
    }
    if (end >= size) {
        return false;  // no terminating zero within the buffer
    }
    // This copies through the raw pointer, so it needs adjacent bytes;
    // UnpackArrangementDetectResult refuses other strides before parsing.
    text.assign(reinterpret_cast<const char*>(bytes.data()) + pos, end - pos);
    pos = end + 1;
    return true;
}

// The size is tested first because size - 4 would wrap around for a shorter view. With 10 bytes, 6
// is the last position accepted.
bool GetWord(const PackedView& bytes, std::size_t& pos, std::uint32_t& word) {
    if (bytes.size() < 4 || pos > bytes.size() - 4) {
        return false;
    }
    word = 0;
    for (int i = 0; i < 4; ++i) {
        word |= static_cast<std::uint32_t>(bytes[pos + i]) << (8 * i);
    }
    pos += 4;
    return true;
}

bool GetFloat(const PackedView& bytes, std::size_t& pos, float& value) {
    std::uint32_t word = 0;
    if (!GetWord(bytes, pos, word)) {
        return false;
    }
    value = std::bit_cast<float>(word);
    return true;
}

}  // namespace

bool IsSafeFolderName(const std::string& id) {
    if (id == "." || id == "..") {
        return false;
    }
    for (char c : id) {
        // As a signed char, a byte from 0x80 up would be negative and count as a control
        // character; unsigned, the bytes of UTF-8 letters pass.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

void PackBarcodeEndResult(const BarcodeEndResult& end, PackedBytes& buffer, std::size_t& pos) {
    PutString(end.id, buffer, pos);
    PutString(end.refseq, buffer, pos);
    PutString(end.foundseq, buffer, pos);
    PutWord(std::bit_cast<std::uint32_t>(end.score), buffer, pos);
    // An index of -1 travels as 0xFFFFFFFF and the reader's cast turns it back into -1.
    PutWord(static_cast<std::uint32_t>(end.index), buffer, pos);
}

bool UnpackBarcodeEndResult(BarcodeEndResult& end, const PackedView& bytes, std::size_t& pos) {
    std::uint32_t index = 0;
    if (!GetString(bytes, pos, end.id) || !GetString(bytes, pos, end.refseq) ||
        !GetString(bytes, pos, end.foundseq) || !GetFloat(bytes, pos, end.score) ||
        !GetWord(bytes, pos, index)) {
        return false;
    }
    end.index = static_cast<std::int32_t>(index);
    return true;
}

PackedBytes PackArrangementDetectResult(const ArrangementDetectResult& result) {
    if (result.id.empty()) {
        return {};
    }
    // Four terminators and the four score bytes, then both ends. A new field must be counted here
    // too, or the writers would run past the buffer.
    const std::size_t size = result.id.size() + result.normalised_id.size() + result.kit.size() +
                             result.variant.size() + 4 + 4 + PackedSize(result.front) +
                             PackedSize(result.rear);
    PackedBytes buffer(size, 0);
    std::size_t pos = 0;
    PutString(result.id, buffer, pos);
    PutString(result.normalised_id, buffer, pos);
    PutString(result.kit, buffer, pos);
    PutString(result.variant, buffer, pos);
    PutWord(std::bit_cast<std::uint32_t>(result.score), buffer, pos);
    PackBarcodeEndResult(result.front, buffer, pos);
    PackBarcodeEndResult(result.rear, buffer, pos);
    return buffer;
}

bool UnpackArrangementDetectResult(ArrangementDetectResult& out, const PackedView& bytes) {
    if (bytes.size() == 0) {
        return true;
    }
    if (bytes.stride() != 1) {
        return false;
    }
    // Parsing fills a local value, so a failure at any field leaves out as it was.
    ArrangementDetectResult parsed;
    std::size_t pos = 0;
    if (!GetString(bytes, pos, parsed.id) || !GetString(bytes, pos, parsed.normalised_id) ||
        !GetString(bytes, pos, parsed.kit) || !GetString(bytes, pos, parsed.variant) ||
        !GetFloat(bytes, pos, parsed.score) || !UnpackBarcodeEndResult(parsed.front, bytes, pos) ||
        !UnpackBarcodeEndResult(parsed.rear, bytes, pos)) {
        return false;
    }
    if (!IsSafeFolderName(parsed.id) || !IsSafeFolderName(parsed.normalised_id)) {
        return false;
    }
    out = std::move(parsed);
    return true;
}

}  // namespace Barcoding

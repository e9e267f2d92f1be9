/*
 * Turns requests, listings and reads into flat byte strings and back, with one small writer and
 * one bounds-checking reader beneath all the pairs. An encoder appends its fields in a fixed order
 * with no names or tags between them, so its decoder has to take the same fields in the same order
 * and widths. Numbers keep the machine's own byte order and size, which works because both ends
 * run the same executable. The payload decoders throw at the first thing that does not fit, and
 * finish by requiring that the payload is used up.
 */
#include "data_api/fast5/ReaderMessages.h"

#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>

#include <boost/any.hpp>

namespace DataAPI::Fast5::ReaderWire {

namespace {

// The kinds an attribute value can hold, as stored on the wire.
enum class ValueKind : uint8_t {
    // The codes run on from 1, so Empty is 12. A kind inserted in the middle would shift the codes
    // after it; 0 stands for no kind and is refused by GetValue.
    Int8 = 1,
    UInt8,
    Int16,
    UInt16,
    Int32,
    UInt32,
    Int64,
    UInt64,
    Float32,
    Float64,
    Text,
    Empty,
};

class Writer {
public:
    template <typename T>
    void Put(T value) {
        static_assert(std::is_arithmetic_v<T>);
        char bytes[sizeof(T)];
        // Copied byte by byte, so no padding gets in: a uint8_t followed by a uint64_t takes
        // exactly 9 bytes.
        std::memcpy(bytes, &value, sizeof(T));
        out_.append(bytes, sizeof(T));
    }
    void PutText(const std::string& text) {
        // The length goes first, so the text may hold any byte, zeros included. "abc" takes 8 + 3
        // = 11 bytes.
        Put<uint64_t>(text.size());
        out_.append(text);
    }
    void PutBytes(const void* data, std::size_t size) {
        Put<uint64_t>(size);
        out_.append(static_cast<const char*>(data), size);
    }
    std::string Take() { return std::move(out_); }

private:
    std::string out_;
};

// Walks over a payload that it only refers to, so the string must outlive it. at_ never passes the
// end, which keeps in_.size() - at_ from wrapping round.
class Reader {
public:
    explicit Reader(const std::string& in) : in_(in) {}
    template <typename T>
    T Get() {
        T value;
        std::memcpy(&value, Need(sizeof(T)), sizeof(T));
        return value;
    }
    std::string GetText() {
        const uint64_t size = Get<uint64_t>();
        return std::string(Need(size), size);
    }
    // A count of items that each take at least `item_bytes`: no larger than
    // what is left could hold.
    uint64_t GetCount(std::size_t item_bytes) {
        const uint64_t count = Get<uint64_t>();
        // Dividing what is left avoids the overflow that count * item_bytes could run into. With
        // 20 bytes left and items of at least 8, a count of 2 passes and 3 is refused.
        if (item_bytes != 0 && count > (in_.size() - at_) / item_bytes) {
            Malformed();
        }
        return count;
    }
    const char* Need(uint64_t size) {
        // Compared by subtraction because at_ + size could wrap for a huge size. The position
        // moves only once the bytes are known to be there, and the pointer returned points into
        // the payload itself.
        if (size > in_.size() - at_) {
            Malformed();
        }
        const char* where = in_.data() + at_;
        at_ += size;
        return where;
    }
    void ExpectEnd() const {
        if (at_ != in_.size()) {
            Malformed();
        }
    }
    [[noreturn]] static void Malformed() {
        throw std::runtime_error("The reader process sent a malformed answer.");
    }

private:
    const std::string& in_;
    std::size_t at_ = 0;
};

// Writes a code byte for the C++ type held, then the value in that type's own size. The text test
// uses the pointer form of any_cast, which gives null for another type instead of throwing.
void PutValue(Writer& out, const boost::any& value) {
    const std::type_info& kind = value.type();
    const auto put = [&out](ValueKind code, auto number) {
        out.Put(static_cast<uint8_t>(code));
        out.Put(number);
    };
    if (value.empty()) {
        out.Put(static_cast<uint8_t>(ValueKind::Empty));
    } else if (const auto* text = boost::any_cast<std::string>(&value)) {
        out.Put(static_cast<uint8_t>(ValueKind::Text));
        out.PutText(*text);
    } else if (kind == typeid(signed char)) {
        put(ValueKind::Int8, boost::any_cast<signed char>(value));
    } else if (kind == typeid(unsigned char)) {
        put(ValueKind::UInt8, boost::any_cast<unsigned char>(value));
    } else if (kind == typeid(short)) {
        put(ValueKind::Int16, boost::any_cast<short>(value));
    } else if (kind == typeid(unsigned short)) {
        put(ValueKind::UInt16, boost::any_cast<unsigned short>(value));
    } else if (kind == typeid(int)) {
        put(ValueKind::Int32, boost::any_cast<int>(value));
    } else if (kind == typeid(unsigned int)) {
        put(ValueKind::UInt32, boost::any_cast<unsigned int>(value));
    } else if (kind == typeid(long)) {
        put(ValueKind::Int64, boost::any_cast<long>(value));
    } else if (kind == typeid(unsigned long)) {
        put(ValueKind::UInt64, boost::any_cast<unsigned long>(value));
    } else if (kind == typeid(float)) {
        put(ValueKind::Float32, boost::any_cast<float>(value));
    } else if (kind == typeid(double)) {
        put(ValueKind::Float64, boost::any_cast<double>(value));
    } else {
        // No other kind is ever stored in an attribute map.
        out.Put(static_cast<uint8_t>(ValueKind::Empty));
    }
}

// Each case reads exactly the type that PutValue writes under that code, so the value comes back
// with the type it had and an any_cast to that type works on both sides.
boost::any GetValue(Reader& in) {
    switch (static_cast<ValueKind>(in.Get<uint8_t>())) {
    case ValueKind::Int8:
        return in.Get<signed char>();
    case ValueKind::UInt8:
        return in.Get<unsigned char>();
    case ValueKind::Int16:
        return in.Get<short>();
    case ValueKind::UInt16:
        return in.Get<unsigned short>();
    case ValueKind::Int32:
        return in.Get<int>();
    case ValueKind::UInt32:
        return in.Get<unsigned int>();
    case ValueKind::Int64:
        return in.Get<long>();
    case ValueKind::UInt64:
        return in.Get<unsigned long>();
    case ValueKind::Float32:
        return in.Get<float>();
    case ValueKind::Float64:
        return in.Get<double>();
    case ValueKind::Text:
        return in.GetText();
    case ValueKind::Empty:
        return boost::any();
    }
    // Reached only for a code that is no ValueKind, such as 0 or 13, since every case above
    // returns.
    Reader::Malformed();
}

}  // namespace

std::string EncodeListRequest(const std::string& file_name) {
    Writer out;
    out.PutText(file_name);
    return out.Take();
}

std::string DecodeListRequest(const std::string& payload) {
    Reader in(payload);
    std::string file_name = in.GetText();
    in.ExpectEnd();
    return file_name;
}

std::string EncodeReadRequest(const std::string& file_name, const std::string& read_id) {
    Writer out;
    out.PutText(file_name);
    out.PutText(read_id);
    return out.Take();
}

// The outputs are filled as decoding goes on, so after a throw they may hold a part of the
// request.
void DecodeReadRequest(const std::string& payload, std::string& file_name, std::string& read_id) {
    Reader in(payload);
    file_name = in.GetText();
    read_id = in.GetText();
    in.ExpectEnd();
}

std::string EncodeListing(const ReadListing& listing) {
    Writer out;
    out.Put<uint8_t>(listing.multi_read ? 1 : 0);
    out.Put<uint64_t>(listing.unlisted);
    out.Put<uint64_t>(listing.ids.size());
    for (const std::string& id : listing.ids) {
        out.PutText(id);
    }
    out.Put<uint64_t>(listing.others.size());
    for (const std::string& name : listing.others) {
        out.PutText(name);
    }
    return out.Take();
}

ReadListing DecodeListing(const std::string& payload) {
    Reader in(payload);
    ReadListing listing;
    listing.multi_read = in.Get<uint8_t>() != 0;
    listing.unlisted = in.Get<uint64_t>();
    // Even an empty id takes the 8 bytes of its length, so this keeps the reserve below in
    // proportion to the payload.
    const uint64_t count = in.GetCount(sizeof(uint64_t));
    listing.ids.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        listing.ids.push_back(in.GetText());
    }
    const uint64_t others = in.GetCount(sizeof(uint64_t));
    for (uint64_t i = 0; i < others; ++i) {
        listing.others.push_back(in.GetText());
    }
    in.ExpectEnd();
    return listing;
}

std::string EncodeRead(const ReadRecord& read) {
    Writer out;
    // Put takes its width from the member's type here, so changing that type changes the format,
    // and the matching Get in DecodeRead has to change with it.
    out.Put(read.duration);
    out.Put(read.read_number);
    out.Put(read.start_time);
    out.Put(read.sampling_rate);
    for (const std::string* text : {&read.read_id, &read.run_id, &read.flow_cell_id, &read.sample_id}) {
        out.PutText(*text);
    }
    out.Put<uint64_t>(read.metadata.size());
    for (const auto& [group, attributes] : read.metadata) {
        out.PutText(group);
        out.Put<uint64_t>(attributes.size());
        for (const auto& [name, value] : attributes) {
            out.PutText(name);
            PutValue(out, value);
        }
    }
    const StoredSignal& signal = read.signal;
    out.Put(signal.duration);
    out.Put(signal.unread_samples);
    out.Put<uint8_t>(signal.deflated ? 1 : 0);
    if (signal.deflated) {
        out.Put<uint64_t>(signal.chunks.chunk_bytes);
        out.Put<uint64_t>(signal.chunks.stored.size());
        for (std::size_t k = 0; k < signal.chunks.stored.size(); ++k) {
            // Checked access: a signal with fewer masks than chunks throws here instead of being
            // sent.
            out.Put(signal.chunks.filter_masks.at(k));
            out.PutBytes(signal.chunks.stored[k].data(), signal.chunks.stored[k].size());
        }
    } else {
        // The length is in bytes, not samples: 1000 samples are announced as 2000.
        out.PutBytes(signal.samples.data(), signal.samples.size() * sizeof(int16_t));
    }
    return out.Take();
}

ReadRecord DecodeRead(const std::string& payload) {
    Reader in(payload);
    ReadRecord read;
    read.duration = in.Get<uint32_t>();
    read.read_number = in.Get<uint32_t>();
    read.start_time = in.Get<uint64_t>();
    read.sampling_rate = in.Get<double>();
    for (std::string* text : {&read.read_id, &read.run_id, &read.flow_cell_id, &read.sample_id}) {
        *text = in.GetText();
    }
    // A group takes at least 16 bytes, the length of its name and the count of its attributes.
    const uint64_t groups = in.GetCount(2 * sizeof(uint64_t));
    for (uint64_t g = 0; g < groups; ++g) {
        AttributeMap& attributes = read.metadata[in.GetText()];
        // An attribute takes at least 9 bytes: the length of its name and the kind byte, after
        // which an Empty value has nothing more.
        const uint64_t count = in.GetCount(sizeof(uint64_t) + 1);
        for (uint64_t a = 0; a < count; ++a) {
            std::string name = in.GetText();
            attributes[std::move(name)] = GetValue(in);
        }
    }
    StoredSignal& signal = read.signal;
    signal.duration = in.Get<uint32_t>();
    signal.unread_samples = in.Get<uint64_t>();
    signal.deflated = in.Get<uint8_t>() != 0;
    if (signal.deflated) {
        signal.chunks.chunk_bytes = static_cast<std::size_t>(in.Get<uint64_t>());
        // A chunk takes at least 4 bytes of mask and 8 of length, so 120 bytes left allow at most
        // 10 chunks. This bounds both resizes below.
        const uint64_t chunks = in.GetCount(sizeof(uint32_t) + sizeof(uint64_t));
        signal.chunks.stored.resize(chunks);
        signal.chunks.filter_masks.resize(chunks);
        for (uint64_t k = 0; k < chunks; ++k) {
            signal.chunks.filter_masks[k] = in.Get<uint32_t>();
            const uint64_t size = in.Get<uint64_t>();
            const auto* bytes = reinterpret_cast<const uint8_t*>(in.Need(size));
            signal.chunks.stored[k].assign(bytes, bytes + size);
        }
    } else {
        const uint64_t bytes = in.Get<uint64_t>();
        // An odd number of bytes cannot be whole 16-bit samples; the division below would silently
        // drop the last byte.
        if (bytes % sizeof(int16_t) != 0) {
            Reader::Malformed();
        }
        const char* samples = in.Need(bytes);
        signal.samples.resize(bytes / sizeof(int16_t));
        // An empty vector's data() may be null, which memcpy must not be given even for no bytes.
        if (bytes != 0) {
            std::memcpy(signal.samples.data(), samples, bytes);
        }
    }
    in.ExpectEnd();
    return read;
}

// Gives one kind byte and eight length bytes, which must add up to kFrameHeaderBytes, as the
// receiver collects exactly that many before it parses.
std::string FrameHeader(Kind kind, uint64_t payload_bytes) {
    Writer out;
    out.Put(static_cast<uint8_t>(kind));
    out.Put(payload_bytes);
    return out.Take();
}

// The caller must supply kFrameHeaderBytes bytes. The length is copied out because it starts at an
// odd offset, where a direct uint64_t access could be misaligned.
void ParseFrameHeader(const char* header, Kind& kind, uint64_t& payload_bytes) {
    const auto code = static_cast<uint8_t>(header[0]);
    std::memcpy(&payload_bytes, header + 1, sizeof(payload_bytes));
    const bool known = code == static_cast<uint8_t>(Kind::ListReads) ||
                       code == static_cast<uint8_t>(Kind::ReadOne) ||
                       code == static_cast<uint8_t>(Kind::Listing) ||
                       code == static_cast<uint8_t>(Kind::Read) || code == static_cast<uint8_t>(Kind::Error);
    // A length of exactly kMaxFrameBytes still passes. On a throw `kind` is untouched, but
    // payload_bytes already holds the refused length.
    if (!known || payload_bytes > kMaxFrameBytes) {
        Reader::Malformed();
    }
    kind = static_cast<Kind>(code);
}

}  // namespace DataAPI::Fast5::ReaderWire

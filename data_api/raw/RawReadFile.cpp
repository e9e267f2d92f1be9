/*
 * Turns a raw read file into samples and attribute groups in memory, and writes such files from
 * them. Open picks the direction: reading runs ReadHeader, which fills samples_ and metadata_ for
 * the two const readers to serve, while writing just opens the stream and waits. WriteMetaData
 * must then come first, because the sample count it takes from the metadata fixes the file's
 * layout; WriteRawData fills in the samples in place. Failures are reported as exceptions, and
 * metadata_ being empty or not is what tells the writers which step has been done.
 */
#include "data_api/raw/RawReadFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "common/RapidJson.h"
#include "data_api/types/AnyToNumber.h"

namespace DataAPI::SimpleRaw {

namespace {

constexpr uint32_t kHeaderSize = 24;
// These are checked both before reading and before writing, and the order here is the order in
// which the groups are written to the JSON text.
constexpr std::array<const char*, 3> kRequiredGroups = {"raw_data", "channel_id", "tracking_id"};
constexpr const char* kOptionalGroup = "context_tags";

// Built from shifts, so the result does not depend on the host's byte order: the bytes 24, 1, 0, 0
// give 24 + 1 * 256 = 280. The casts come before the shifts because a byte would otherwise be
// promoted to signed int, and shifting a high byte by 24 could reach its sign bit.
uint32_t DecodeWord(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// Inverse of DecodeWord, lowest byte first: 280 becomes 24, 1, 0, 0.
void EncodeWord(uint32_t word, unsigned char* bytes) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<unsigned char>(word >> (8 * i));
    }
}

// The file stores samples little-endian; swap on a big-endian host only.
void SwapSamplesIfBigEndian(std::vector<int16_t>& samples) {
    if constexpr (std::endian::native == std::endian::big) {
        for (int16_t& sample : samples) {
            // Working on the unsigned value keeps the sign bit from being smeared across the upper
            // byte by the right shift; 0x1234 becomes 0x3412.
            const auto u = static_cast<uint16_t>(sample);
            sample = static_cast<int16_t>(static_cast<uint16_t>((u >> 8) | (u << 8)));
        }
    }
}

// The number's spelling in the JSON text decides the type: 5 comes back as long, 5.0 as double.
// Code that looks a value up must therefore expect either kind.
boost::any JsonToAttribute(const rapidjson::Value& value) {
    if (value.IsString()) {
        return std::string(value.GetString(), value.GetStringLength());
    }
    if (value.IsInt64()) {
        return static_cast<long>(value.GetInt64());
    }
    if (value.IsDouble()) {
        return value.GetDouble();
    }
    // Integers beyond the signed 64-bit range, booleans, null, objects, arrays.
    throw std::runtime_error("Invalid attribute type found in json encoded metadata.");
}

// Counterpart of JsonToAttribute. Strings are copied into the document's allocator, so the result
// does not depend on the attribute map staying alive. A type that is neither text nor a number
// ends in the exception thrown by AnyToNumber.
rapidjson::Value AttributeToJson(const std::string& name, const boost::any& value,
                                 rapidjson::Document::AllocatorType& allocator) {
    rapidjson::Value json;
    double real = 0.0;
    bool is_real = false;
    if (const auto* text = boost::any_cast<std::string>(&value)) {
        json.SetString(text->data(), static_cast<rapidjson::SizeType>(text->size()), allocator);
        return json;
    }
    // Reals are picked out before the integer conversion at the end, which would cut off their
    // fraction: 0.5 would be written as 0.
    if (const auto* d = boost::any_cast<double>(&value)) {
        real = *d;
        is_real = true;
    } else if (const auto* f = boost::any_cast<float>(&value)) {
        real = *f;
        is_real = true;
    }
    if (is_real) {
        // JSON has no form for NaN or infinity.
        if (!std::isfinite(real)) {
            throw std::runtime_error("Cannot write non-finite value of attribute '" + name +
                                     "' in json encoded metadata.");
        }
        json.SetDouble(real);
        return json;
    }
    json.SetInt64(AnyToNumber<int64_t>(value));
    return json;
}

}  // namespace

RawReadFile::RawReadFile(const std::string& file_name, int open_mode) { Open(file_name, open_mode); }

// For the two writing modes this leaves an empty file behind until WriteMetaData is called. For
// reading, the whole file has been loaded and checked when it returns.
void RawReadFile::Open(const std::string& file_name, int open_mode) {
    name_ = file_name;
    mode_ = open_mode;
    switch (open_mode) {
    case kCreate:
        output_.open(file_name, std::ios::binary | std::ios::out | std::ios::trunc);
        break;
    case kCreateNew: {
        std::error_code error;
        // The error code overload gives false instead of throwing when the path cannot be
        // examined; the exclusive open below then decides.
        if (std::filesystem::exists(file_name, error)) {
            throw std::runtime_error("File " + file_name + " already exists.");
        }
        // Exclusive creation, so that a path that appears in the meantime (or a
        // dangling symbolic link) is not followed and overwritten.
        const int fd = ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            // The path was created by someone else after the check above, so the caller gets the
            // same message as if it had been there from the start.
            if (errno == EEXIST) {
                throw std::runtime_error("File " + file_name + " already exists.");
            }
            throw std::runtime_error("Could not open file " + file_name + " for writing.");
        }
        ::close(fd);
        // The file now exists and is empty, so the stream can open it in the ordinary way; the
        // descriptor served just to create it exclusively.
        output_.open(file_name, std::ios::binary | std::ios::out);
        break;
    }
    case kRead:
        ReadHeader();
        return;
    default:
        throw std::runtime_error("Unrecognized open mode.");
    }
    // Reached by the writing modes alone, since reading returns above with the words found in the
    // file. WriteMetaData puts these values into the header.
    version_ = 1;
    reserved1_ = 0;
    reserved2_ = 0;
    if (!output_.is_open()) {
        throw std::runtime_error("Could not open file " + file_name + " for writing.");
    }
}

// Validates from the outside in: length of the file, then the header's fields, then their sum, and
// allocates the buffers after that. A failure throws out of the constructor, so no half-loaded
// object can be used.
void RawReadFile::ReadHeader() {
    std::error_code error;
    const std::uintmax_t length = std::filesystem::file_size(name_, error);
    // Only the low 32 bits are compared with the header's size field.
    file_size_ = error ? 0 : static_cast<uint32_t>(length);
    // A length that could not be determined was set to 0 and is refused here together with files
    // too short for a header.
    if (file_size_ < kHeaderSize) {
        throw std::runtime_error("File " + name_ + " is not a valid raw read file.");
    }
    // Opening a stream need not set errno, so it is cleared first; otherwise the message could
    // quote an older, unrelated error.
    errno = 0;
    input_.open(name_, std::ios::binary | std::ios::in);
    if (!input_.is_open()) {
        throw std::runtime_error("Could not open file " + name_ + " for reading" +
                                 (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()) +
                                 ".");
    }
    std::array<unsigned char, kHeaderSize> header{};
    if (!input_.read(reinterpret_cast<char*>(header.data()), header.size())) {
        throw std::runtime_error("Could not read file " + name_ + ".");
    }
    if (DecodeWord(&header[0]) != file_size_) {
        throw std::runtime_error("File " + name_ + " appears to be corrupt. Bad file-size field.");
    }
    // Version and reserved words are kept as found, never judged: writers
    // that set them still write the layout read here.
    version_ = DecodeWord(&header[4]);
    reserved1_ = DecodeWord(&header[8]);
    reserved2_ = DecodeWord(&header[12]);
    data_size_ = DecodeWord(&header[16]);
    meta_size_ = DecodeWord(&header[20]);
    // Samples take two bytes each, so an odd size would leave half a sample at the end.
    if (data_size_ == 0 || data_size_ % 2 != 0) {
        throw std::runtime_error("File " + name_ + " appears to be corrupt. Bad data-size field.");
    }
    if (meta_size_ == 0) {
        throw std::runtime_error("File " + name_ + " appears to be corrupt. Bad meta-size field.");
    }
    // Summed in 64 bits: two sizes that wrap around 32 bits to the file's
    // length would otherwise pass and ask for gigabytes below.
    if (std::uint64_t{kHeaderSize} + data_size_ + meta_size_ != file_size_) {
        throw std::runtime_error("File " + name_ +
                                 " appears to be corrupt. File size does not match internal fields.");
    }
    // The sizes agree with the file's own length, so these allocations are
    // bounded by what is really on disk.
    samples_.resize(data_size_ / 2);
    metadata_.resize(meta_size_);
    // The stream already stands behind the header, so the two reads follow the file's order:
    // samples first, then metadata. Swapping them would mix up the two parts.
    if (!input_.read(reinterpret_cast<char*>(samples_.data()), data_size_) ||
        !input_.read(metadata_.data(), meta_size_)) {
        throw std::runtime_error("Could not read file " + name_ + ".");
    }
    SwapSamplesIfBigEndian(samples_);
}

// Parses the stored text again on each call and returns a fresh set of groups, so callers may
// change the result without affecting this object.
AttributeGroups RawReadFile::ReadMetaData() const {
    if (mode_ != kRead) {
        throw std::runtime_error("Cannot read meta data. Object is not open for reading.");
    }
    rapidjson::Document document;
    // The text ends at its first NUL byte. The iterative parser accepts the
    // same documents as the default one but cannot be driven into a stack
    // overflow by deeply nested input.
    document.Parse<rapidjson::kParseIterativeFlag>(metadata_.c_str());
    if (document.HasParseError()) {
        throw std::runtime_error("Meta data is not valid json (error at offset " +
                                 std::to_string(document.GetErrorOffset()) + ").");
    }
    if (!document.IsObject()) {
        throw std::runtime_error("Meta data is not a json object.");
    }
    // Presence is settled before any group is read, which is what lets read_group use the result
    // of FindMember without comparing it to the end.
    for (const char* group : kRequiredGroups) {
        if (!document.HasMember(group)) {
            throw std::runtime_error(std::string("Meta data is missing '") + group + "' field.");
        }
    }
    AttributeGroups groups;
    auto read_group = [&](const char* group) {
        const rapidjson::Value& object = document.FindMember(group)->value;
        if (!object.IsObject()) {
            throw std::runtime_error(std::string("Meta data field '") + group + "' is not a json object.");
        }
        // Indexing creates the group even when its JSON object has no members, so an empty group
        // is returned as an empty map and not dropped.
        AttributeMap& attributes = groups[group];
        for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
            const std::string name(member->name.GetString(), member->name.GetStringLength());
            // A name given twice keeps its later value.
            attributes[name] = JsonToAttribute(member->value);
        }
    };
    for (const char* group : kRequiredGroups) {
        read_group(group);
    }
    if (document.HasMember(kOptionalGroup)) {
        read_group(kOptionalGroup);
    }
    return groups;
}

std::vector<int16_t> RawReadFile::ReadRawData(uint32_t start, uint32_t count) const {
    if (mode_ != kRead) {
        throw std::runtime_error("Cannot read raw data. Object is not open for reading.");
    }
    const std::size_t n = samples_.size();
    // The subtraction cannot wrap because start < n was tested first, and start + count is never
    // formed in 32 bits, where it could overflow. With 100 samples, start 90 and count 20, 20 > 10
    // refuses the range.
    if (start >= n || count == 0 || count > n - start) {
        throw std::runtime_error("Cannot read " + std::to_string(count) + " samples from sample " +
                                 std::to_string(start) + " of " + name_ + ": it holds " + std::to_string(n) +
                                 " samples.");
    }
    return std::vector<int16_t>(samples_.begin() + start, samples_.begin() + start + count);
}

// A stream keeps its failed state until cleared, so a check after a step also catches failures of
// the steps before it.
void RawReadFile::CheckWrite(const char* what) {
    if (!output_) {
        throw std::runtime_error(std::string("Could not write ") + what + " to file " + name_ + ".");
    }
}

// Everything that can be refused, such as a missing group, a value JSON cannot hold or a bad
// duration, is dealt with before the first byte goes out. The file is then written front to back:
// header, zero samples, metadata.
void RawReadFile::WriteMetaData(const AttributeGroups& groups) {
    if (mode_ == kRead) {
        throw std::runtime_error("Cannot write meta data. Object is not open for writing.");
    }
    if (!metadata_.empty()) {
        throw std::runtime_error("Cannot write meta data. Meta data is already written.");
    }
    for (const char* group : kRequiredGroups) {
        if (groups.find(group) == groups.end()) {
            throw std::runtime_error(std::string("Meta data is missing '") + group + "' field.");
        }
    }

    rapidjson::Document document;
    document.SetObject();
    auto& allocator = document.GetAllocator();
    auto write_group = [&](const char* group, const AttributeMap& attributes) {
        rapidjson::Value object(rapidjson::kObjectType);
        for (const auto& [name, value] : attributes) {
            rapidjson::Value key(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator);
            object.AddMember(key, AttributeToJson(name, value, allocator), allocator);
        }
        // StringRef stores the pointer without copying. That is fine for the group names, which
        // are string literals, whereas attribute names are copied into the allocator above.
        document.AddMember(rapidjson::StringRef(group), object, allocator);
    };
    for (const char* group : kRequiredGroups) {
        write_group(group, groups.at(group));
    }
    if (const auto tags = groups.find(kOptionalGroup); tags != groups.end()) {
        write_group(kOptionalGroup, tags->second);
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    std::string text(buffer.GetString(), buffer.GetSize());

    // This entry sets the size of the sample area; at() throws when it is absent.
    const int64_t duration = AnyToNumber<int64_t>(groups.at("raw_data").at("duration"));
    // The header's 32-bit size fields must describe the file exactly.
    const uint64_t room = std::numeric_limits<uint32_t>::max() - kHeaderSize;
    // Dividing the remaining room by two, instead of doubling the duration, keeps a huge duration
    // from overflowing. The negative case is tested first because the cast would turn it into a
    // large positive number.
    if (duration < 0 || text.size() > room || static_cast<uint64_t>(duration) > (room - text.size()) / 2) {
        throw std::runtime_error("Invalid duration " + std::to_string(duration) + " in meta data.");
    }
    const auto samples = static_cast<uint32_t>(duration);
    const uint32_t data_size = 2 * samples;
    const auto meta_size = static_cast<uint32_t>(text.size());
    // A duration of 100 with 56 bytes of text gives 200 data bytes and a file size of 280, the sum
    // ReadHeader checks.
    const uint32_t file_size = kHeaderSize + data_size + meta_size;

    std::array<unsigned char, kHeaderSize> header{};
    EncodeWord(file_size, &header[0]);
    EncodeWord(version_, &header[4]);
    EncodeWord(reserved1_, &header[8]);
    EncodeWord(reserved2_, &header[12]);
    EncodeWord(data_size, &header[16]);
    EncodeWord(meta_size, &header[20]);
    output_.write(reinterpret_cast<const char*>(header.data()), header.size());
    CheckWrite("header");
    // One block of at most 65536 bytes is reused, so a long read does not need a buffer of its
    // full size. For 200000 bytes the loop writes three full blocks and one of 3392.
    const std::vector<char> zeros(std::min<std::size_t>(data_size, 1 << 16), 0);
    for (uint32_t left = data_size; left > 0;) {
        const auto block = static_cast<uint32_t>(std::min<std::size_t>(left, zeros.size()));
        output_.write(zeros.data(), block);
        CheckWrite("raw data");
        left -= block;
    }
    output_.write(text.data(), static_cast<std::streamsize>(text.size()));
    CheckWrite("meta data");
    // Buffered bytes may fail to reach the file until they are flushed, so the check is repeated
    // afterwards.
    output_.flush();
    CheckWrite("meta data");

    // The members are set after the last check. If a write fails, metadata_ stays empty and
    // WriteRawData goes on refusing samples.
    file_size_ = file_size;
    data_size_ = data_size;
    meta_size_ = meta_size;
    metadata_ = std::move(text);
}

void RawReadFile::WriteRawData(const std::vector<int16_t>& samples) {
    if (mode_ == kRead) {
        throw std::runtime_error("Cannot write raw data. Object is not open for writing.");
    }
    if (metadata_.empty()) {
        throw std::runtime_error("Cannot write raw data. Meta data must be written first.");
    }
    // The metadata sits directly behind the samples, so a longer vector would overwrite it and a
    // shorter one would leave old samples in place.
    if (samples.size() * 2 != data_size_) {
        throw std::runtime_error("Raw data size " + std::to_string(samples.size()) + " does not match size " +
                                 std::to_string(data_size_ / 2) + " specified in meta data.");
    }
    // Going back to the start of the sample area on each call means that a second call replaces
    // the samples of the first, not appends to them.
    output_.seekp(kHeaderSize);
    CheckWrite("raw data");
    if constexpr (std::endian::native == std::endian::little) {
        output_.write(reinterpret_cast<const char*>(samples.data()), data_size_);
    } else {
        std::vector<int16_t> stored(samples);
        SwapSamplesIfBigEndian(stored);
        output_.write(reinterpret_cast<const char*>(stored.data()), data_size_);
    }
    CheckWrite("raw data");
    output_.flush();
    CheckWrite("raw data");
}

}  // namespace DataAPI::SimpleRaw

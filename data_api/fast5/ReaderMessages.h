#pragma once
// What a reader process and its parent say to each other: requests for a
// file's list of reads or for one read, and the answers, as byte strings.
// Each message travels as a frame of one kind byte, an 8-byte length and
// that many bytes. Decoding checks every length against what is there, so
// a damaged answer is an error and never a wrong read.

#include <cstdint>
#include <string>
#include <vector>

#include "data_api/fast5/StoredSignal.h"
#include "data_api/types/AttributeMap.h"

namespace DataAPI::Fast5 {

// The reads of one fast5 file, as its read source lists them.
struct ReadListing {
    bool multi_read = true;
    std::vector<std::string> ids;
    // Entries of a damaged index of reads that could not be listed.
    uint64_t unlisted = 0;
    // Root groups not named as reads are (multi-read layout).
    std::vector<std::string> others;
};

// One read: the members of DataAPI::ReadData, its metadata and its signal
// as stored.
struct ReadRecord {
    uint32_t duration = 0;
    uint32_t read_number = 0;
    uint64_t start_time = 0;
    double sampling_rate = 0.0;
    std::string read_id;
    std::string run_id;
    std::string flow_cell_id;
    std::string sample_id;
    AttributeGroups metadata;
    StoredSignal signal;
};

namespace ReaderWire {

enum class Kind : uint8_t {
    ListReads = 1,  // request: file name
    ReadOne = 2,    // request: file name, read id
    Listing = 11,   // answer to ListReads
    Read = 12,      // answer to ReadOne
    Error = 13,     // answer to either: the error's text
};

struct Frame {
    Kind kind = Kind::Error;
    std::string payload;
};

// Larger frames are refused: no read comes near it (the signal is capped at
// 2^28 samples, and deflated).
constexpr uint64_t kMaxFrameBytes = uint64_t{1} << 31;

std::string EncodeListRequest(const std::string& file_name);
std::string DecodeListRequest(const std::string& payload);
std::string EncodeReadRequest(const std::string& file_name, const std::string& read_id);
void DecodeReadRequest(const std::string& payload, std::string& file_name, std::string& read_id);

std::string EncodeListing(const ReadListing& listing);
ReadListing DecodeListing(const std::string& payload);
std::string EncodeRead(const ReadRecord& read);
ReadRecord DecodeRead(const std::string& payload);

// The frame header for `payload_bytes` bytes of `kind`.
std::string FrameHeader(Kind kind, uint64_t payload_bytes);
constexpr std::size_t kFrameHeaderBytes = 9;
// Kind and length from a header; throws on a length above kMaxFrameBytes or
// an unknown kind.
void ParseFrameHeader(const char* header, Kind& kind, uint64_t& payload_bytes);

}  // namespace ReaderWire

}  // namespace DataAPI::Fast5

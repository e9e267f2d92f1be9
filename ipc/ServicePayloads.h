#pragma once
// One writer and one reader for each payload of the basecall service
// protocol that is not a read block. Writers build the whole message;
// readers take a received message, check that it is General and that its
// DataSize holds what the payload says it holds, and refuse it with a
// std::runtime_error otherwise. Which word a reply must carry is the
// caller's to check.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc/Message.h"

namespace IpcTools {

// A payload of `text` and a NUL: "connect", "load_config", and the General
// "bad_request" and "bad_reply".
Message MakeTextMessage(std::int32_t client_id, const std::string& command, const std::string& text);
// The text up to its first NUL; a payload that does not end in a NUL is
// refused.
std::string ReadPayloadText(const Message& message);

// Registration text of "connect": the configuration name, then, with
// barcode kits, ":" and the kit list, and ":" and "true" or "false" for
// trimming when that is given.
struct Registration {
    std::string config_name;
    std::string barcode_kits;
    bool trim_barcodes = false;
};
std::string MakeRegistrationText(const std::string& config_name, const std::string& barcode_kits);
std::string MakeRegistrationText(const std::string& config_name, const std::string& barcode_kits,
                                 bool trim_barcodes);
Message MakeConnectRequest(const std::string& registration_text);
// Up to three fields split at ':'; trimming is on exactly when the third
// field is "true".
Registration ReadRegistration(const Message& request);

// "load_config": the configuration name; its answer "loading_config": one
// result byte.
enum class LoadResult : std::uint8_t { Loaded = 0, NoSuchFile = 1, Busy = 2 };
Message MakeLoadConfigRequest(const std::string& config_name);
Message MakeLoadConfigReply(std::uint8_t result);
std::uint8_t ReadLoadConfigResult(const Message& reply);

// "configs": a count, then one 148-byte record per loaded configuration.
constexpr std::size_t kConfigRecordSize = 148;
struct ConfigRecord {
    float qscore_offset = 0.0f;
    float qscore_scale = 0.0f;
    float temp_weight = 0.0f;
    float temp_bias = 0.0f;
    std::uint16_t stride = 0;  // 0 for models that do not take raw signal
    std::uint16_t label_length = 0;
    std::string name;
    std::string model_type;  // "flipflop" or "transducer"
};
Message MakeConfigsReply(const std::vector<ConfigRecord>& configs);
std::vector<ConfigRecord> ReadConfigList(const Message& reply);

// "get_called_read": which optional sections the client wants.
struct CallRequest {
    bool events_wanted = false;
    bool posteriors_wanted = false;
};
Message MakeCallRequest(std::int32_t client_id, const CallRequest& request);
CallRequest ReadCallRequest(const Message& request);

// "get_called_block": the tag of the read whose next block is wanted.
Message MakeBlockRequest(std::int32_t client_id, std::uint64_t read_tag);
std::uint64_t ReadBlockRequest(const Message& request);

// "statistics": the server's read counters, one entry per client, then
// what the server dropped of clients that vanished or stalled. Readers of
// the bare record (head and entries) ignore that trailer; a record without
// it reads as zeros there.
struct ClientStatistics {
    std::uint32_t client_id = 0;
    std::uint32_t reads_waiting = 0;
    std::uint32_t called_reads_waiting = 0;
};
struct ServiceStatistics {
    std::uint64_t reads_received = 0;
    std::uint64_t reads_returned = 0;
    std::uint64_t recent_reads_received = 0;
    std::uint64_t recent_reads_returned = 0;
    std::vector<ClientStatistics> clients;
    std::uint64_t partial_reads = 0;          // reads whose blocks are still arriving
    std::uint64_t clients_expired = 0;        // dropped for sending and fetching nothing
    std::uint64_t partial_reads_expired = 0;  // dropped for a next block that did not come
    std::uint64_t reads_purged = 0;           // reads of expired clients dropped with them
};
Message MakeStatisticsReply(const ServiceStatistics& statistics);
ServiceStatistics ReadStatistics(const Message& reply);

}  // namespace IpcTools

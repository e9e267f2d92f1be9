/*
 * Turns the service's requests and replies into payload bytes and back, with a Make and a Read
 * function sharing the same offsets. Writers work out the full payload size first, create the
 * Message with it, then fill the data through a GeneralMessageData view. Readers open the same
 * view and compare DataSize with what the fixed part needs; where a count is stored, they compare
 * again with what the count implies before touching any entry. Fixed-size requests must match
 * exactly, while lists may carry extra bytes behind their entries.
 */
#include "ipc/ServicePayloads.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "ipc/FrameLayout.h"
#include "ipc/MessageData.h"
#include "ipc/ServiceWords.h"

namespace IpcTools {

namespace {

constexpr std::size_t kRequestFlagsSize = 8;
// A 32-bit count, four bytes that are not written, and four 64-bit counters: 4 + 4 + 4 * 8 = 40.
constexpr std::size_t kStatisticsHeadSize = 40;
constexpr std::size_t kClientEntrySize = 12;
constexpr std::size_t kStatisticsTrailerSize = 32;
// Includes the NUL, so the longest text that fits has 63 characters.
constexpr std::size_t kConfigTextSize = 64;

// Offsets within one configuration record.
constexpr std::size_t kQscoreOffset = 0;
constexpr std::size_t kQscoreScale = 4;
constexpr std::size_t kTempWeight = 8;
constexpr std::size_t kTempBias = 12;
constexpr std::size_t kStride = 16;
constexpr std::size_t kLabelLength = 18;
constexpr std::size_t kName = 20;
// Follows the name field, 20 + 64 = 84, and ends at 84 + 64 = 148, which is kConfigRecordSize.
constexpr std::size_t kModelType = 84;

// Copies the characters and no NUL: the one ReadConfigText looks for has to be in the field
// already, from the way Message set up its payload. Text of 64 characters or more throws, since it
// would leave no room for that NUL.
void WriteConfigText(std::uint8_t* field, const std::string& text, const char* what) {
    if (text.size() >= kConfigTextSize) {
        throw std::runtime_error(std::string(what) + " " + text + " is too long to transmit");
    }
    std::memcpy(field, text.data(), text.size());
}

std::string ReadConfigText(const std::uint8_t* field, const char* what) {
    const auto* text = reinterpret_cast<const char*>(field);
    // Looking for the NUL within the 64 bytes first keeps the string built below from running on
    // into the next field or past the payload.
    if (std::memchr(text, 0, kConfigTextSize) == nullptr) {
        throw std::runtime_error(std::string("Configuration ") + what + " is not null terminated.");
    }
    return text;
}

void CheckExactSize(const GeneralMessageData& view, std::size_t size, const char* what) {
    if (view.DataSize() != size) {
        throw std::runtime_error(std::string(what) + " of " + std::to_string(view.DataSize()) +
                                 " bytes received, but " + std::to_string(size) + " expected.");
    }
}

}  // namespace

Message MakeTextMessage(std::int32_t client_id, const std::string& command, const std::string& text) {
    // The extra byte is for the NUL; the copy below covers the text alone. An empty text gives a
    // payload of one byte.
    Message message(client_id, command, std::uint64_t{text.size()} + 1);
    std::memcpy(GeneralMessageData(message).Data(), text.data(), text.size());
    return message;
}

std::string ReadPayloadText(const Message& message) {
    const GeneralMessageData view(message);
    const std::uint32_t size = view.DataSize();
    // The zero test comes first because size - 1 would wrap to 4294967295 for an empty payload.
    if (size == 0 || view.Data()[size - 1] != 0) {
        throw std::runtime_error("Text of \"" + view.Command() + "\" message is not null terminated.");
    }
    return reinterpret_cast<const char*>(view.Data());
}

std::string MakeRegistrationText(const std::string& config_name, const std::string& barcode_kits) {
    return barcode_kits.empty() ? config_name : config_name + ":" + barcode_kits;
}

std::string MakeRegistrationText(const std::string& config_name, const std::string& barcode_kits,
                                 bool trim_barcodes) {
    // The trimming flag is dropped when there are no kits, as it would otherwise land in the field
    // that ReadRegistration takes for the kit list. With kits it follows them: "cfg", "kit" and
    // false give "cfg:kit:false".
    if (barcode_kits.empty()) {
        return config_name;
    }
    return MakeRegistrationText(config_name, barcode_kits) + (trim_barcodes ? ":true" : ":false");
}

Message MakeConnectRequest(const std::string& registration_text) {
    return MakeTextMessage(0, Words::kConnect, registration_text);
}

Registration ReadRegistration(const Message& request) {
    const std::string text = ReadPayloadText(request);
    std::string fields[3];
    std::size_t start = 0;
    // For "cfg:kit", 7 characters long, the first pass ends at 3, the second finds no ':' and ends
    // at 7, and start becomes 8, which stops the third before substr could throw for a start past
    // the end. Fields not reached stay empty, and text behind a third ':' is ignored.
    for (std::string& field : fields) {
        if (start > text.size()) {
            break;
        }
        const std::size_t end = std::min(text.find(':', start), text.size());
        field = text.substr(start, end - start);
        start = end + 1;
    }
    return Registration{fields[0], fields[1], fields[2] == "true"};
}

Message MakeLoadConfigRequest(const std::string& config_name) {
    return MakeTextMessage(0, Words::kLoadConfig, config_name);
}

Message MakeLoadConfigReply(std::uint8_t result) {
    Message reply(0, Words::kLoadingConfig, std::uint64_t{1});
    GeneralMessageData(reply).Data()[0] = result;
    return reply;
}

std::uint8_t ReadLoadConfigResult(const Message& reply) {
    const GeneralMessageData view(reply);
    if (view.DataSize() < 1) {
        throw std::runtime_error("Config load reply holds no result byte.");
    }
    return view.Data()[0];
}

Message MakeConfigsReply(const std::vector<ConfigRecord>& configs) {
    Message reply(0, Words::kConfigs, 4 + kConfigRecordSize * std::uint64_t{configs.size()});
    std::uint8_t* data = GeneralMessageData(reply).Data();
    StoreField(data, static_cast<std::uint32_t>(configs.size()));
    std::uint8_t* record = data + 4;
    for (const ConfigRecord& config : configs) {
        StoreField(record + kQscoreOffset, config.qscore_offset);
        StoreField(record + kQscoreScale, config.qscore_scale);
        StoreField(record + kTempWeight, config.temp_weight);
        StoreField(record + kTempBias, config.temp_bias);
        StoreField(record + kStride, config.stride);
        StoreField(record + kLabelLength, config.label_length);
        WriteConfigText(record + kName, config.name, "Config name");
        WriteConfigText(record + kModelType, config.model_type, "Model type");
        record += kConfigRecordSize;
    }
    return reply;
}

std::vector<ConfigRecord> ReadConfigList(const Message& reply) {
    const GeneralMessageData view(reply);
    if (view.DataSize() < 4) {
        throw std::runtime_error("Configuration list of " + std::to_string(view.DataSize()) +
                                 " bytes holds no count.");
    }
    const std::uint8_t* data = view.Data();
    const auto count = LoadField<std::uint32_t>(data);
    // The count comes from the payload, so it is checked before it sizes the vector: a large count
    // in a short message throws here instead of causing a huge allocation. The product is taken in
    // 64 bits, where no 32-bit count can make it wrap.
    if (view.DataSize() < 4 + kConfigRecordSize * std::uint64_t{count}) {
        throw std::runtime_error("Configuration list of " + std::to_string(view.DataSize()) +
                                 " bytes is too short for its " + std::to_string(count) + " configurations.");
    }
    std::vector<ConfigRecord> configs(count);
    const std::uint8_t* record = data + 4;
    for (ConfigRecord& config : configs) {
        config.qscore_offset = LoadField<float>(record + kQscoreOffset);
        config.qscore_scale = LoadField<float>(record + kQscoreScale);
        config.temp_weight = LoadField<float>(record + kTempWeight);
        config.temp_bias = LoadField<float>(record + kTempBias);
        config.stride = LoadField<std::uint16_t>(record + kStride);
        config.label_length = LoadField<std::uint16_t>(record + kLabelLength);
        config.name = ReadConfigText(record + kName, "name");
        config.model_type = ReadConfigText(record + kModelType, "model type");
        record += kConfigRecordSize;
    }
    return configs;
}

Message MakeCallRequest(std::int32_t client_id, const CallRequest& request) {
    Message message(client_id, Words::kGetCalledRead, std::uint64_t{kRequestFlagsSize});
    std::uint8_t* data = GeneralMessageData(message).Data();
    // Flags travel as 32-bit integers, 1 or 0; ReadCallRequest takes any non-zero value as true.
    StoreField(data, std::int32_t{request.events_wanted ? 1 : 0});
    StoreField(data + 4, std::int32_t{request.posteriors_wanted ? 1 : 0});
    return message;
}

CallRequest ReadCallRequest(const Message& request) {
    const GeneralMessageData view(request);
    CheckExactSize(view, kRequestFlagsSize, "Call request");
    return CallRequest{LoadField<std::int32_t>(view.Data()) != 0,
                       LoadField<std::int32_t>(view.Data() + 4) != 0};
}

Message MakeBlockRequest(std::int32_t client_id, std::uint64_t read_tag) {
    Message message(client_id, Words::kGetCalledBlock, std::uint64_t{sizeof read_tag});
    StoreField(GeneralMessageData(message).Data(), read_tag);
    return message;
}

std::uint64_t ReadBlockRequest(const Message& request) {
    const GeneralMessageData view(request);
    CheckExactSize(view, sizeof(std::uint64_t), "Block request");
    return LoadField<std::uint64_t>(view.Data());
}

Message MakeStatisticsReply(const ServiceStatistics& statistics) {
    // Two clients give 40 + 2 * 12 + 32 = 96 bytes.
    Message reply(0, Words::kStatistics,
                  kStatisticsHeadSize + kClientEntrySize * std::uint64_t{statistics.clients.size()} +
                      kStatisticsTrailerSize);
    std::uint8_t* data = GeneralMessageData(reply).Data();
    // The count takes bytes 0 to 3 and the first counter starts at 8; bytes 4 to 7 keep what the
    // new message held.
    StoreField(data, static_cast<std::uint32_t>(statistics.clients.size()));
    StoreField(data + 8, statistics.reads_received);
    StoreField(data + 16, statistics.reads_returned);
    StoreField(data + 24, statistics.recent_reads_received);
    StoreField(data + 32, statistics.recent_reads_returned);
    std::uint8_t* entry = data + kStatisticsHeadSize;
    for (const ClientStatistics& client : statistics.clients) {
        StoreField(entry, client.client_id);
        StoreField(entry + 4, client.reads_waiting);
        StoreField(entry + 8, client.called_reads_waiting);
        entry += kClientEntrySize;
    }
    // After the loop, entry points just behind the last client, which is where the trailer starts;
    // its position therefore depends on the count.
    StoreField(entry, statistics.partial_reads);
    StoreField(entry + 8, statistics.clients_expired);
    StoreField(entry + 16, statistics.partial_reads_expired);
    StoreField(entry + 24, statistics.reads_purged);
    return reply;
}

ServiceStatistics ReadStatistics(const Message& reply) {
    const GeneralMessageData view(reply);
    if (view.DataSize() < kStatisticsHeadSize) {
        throw std::runtime_error("Statistics record of " + std::to_string(view.DataSize()) +
                                 " bytes is shorter than its " + std::to_string(kStatisticsHeadSize) +
                                 "-byte head.");
    }
    const std::uint8_t* data = view.Data();
    const auto count = LoadField<std::uint32_t>(data);
    // Only head and entries are required here; the trailer is tested for separately below.
    // Checking before the resize also limits the vector to entries that the payload really holds.
    if (view.DataSize() < kStatisticsHeadSize + kClientEntrySize * std::uint64_t{count}) {
        throw std::runtime_error("Statistics record of " + std::to_string(view.DataSize()) +
                                 " bytes is too short for its " + std::to_string(count) + " clients.");
    }
    ServiceStatistics statistics;
    statistics.reads_received = LoadField<std::uint64_t>(data + 8);
    statistics.reads_returned = LoadField<std::uint64_t>(data + 16);
    statistics.recent_reads_received = LoadField<std::uint64_t>(data + 24);
    statistics.recent_reads_returned = LoadField<std::uint64_t>(data + 32);
    statistics.clients.resize(count);
    const std::uint8_t* entry = data + kStatisticsHeadSize;
    for (ClientStatistics& client : statistics.clients) {
        client.client_id = LoadField<std::uint32_t>(entry);
        client.reads_waiting = LoadField<std::uint32_t>(entry + 4);
        client.called_reads_waiting = LoadField<std::uint32_t>(entry + 8);
        entry += kClientEntrySize;
    }
    // A record with one client is 52 bytes bare and 84 with its trailer. Any length from 52 to 83
    // is taken as having none, and the four counters keep their zero defaults.
    if (view.DataSize() >=
        kStatisticsHeadSize + kClientEntrySize * std::uint64_t{count} + kStatisticsTrailerSize) {
        statistics.partial_reads = LoadField<std::uint64_t>(entry);
        statistics.clients_expired = LoadField<std::uint64_t>(entry + 8);
        statistics.partial_reads_expired = LoadField<std::uint64_t>(entry + 16);
        statistics.reads_purged = LoadField<std::uint64_t>(entry + 24);
    }
    return statistics;
}

}  // namespace IpcTools

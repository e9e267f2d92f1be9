#include "apps/basecall_server/SocketDataHandler.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "apps/basecall_server/ServerParams.h"
#include "barcoding/types/BarcodeResultPacking.h"
#include "common/logger/Log.h"
#include "ipc/CalledRead1dMessageData.h"
#include "ipc/MessageData.h"
#include "ipc/RawRead1dMessageData.h"
#include "ipc/RawReadBlocks.h"
#include "ipc/ServicePayloads.h"
#include "ipc/ServiceWords.h"
#include "nn/loader/BasecallConfig.h"
#include "pipeline/BufferedCaller.h"
#include "pipeline/ReadHolder1D.h"

namespace BasecallService {

namespace fs = boost::filesystem;
using Common::logging::EscapeForLog;
using IpcTools::Message;
using IpcTools::MessageType;
namespace Words = IpcTools::Words;

namespace {

// Names and kits a peer sends appear in the log at most this long.
constexpr std::size_t kMaxLoggedText = 128;

// A request that fails a handler's checks: answered "bad_request" with its
// text, never a stop of the service.
class BadRequest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string ForLog(const std::string& text) {
    if (text.size() <= kMaxLoggedText) {
        return EscapeForLog(text);
    }
    return EscapeForLog(text.substr(0, kMaxLoggedText)) + "...";
}

std::uint16_t SenderId(const Message& request) {
    return static_cast<std::uint16_t>(request.ClientId() & 0xffff);
}

std::uint64_t ReadKey(std::uint16_t clientId, std::uint64_t readTag) {
    return (std::uint64_t{clientId} << 48) | readTag;
}

// Signal bytes a read of `samples` samples holds on the server.
std::uint64_t SignalBytes(std::uint64_t samples) { return samples * sizeof(std::int16_t); }

// The per-read values of a called read's header.
IpcTools::CalledReadValues CalledValues(const AsyncCaller::ReadHolder1D& read) {
    IpcTools::CalledReadValues values;
    values.strand_score = read.strand_score;
    values.mean_qscore = read.mean_qscore;
    values.stay_prob = read.stay_prob;
    values.step_prob = read.step_prob;
    values.skip_prob = read.skip_prob;
    values.median_template = read.info.median;
    values.mad_template = read.info.mad;
    values.scaling_median = read.info.scaling_median;
    values.scaling_med_abs_dev = read.info.scaling_mad;
    values.pt_median = read.info.pt_median;
    values.pt_sd = read.info.pt_stdv;
    values.label_length = read.state_length;
    values.stride = static_cast<std::uint32_t>(read.model_stride);
    values.template_start = static_cast<std::uint32_t>(read.info.template_start);
    values.pt_detect_success = read.info.pt_scaled;
    values.barcode_front_total_trimmed = read.front_total_trimmed;
    values.barcode_rear_total_trimmed = read.rear_total_trimmed;
    return values;
}

// A configuration name is a plain file name without its ".cfg": it never
// names a folder or leaves the data path, and fits the configuration list.
bool IsPlainConfigName(const std::string& name) {
    if (name.empty() || name.size() > SocketDataHandler::kMaxConfigNameLength) {
        return false;
    }
    if (name == "." || name == "..") {
        return false;
    }
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The configuration file of `name` when it is a regular file directly in
// the data path (after resolving links); empty otherwise.
std::string ResolveConfigFile(const fs::path& dataPath, const std::string& name) {
    if (!IsPlainConfigName(name)) {
        return {};
    }
    boost::system::error_code ec;
    const fs::path candidate = dataPath / (name + ".cfg");
    if (!fs::is_regular_file(candidate, ec)) {
        return {};
    }
    const fs::path resolved = fs::canonical(candidate, ec);
    if (ec) {
        return {};
    }
    const fs::path folder = fs::canonical(dataPath, ec);
    if (ec || resolved.parent_path() != folder) {
        return {};
    }
    return candidate.string();
}

// The name of a "load_config" request: the payload's bytes before its
// first NUL.
std::string ReadConfigName(const Message& request) {
    const IpcTools::GeneralMessageData view(request);
    const std::uint32_t size = view.DataSize();
    const auto* text = reinterpret_cast<const char*>(view.Data());
    const void* nul = size == 0 ? nullptr : std::memchr(text, 0, size);
    if (nul == nullptr) {
        throw BadRequest("Config name of \"load_config\" request is not null terminated.");
    }
    return std::string(text, static_cast<const char*>(nul) - text);
}

}  // namespace

SocketDataHandler::SocketDataHandler(std::shared_ptr<BasecallCore::BasecallConfigManager> configManager_,
                                     std::uint64_t maxQueuedReads_, std::uint64_t maxBlockSize_,
                                     const std::string& port, std::uint64_t numThreads, std::uint32_t timeout,
                                     int argc_, const char* const* argv_,
                                     const std::set<std::string>& barcodeKits,
                                     const Quarro::ServerParams& params_)
    : AsyncCaller::DataHandler(AsyncCaller::SINGLE_READ),
      IpcTools::ServerBase(port, numThreads, timeout),
      maxQueuedReads(maxQueuedReads_),
      maxBlockSize(maxBlockSize_),
      configManager(std::move(configManager_)),
      argc(argc_),
      argv(argv_),
      knownBarcodeKits(barcodeKits),
      params(params_) {
    if (!configManager) {
        throw std::runtime_error("SocketDataHandler needs a configuration manager.");
    }
    QLOG_INFO << "Listening on port " << Port() << ".";
}

SocketDataHandler::~SocketDataHandler() {
    StopAndWait();
    std::future<bool> load;
    {
        std::lock_guard<std::mutex> lock(futureMutex);
        load = std::move(configLoadFuture);
    }
    if (load.valid()) {
        load.wait();
    }
}

bool SocketDataHandler::SetParallelCaller(std::shared_ptr<BasecallPipeline::ParallelCaller> caller) {
    std::lock_guard<std::mutex> lock(parallelCallerMutex);
    if (parallelCaller) {
        return false;
    }
    parallelCaller = std::move(caller);
    return true;
}

bool SocketDataHandler::IsActive() {
    if (Failed()) {
        WaitAndRethrow();
        return false;
    }
    const State state = GetState();
    return state == Bound || state == Running;
}

bool SocketDataHandler::GetRead(std::int32_t priority, AsyncCaller::ReadHolder& read) {
    if (Failed()) {
        WaitAndRethrow();
        return false;
    }
    auto& holder = dynamic_cast<AsyncCaller::ReadHolder1D&>(read);
    std::unique_ptr<AsyncCaller::ReadHolder> next;
    {
        std::lock_guard<std::mutex> lock(inputMutex);
        auto& queue = priority == AsyncCaller::PRIORITY_HIGH ? priorityInputQueue : inputQueue;
        if (queue.empty()) {
            return false;
        }
        next = std::move(queue.front());
        queue.pop_front();
        bufferedBytes -= std::min(bufferedBytes, SignalBytes(next->GetNumSamples()));
    }
    holder = std::move(dynamic_cast<AsyncCaller::ReadHolder1D&>(*next));
    std::lock_guard<std::mutex> lock(clientMutex);
    return clientInfoMap.count(static_cast<std::uint16_t>(holder.GetClientId() & 0xffff)) != 0;
}

void SocketDataHandler::PassCalledRead(AsyncCaller::ReadHolder& read, int /*worker*/) {
    if (Failed()) {
        WaitAndRethrow();
        return;
    }
    auto& called = dynamic_cast<AsyncCaller::ReadHolder1D&>(read);
    if (called.sequence.empty()) {
        called.Aggregate();
    }
    const std::uint64_t key = called.GetReadTag();
    const auto id = static_cast<std::uint16_t>(called.GetClientId() & 0xffff);
    // The caller is done with its holder: the call moves into the queue.
    auto copy = std::make_unique<AsyncCaller::ReadHolder1D>(std::move(called));
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(readTagMutex);
        known = readTagMap.count(key) != 0;
    }
    if (!known) {
        bool connected = false;
        {
            std::lock_guard<std::mutex> lock(clientMutex);
            connected = clientInfoMap.count(id) != 0;
        }
        if (connected) {
            QLOG_WARNING << "Read '" << ForLog(copy->info.read_id) << "' from client " << id
                         << " not recognised. Discarding.";
        }
        return;
    }
    {
        std::scoped_lock lock(clientMutex, outputMutex);
        const bool connected = clientInfoMap.count(id) != 0;
        auto queue = outputQueueMap.find(id);
        if (connected && queue != outputQueueMap.end()) {
            queue->second.push_back(std::move(copy));
            return;
        }
        calledBlockMap.erase(key);
        {
            std::lock_guard<std::mutex> tagLock(readTagMutex);
            readTagMap.erase(key);
        }
        if (connected) {
            auto count = inFlightCount.find(id);
            if (count != inFlightCount.end() && count->second > 0) {
                --count->second;
            }
        }
        if (!connected) {
            return;  // the client has gone: its call goes with it
        }
    }
    // A connected client always has an output queue; should it lack one,
    // the call is lost, not the service.
    QLOG_ERROR << "No output queue for active client id " << id << ". Read '" << ForLog(copy->info.read_id)
               << "' discarded.";
}

bool SocketDataHandler::HandleRequest(const Message& request, Message& reply) {
    const MessageType type = request.Type();
    const std::string command = request.Command();
    try {
        if (command == Words::kGetStatistics && type == MessageType::Simple) {
            getStatistics(reply);
        } else if (command == Words::kGetConfigs && type == MessageType::Simple) {
            getConfigs(reply);
        } else if (command == Words::kLoadConfig && type == MessageType::General) {
            handleLoadConfigMsg(request, reply);
        } else if (command == Words::kConnect && type == MessageType::General) {
            connect(request, reply);
        } else if (command == Words::kDisconnect && type == MessageType::Simple) {
            disconnect(request, reply);
        } else if (command == Words::kPassRead1d && type == MessageType::RawRead1d) {
            passRead(request, reply);
        } else if (command == Words::kGetCalledRead && type == MessageType::General) {
            getCalledRead(request, reply);
        } else if (command == Words::kGetCalledBlock && type == MessageType::General) {
            getCalledBlock(request, reply);
        } else if (command == Words::kTerminate && type == MessageType::Simple) {
            return terminate(request, reply);
        } else {
            MakeBadRequest(Words::kUnrecognizedRequestText, reply);
        }
    } catch (const std::runtime_error& error) {
        // What a peer sent failed a check (a payload reader's or a handler's
        // own): the peer gets the reason, the service goes on.
        MakeBadRequest(error.what(), reply);
    }
    return true;
}

void SocketDataHandler::getStatistics(Message& reply) {
    IpcTools::ServiceStatistics statistics;
    {
        std::scoped_lock lock(clientMutex, inputMutex, outputMutex);
        std::map<std::uint16_t, std::uint32_t> waiting;
        for (const auto* queue : {&inputQueue, &priorityInputQueue}) {
            for (const auto& read : *queue) {
                ++waiting[static_cast<std::uint16_t>(read->GetClientId())];
            }
        }
        for (const auto& [id, info] : clientInfoMap) {
            IpcTools::ClientStatistics client;
            client.client_id = id;
            client.reads_waiting = waiting[id];
            const auto output = outputQueueMap.find(id);
            client.called_reads_waiting =
                output == outputQueueMap.end() ? 0 : static_cast<std::uint32_t>(output->second.size());
            statistics.clients.push_back(client);
        }
    }
    statistics.reads_received = readsReceived.Get();
    statistics.reads_returned = readsReturned.Get();
    statistics.recent_reads_received = recentReadsReceived.Get();
    statistics.recent_reads_returned = recentReadsReturned.Get();
    reply = IpcTools::MakeStatisticsReply(statistics);
}

void SocketDataHandler::getConfigs(Message& reply) {
    std::vector<IpcTools::ConfigRecord> records;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        const std::uint64_t count = configManager->NumConfigs();
        for (std::uint64_t id = 0; id < count; ++id) {
            const auto config = configManager->GetConfig(id);
            IpcTools::ConfigRecord record;
            record.qscore_offset = config->qscore_offset;
            record.qscore_scale = config->qscore_scale;
            record.temp_weight = config->temp_weight;
            record.temp_bias = config->temp_bias;
            record.stride = config->is_raw_model ? static_cast<std::uint16_t>(config->event_stride) : 0;
            record.label_length = static_cast<std::uint16_t>(config->label_length);
            record.name = config->name;
            record.model_type = config->label_length == 1 ? "flipflop" : "transducer";
            records.push_back(std::move(record));
        }
    }
    // Names were checked when each configuration was added, so the list
    // always fits.
    reply = IpcTools::MakeConfigsReply(records);
}

void SocketDataHandler::handleLoadConfigMsg(const Message& request, Message& reply) {
    const std::string name = ReadConfigName(request);
    reply = IpcTools::MakeLoadConfigReply(static_cast<std::uint8_t>(IpcTools::LoadResult::Loaded));
    std::uint8_t* result = IpcTools::GeneralMessageData(reply).Data();

    const std::string path = ResolveConfigFile(params.GetDataPath(), name);
    if (path.empty()) {
        QLOG_INFO << "handleLoadConfigMsg: Requested config '" << ForLog(name)
                  << "' does not exist, returning failure to client.";
        *result = static_cast<std::uint8_t>(IpcTools::LoadResult::NoSuchFile);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(configMutex);
        std::uint64_t id = 0;
        if (configManager->FindConfig(name, id)) {
            QLOG_INFO << "handleLoadConfigMsg: Requested config '" << ForLog(name)
                      << "' already loaded, returning success to client.";
            return;
        }
    }
    if (configLoading.exchange(true)) {
        std::string loading;
        {
            std::lock_guard<std::mutex> lock(loadingNameMutex);
            loading = loadingConfigName;
        }
        if (loading == name) {
            QLOG_INFO << "handleLoadConfigMsg: Already loading config '" << ForLog(name)
                      << "', returning success to client.";
        } else {
            QLOG_INFO << "handleLoadConfigMsg: Already loading config '" << ForLog(loading)
                      << "', returning failure to client for loading config '" << ForLog(name) << "'.";
            *result = static_cast<std::uint8_t>(IpcTools::LoadResult::Busy);
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(loadingNameMutex);
        loadingConfigName = name;
    }
    QLOG_INFO << "handleLoadConfigMsg: Received a well formed request to load config '" << ForLog(name)
              << "', returning success to client and proceeding to load config.";
    startLoad(path);
}

void SocketDataHandler::startLoad(const std::string& path) {
    try {
        std::future<bool> load =
            std::async(std::launch::async, [this, path] { return loadConfigFile(path); });
        std::future<bool> previous;
        {
            std::lock_guard<std::mutex> lock(futureMutex);
            previous = std::exchange(configLoadFuture, std::move(load));
        }
        // The previous load has ended (configLoading was clear); its thread may
        // still be returning.
        if (previous.valid()) {
            previous.wait();
        }
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(loadingNameMutex);
            loadingConfigName.clear();
        }
        configLoading = false;
        throw;
    }
}

bool SocketDataHandler::loadConfigFile(const std::string& path) {
    try {
        // A copy, so that a file that fails half-way changes nothing else.
        std::unique_ptr<Quarro::ServerParams> loaded = params.Clone();
        AsyncCaller::BasecallParams::LoadConfigFile(*loaded, path, argc, argv);
        const std::string name = fs::path(path).stem().string();
        if (name.size() > kMaxConfigNameLength) {
            throw std::runtime_error("Config name " + name + " is too long to transmit");
        }
        std::shared_ptr<BasecallPipeline::ParallelCaller> caller;
        {
            std::lock_guard<std::mutex> lock(parallelCallerMutex);
            caller = parallelCaller;
        }
        if (!caller) {
            throw std::runtime_error("The server has no basecallers to extend.");
        }
        // Everything that can refuse the configuration is checked before a
        // model is loaded or a caller built.
        loaded->CheckRunnable();
        if (loaded->num_callers != caller->NumWorkers()) {
            throw std::runtime_error("The configuration asks for " + std::to_string(loaded->num_callers) +
                                     " basecallers, but the server runs " +
                                     std::to_string(caller->NumWorkers()) + ".");
        }
        auto config = std::make_shared<BasecallCore::BasecallConfig>(
            name, loaded->model_file,
            BasecallCore::CallSettings{.hp_correct = loaded->hp_correct,
                                       .qscore_offset = loaded->qscore_offset,
                                       .qscore_scale = loaded->qscore_scale,
                                       .temp_weight = loaded->temp_weight,
                                       .temp_bias = loaded->temp_bias,
                                       .stay_penalty = loaded->stay_penalty});
        // Callers first, then the configuration: its id (its position in the
        // manager) is the position of its callers in every worker's list.
        caller->SetCallers(BasecallPipeline::MakeCpuCallers(*loaded, config));
        {
            std::lock_guard<std::mutex> lock(configMutex);
            configManager->AddConfig(config);
        }
        QLOG_MESSAGE << "\nOVK Quarro basecall server added new configuration:\n"
                     << "config file:        " << EscapeForLog(loaded->GetConfigFile()) << "\n"
                     << "model file:         " << EscapeForLog(loaded->model_file) << "\n";
    } catch (const std::exception& error) {
        QLOG_WARNING << "Could not add config \"" << EscapeForLog(path)
                     << "\". Exception raised: " << EscapeForLog(error.what());
    }
    configLoading = false;
    {
        std::lock_guard<std::mutex> lock(loadingNameMutex);
        loadingConfigName.clear();
    }
    return true;
}

void SocketDataHandler::connect(const Message& request, Message& reply) {
    const IpcTools::Registration registration = IpcTools::ReadRegistration(request);
    bool found = false;
    std::uint64_t configId = 0;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        found = configManager->FindConfig(registration.config_name, configId);
    }
    // Kept as the distinct known kits, so a long list of repeats costs
    // nothing per client.
    std::string kits;
    std::set<std::string> seen;
    std::istringstream words(registration.barcode_kits);
    for (std::string word; words >> word;) {
        if (knownBarcodeKits.count(word) == 0) {
            QLOG_INFO << "Couldn't find barcode kit" << ForLog(word);
            reply = Message(0, Words::kConnectionRefusedBarcodeKit);
            return;
        }
        if (seen.insert(word).second) {
            kits += (kits.empty() ? "" : " ") + word;
        }
    }
    if (!found) {
        reply = Message(0, Words::kConnectionRefusedConfig);
        return;
    }
    std::uint16_t id = 0;
    std::list<std::unique_ptr<AsyncCaller::ReadHolder>> dropped;
    {
        std::scoped_lock lock(clientMutex, inputMutex, outputMutex, readTagMutex);
        // Ids of clients still registered are skipped, so a wrapped counter
        // never hands one client's id to another.
        bool free = false;
        for (std::uint32_t tries = 0; tries <= 0xffff && !free; ++tries) {
            id = nextClientId.fetch_add(1);
            free = clientInfoMap.count(id) == 0;
        }
        if (!free) {
            throw BadRequest("No free client id: 65536 clients are connected.");
        }
        // Nothing an earlier holder of this id left may reach the new client.
        purgeClientLocked(id, dropped);
        clientInfoMap[id] = ClientInfo{configId, kits, registration.trim_barcodes, ++nextSession};
        outputQueueMap[id].clear();
        inFlightCount[id] = 0;
    }
    QLOG_INFO << "New client connected with id " << id << ".";
    reply = Message(id, Words::kConnected);
}

void SocketDataHandler::disconnect(const Message& request, Message& reply) {
    const std::uint16_t id = SenderId(request);
    std::list<std::unique_ptr<AsyncCaller::ReadHolder>> dropped;
    {
        std::scoped_lock lock(clientMutex, inputMutex, outputMutex, readTagMutex);
        if (clientInfoMap.erase(id) == 0) {
            reply = Message(0, Words::kClientNotRecognised);
            return;
        }
        // The client's reads, collecting, queued or called, go with it.
        purgeClientLocked(id, dropped);
    }
    QLOG_INFO << "Client with id " << id << " has disconnected.";
    reply = Message(0, Words::kDisconnected);
}

bool SocketDataHandler::terminate(const Message& request, Message& reply) {
    reply = Message(0, Words::kShuttingDown);
    // Any peer may stop the service; who did is kept.
    QLOG_WARNING << "Terminate requested by client " << SenderId(request) << ".";
    QLOG_INFO << "Server is shutting down.";
    return false;
}

bool SocketDataHandler::mayStartReadLocked(std::uint16_t id, std::uint64_t bytes) const {
    if (partialReadMap.size() >= maxQueuedReads) {
        return false;
    }
    if (bufferedBytes + bytes > kMaxBufferedBytes) {
        return false;
    }
    // Equal shares of the collecting slots and of the reads on the server,
    // so that one busy or stalled client cannot keep the others out.
    const std::uint64_t clients = std::max<std::uint64_t>(1, clientInfoMap.size());
    const std::uint64_t partialShare = std::max<std::uint64_t>(1, maxQueuedReads / clients);
    const std::uint64_t readShare = std::max<std::uint64_t>(1, kMaxReadsOnServer / clients);
    const auto partial = partialCount.find(id);
    const std::uint64_t collecting = partial == partialCount.end() ? 0 : partial->second;
    const auto flight = inFlightCount.find(id);
    const std::uint64_t onServer = collecting + (flight == inFlightCount.end() ? 0 : flight->second);
    return collecting < partialShare && onServer < readShare;
}

void SocketDataHandler::purgeClientLocked(std::uint16_t id,
                                          std::list<std::unique_ptr<AsyncCaller::ReadHolder>>& dropped) {
    const std::uint64_t first = ReadKey(id, 0);
    const std::uint64_t last = ReadKey(id, kReadTagLimit - 1);
    for (auto it = partialReadMap.lower_bound(first); it != partialReadMap.end() && it->first <= last;) {
        bufferedBytes -= std::min(bufferedBytes, SignalBytes(it->second.totalSamples));
        it = partialReadMap.erase(it);
    }
    partialCount.erase(id);
    for (auto* queue : {&inputQueue, &priorityInputQueue}) {
        for (auto it = queue->begin(); it != queue->end();) {
            if (static_cast<std::uint16_t>((*it)->GetClientId() & 0xffff) == id) {
                bufferedBytes -= std::min(bufferedBytes, SignalBytes((*it)->GetNumSamples()));
                dropped.push_back(std::move(*it));
                it = queue->erase(it);
            } else {
                ++it;
            }
        }
    }
    readTagMap.erase(readTagMap.lower_bound(first), readTagMap.upper_bound(last));
    calledBlockMap.erase(calledBlockMap.lower_bound(first), calledBlockMap.upper_bound(last));
    auto output = outputQueueMap.find(id);
    if (output != outputQueueMap.end()) {
        dropped.splice(dropped.end(), output->second);
        outputQueueMap.erase(output);
    }
    inFlightCount.erase(id);
}

void SocketDataHandler::passRead(const Message& request, Message& reply) {
    const std::uint16_t id = SenderId(request);
    std::string readId;
    std::uint32_t totalSamples = 0;
    std::uint32_t numSamples = 0;
    std::int32_t priority = 0;
    std::uint64_t tag = 0;
    std::uint16_t blockIndex = 0;
    std::uint16_t blockCount = 0;
    std::int16_t offset = 0;
    float scale = 0.0f;
    {
        const IpcTools::RawRead1dMessageData block(request);
        readId = block.ReadId();
        totalSamples = block.TotalSamples();
        numSamples = block.NumSamples();
        priority = block.Priority();
        tag = block.ReadTag();
        blockIndex = block.BlockIndex();
        blockCount = block.BlockCount();
        offset = block.SignalOffset();
        scale = block.SignalScale();
    }
    const auto refuse = [&](const char* why) {
        QLOG_INFO << "Refused block " << blockIndex << " of " << blockCount << " of read '" << ForLog(readId)
                  << "' from client " << id << ": " << why << ".";
        reply = Message(0, Words::kBadRequest);
    };
    if (tag >= kReadTagLimit) {
        return refuse("its read tag does not fit below 2^48");
    }
    if (blockCount == 0 || blockIndex >= blockCount) {
        return refuse("its block index is not below its block count");
    }
    if (numSamples > totalSamples) {
        return refuse("it carries more samples than the read");
    }
    if (SignalBytes(totalSamples) > kMaxBufferedBytes) {
        return refuse("the read is larger than the server can hold");
    }

    const std::uint64_t key = ReadKey(id, tag);
    std::optional<PartialRead> complete;
    ClientInfo info;
    {
        std::scoped_lock lock(clientMutex, inputMutex, outputMutex, readTagMutex);
        const auto client = clientInfoMap.find(id);
        if (client == clientInfoMap.end()) {
            reply = Message(0, Words::kClientNotRecognised);
            return;
        }
        if (readTagMap.count(key) != 0) {
            return refuse("a read with this tag is still on the server");
        }
        auto partial = partialReadMap.find(key);
        const auto dropPartial = [&] {
            bufferedBytes -= std::min(bufferedBytes, SignalBytes(partial->second.totalSamples));
            partialReadMap.erase(partial);
            auto count = partialCount.find(id);
            if (count != partialCount.end() && --count->second == 0) {
                partialCount.erase(count);
            }
        };
        if (partial == partialReadMap.end()) {
            if (!mayStartReadLocked(id, SignalBytes(totalSamples))) {
                reply = Message(0, Words::kNotReady);
                return;
            }
            PartialRead entry;
            entry.numBlocks = blockCount;
            entry.readId = readId;
            entry.priority = priority;
            entry.totalSamples = totalSamples;
            entry.signalOffset = offset;
            entry.signalScale = scale;
            bool added = false;
            std::tie(partial, added) = partialReadMap.emplace(key, std::move(entry));
            if (!added) {
                throw std::runtime_error("Could not create partial read entry.");
            }
            ++partialCount[id];
            bufferedBytes += SignalBytes(totalSamples);
        } else {
            const PartialRead& entry = partial->second;
            const bool sameHead = entry.readId == readId && entry.priority == priority &&
                                  entry.numBlocks == blockCount && entry.totalSamples == totalSamples &&
                                  entry.signalOffset == offset &&
                                  std::memcmp(&entry.signalScale, &scale, sizeof scale) == 0;
            if (!sameHead) {
                dropPartial();
                return refuse("its head differs from the read's first block");
            }
            if (entry.blocks.count(blockIndex) != 0) {
                dropPartial();
                return refuse("the block was already received");
            }
            if (entry.samplesReceived + numSamples > entry.totalSamples) {
                dropPartial();
                return refuse("its samples take the read past its total");
            }
        }
        PartialRead& entry = partial->second;
        entry.samplesReceived += numSamples;
        // The server base owns the request and drops it after this call; the
        // block's bytes move into the partial read without a copy.
        entry.blocks.emplace(blockIndex, std::move(const_cast<Message&>(request)));
        ++entry.numReceived;
        if (entry.numReceived == entry.numBlocks) {
            if (entry.samplesReceived != entry.totalSamples) {
                dropPartial();
                return refuse("its blocks do not add up to the read's total samples");
            }
            complete = std::move(entry);
            dropPartial();
            // Still held, now as a read on its way to the input queue.
            bufferedBytes += SignalBytes(totalSamples);
            readTagMap[key] = tag;
            ++inFlightCount[id];
            info = client->second;
        }
    }

    if (complete) {
        // Joining and building happen outside the locks; the read is already
        // counted on the server and its tag taken.
        std::shared_ptr<BasecallCore::BasecallConfig> config;
        {
            std::lock_guard<std::mutex> lock(configMutex);
            config = configManager->GetConfig(info.configId);
        }
        std::vector<std::int16_t> samples(complete->totalSamples);
        std::size_t at = 0;
        for (const auto& [index, message] : complete->blocks) {
            const IpcTools::ByteView bytes = IpcTools::RawRead1dMessageData(message).SampleBytes();
            if (bytes.size() != 0) {
                std::memcpy(samples.data() + at, bytes.data(), bytes.size());
            }
            at += bytes.size() / sizeof(std::int16_t);
        }
        complete->blocks.clear();
        auto holder = std::make_unique<AsyncCaller::ReadHolder1D>();
        holder->info.read_id = readId;
        holder->info.read_tag = key;
        holder->info.priority = priority;
        holder->info.client_id = id;
        holder->info.barcode_kits = info.barcodeKits;
        holder->info.trim_barcodes = info.trimBarcodes;
        holder->info.template_length = totalSamples;
        holder->config_index = static_cast<std::int32_t>(info.configId);
        holder->model_stride = config->is_raw_model ? config->event_stride : 0;
        holder->state_length = static_cast<std::uint16_t>(config->label_length);
        holder->SetRawData(samples, offset, true, scale);
        // The callers cannot take a read shorter than one model step (they
        // would fail, and with them the service): it goes back uncalled.
        const bool callable = totalSamples > 0 && totalSamples >= holder->model_stride;
        bool queued = false;
        {
            std::scoped_lock lock(clientMutex, inputMutex, outputMutex, readTagMutex);
            const auto client = clientInfoMap.find(id);
            // A disconnect since the read was completed took its tag with it.
            if (client != clientInfoMap.end() && client->second.session == info.session &&
                readTagMap.count(key) != 0) {
                if (callable) {
                    auto& queue = priority == AsyncCaller::PRIORITY_HIGH ? priorityInputQueue : inputQueue;
                    queue.push_back(std::move(holder));
                } else {
                    bufferedBytes -= std::min(bufferedBytes, SignalBytes(totalSamples));
                    holder->ClearRawData();
                    outputQueueMap[id].push_back(std::move(holder));
                }
                queued = true;
            } else {
                bufferedBytes -= std::min(bufferedBytes, SignalBytes(totalSamples));
            }
        }
        if (queued && !callable) {
            QLOG_INFO << "Read '" << ForLog(readId) << "' from client " << id << " has " << totalSamples
                      << " samples, fewer than one model step: returned uncalled.";
        }
        if (!queued) {
            holder.reset();
        }
    }
    reply = Message(0, Words::kReadAccepted);
    QLOG_VERBOSE << "Read '" << ForLog(readId) << "' block " << blockIndex << " of " << blockCount
                 << " received from client " << id << ".";
    if (complete) {
        QLOG_VERBOSE << "All blocks received for read '" << ForLog(readId) << "' from client " << id << ".";
        readsReceived.Add(1);
    }
}

std::vector<Message> SocketDataHandler::cutCalledRead(const AsyncCaller::ReadHolder1D& read,
                                                      std::uint16_t clientId, std::uint64_t readTag,
                                                      bool eventsWanted, bool posteriorsWanted) const {
    const std::uint64_t events = read.moves.size();
    const std::uint64_t bases = read.sequence.size();
    const std::uint64_t states = read.posterior_columns;
    const std::uint64_t alphabet = read.output_alphabet.size();
    const std::uint64_t names = read.modified_base_long_names.size();
    constexpr std::uint64_t kCountLimit = 0xffffffffu;
    if (events > kCountLimit || bases > kCountLimit || states > kCountLimit || alphabet > kCountLimit ||
        names > kCountLimit) {
        return {};
    }
    // A section goes only where the holder has all of it.
    const bool moves = eventsWanted && events > 0;
    const bool trace = eventsWanted && events > 0 && read.state_probs.size() == 8 * events;
    const bool posteriors =
        posteriorsWanted && events > 0 && states > 0 && read.posteriors.size() == events * states;
    const bool mods = alphabet > 0 && !read.mod_probs.empty() && read.mod_probs.size() == bases * alphabet;
    const Barcoding::PackedBytes barcoding = Barcoding::PackArrangementDetectResult(read.barcode);
    std::string qualities = read.qstring;
    qualities.resize(bases, '!');

    // Bytes of one block: fixed part, then per event and per base.
    const std::uint64_t perEvent = (trace ? 8 : 0) + (posteriors ? 4 * states : 0) + (moves ? 1 : 0);
    const std::uint64_t perBase = (mods ? alphabet : 0) + 2;
    const std::uint64_t fixed = 276 + (mods ? alphabet + names + 2 : 0) + 2 + barcoding.size();
    if (fixed > IpcTools::kMaxDataSize) {
        return {};
    }
    // Fewer events per block than max_block_size where one message could
    // not carry them; a read without events goes as one block of bases.
    std::uint64_t perBlock = std::max<std::uint64_t>(1, std::min(maxBlockSize, events));
    std::uint64_t count = 1;
    std::uint64_t basesPerBlock = bases;
    for (;;) {
        count = events == 0 ? 1 : (events + perBlock - 1) / perBlock;
        basesPerBlock = bases / count;
        const std::uint64_t lastBases = bases - (count - 1) * basesPerBlock;
        const std::uint64_t largest = fixed + std::min(perBlock, events) * perEvent + lastBases * perBase;
        if (count > IpcTools::kMaxBlockCount) {
            return {};
        }
        if (largest <= IpcTools::kMaxDataSize) {
            break;
        }
        if (perBlock == 1 || events == 0) {
            return {};
        }
        const std::uint64_t room = IpcTools::kMaxDataSize - fixed;
        const std::uint64_t baseRoom = lastBases * perBase;
        std::uint64_t fits = perBlock / 2;
        if (perEvent > 0 && baseRoom < room) {
            fits = std::max(fits, std::min(perBlock - 1, (room - baseRoom) / perEvent));
        }
        perBlock = std::max<std::uint64_t>(1, std::min(perBlock - 1, fits));
    }

    const IpcTools::CalledReadValues values = CalledValues(read);
    const std::string& alphabetText = mods ? read.output_alphabet : std::string();
    const std::string& namesText = mods ? read.modified_base_long_names : std::string();
    std::vector<Message> blocks;
    blocks.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t firstEvent = i * perBlock;
        const std::uint64_t blockEvents = events == 0 ? 0 : (i + 1 == count ? events - firstEvent : perBlock);
        const std::uint64_t firstBase = i * basesPerBlock;
        const std::uint64_t blockBases = i + 1 == count ? bases - firstBase : basesPerBlock;
        Message block(clientId, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(count),
                      Words::kCalled1dRead, read.info.read_id, readTag, read.info.priority,
                      static_cast<std::uint32_t>(blockEvents), static_cast<std::uint32_t>(events),
                      static_cast<std::uint32_t>(states), static_cast<std::uint32_t>(blockBases),
                      static_cast<std::uint32_t>(bases), moves, trace, posteriors, mods, alphabetText,
                      namesText, barcoding);
        const IpcTools::CalledRead1dMessageData view(block);
        view.SetValues(values);
        view.WriteSequence(std::string_view(read.sequence).substr(firstBase, blockBases));
        view.WriteQualities(std::string_view(qualities).substr(firstBase, blockBases));
        if (moves) {
            std::memcpy(view.Moves().data(), read.moves.data() + firstEvent, blockEvents);
        }
        if (trace) {
            std::memcpy(view.Trace().data(), read.state_probs.data() + 8 * firstEvent, 8 * blockEvents);
        }
        if (posteriors) {
            std::memcpy(view.Posteriors().data(), read.posteriors.data() + states * firstEvent,
                        sizeof(float) * states * blockEvents);
        }
        if (mods && blockBases > 0) {
            std::memcpy(view.ModBaseProbs().data(), read.mod_probs.data() + alphabet * firstBase,
                        alphabet * blockBases);
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

void SocketDataHandler::getCalledRead(const Message& request, Message& reply) {
    const IpcTools::CallRequest wanted = IpcTools::ReadCallRequest(request);
    const std::uint16_t id = SenderId(request);
    for (;;) {
        std::unique_ptr<AsyncCaller::ReadHolder> next;
        {
            std::scoped_lock lock(clientMutex, outputMutex);
            if (clientInfoMap.count(id) == 0) {
                reply = Message(0, Words::kClientNotRecognised);
                return;
            }
            auto queue = outputQueueMap.find(id);
            if (queue == outputQueueMap.end() || queue->second.empty()) {
                const auto count = inFlightCount.find(id);
                const bool pending = count != inFlightCount.end() && count->second != 0;
                reply = Message(0, pending ? Words::kNoneAvailable : Words::kNonePending);
                return;
            }
            next = std::move(queue->second.front());
            queue->second.pop_front();
        }
        const auto& read = dynamic_cast<const AsyncCaller::ReadHolder1D&>(*next);
        const std::uint64_t key = read.GetReadTag();
        std::optional<std::uint64_t> tag;
        {
            std::lock_guard<std::mutex> lock(readTagMutex);
            const auto found = readTagMap.find(key);
            if (found != readTagMap.end()) {
                tag = found->second;
            }
        }
        if (!tag) {
            QLOG_WARNING << "Read tag " << key << " not found in readTagMap. Read '"
                         << ForLog(read.info.read_id) << "' discarded.";
            continue;
        }
        std::vector<Message> blocks =
            cutCalledRead(read, id, *tag, wanted.events_wanted, wanted.posteriors_wanted);
        const std::size_t count = blocks.size();
        {
            std::scoped_lock lock(outputMutex, readTagMutex);
            // A disconnect while the read was being cut has taken its tag.
            if (readTagMap.count(key) != 0) {
                if (count <= 1) {
                    readTagMap.erase(key);
                    auto flight = inFlightCount.find(id);
                    if (flight != inFlightCount.end() && flight->second > 0) {
                        --flight->second;
                    }
                } else {
                    CalledBlocks stored;
                    stored.blocks = std::move(blocks);
                    reply = std::move(stored.blocks.front());
                    calledBlockMap[key] = std::move(stored);
                }
            }
        }
        if (count == 0) {
            QLOG_ERROR << "Read '" << ForLog(read.info.read_id) << "' from client " << id
                       << " cannot be cut into blocks that fit a message. Discarding.";
            continue;
        }
        if (count == 1) {
            reply = std::move(blocks.front());
        } else if (reply.Empty()) {
            // The client left while the read was cut: nothing to send it.
            reply = Message(0, Words::kNonePending);
            return;
        }
        QLOG_VERBOSE << "Block 1 of " << count << " for read '" << ForLog(read.info.read_id)
                     << "' passed back to client " << id << ".";
        return;
    }
}

void SocketDataHandler::getCalledBlock(const Message& request, Message& reply) {
    const std::uint64_t tag = IpcTools::ReadBlockRequest(request);
    const std::uint16_t id = SenderId(request);
    if (tag >= kReadTagLimit) {
        throw BadRequest("Read tag " + std::to_string(tag) + " does not fit below 2^48.");
    }
    const std::uint64_t key = ReadKey(id, tag);
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
    {
        std::scoped_lock lock(clientMutex, outputMutex, readTagMutex);
        if (clientInfoMap.count(id) == 0) {
            reply = Message(0, Words::kClientNotRecognized);
            return;
        }
        if (readTagMap.count(key) == 0) {
            throw BadRequest("Read tag " + std::to_string(key) + " not found in readTagMap.");
        }
        const auto entry = calledBlockMap.find(key);
        if (entry == calledBlockMap.end()) {
            throw BadRequest("Read tag " + std::to_string(tag) +
                             " has no called blocks waiting: ask \"get_called_read\" first.");
        }
        CalledBlocks& called = entry->second;
        sent = called.nextBlock;
        total = called.blocks.size();
        reply = std::move(called.blocks[sent]);
        ++called.nextBlock;
        if (called.nextBlock == total) {
            calledBlockMap.erase(entry);
            readTagMap.erase(key);
            auto flight = inFlightCount.find(id);
            if (flight != inFlightCount.end() && flight->second > 0) {
                --flight->second;
            }
        }
    }
    const std::string readId = IpcTools::CalledRead1dMessageData(reply).ReadId();
    QLOG_VERBOSE << "Block " << sent + 1 << " of " << total << " for read '" << ForLog(readId)
                 << "' passed back to client " << id << ".";
    if (sent + 1 == total) {
        readsReturned.Add(1);
        QLOG_VERBOSE << "Read '" << ForLog(readId) << "' passed back to client " << id << ".";
    }
}

}  // namespace BasecallService

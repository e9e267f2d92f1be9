// The request handler's service side: construction, the request dispatch,
// clients (with their expiry), configurations, statistics and termination.
// The read exchange is in SocketDataHandlerReads.cpp.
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
#include "apps/basecall_server/SocketDataHandlerSupport.h"
#include "common/logger/Log.h"
#include "ipc/MessageData.h"
#include "ipc/ServicePayloads.h"
#include "ipc/ServiceWords.h"
#include "nn/loader/BasecallConfig.h"
#include "pipeline/BufferedCaller.h"

namespace BasecallService {

namespace fs = boost::filesystem;
using Common::logging::EscapeForLog;
using IpcTools::Message;
using IpcTools::MessageType;
namespace Words = IpcTools::Words;
using detail::BadRequest;
using detail::ClientOf;
using detail::ForLog;
using detail::NowMs;
using detail::SenderId;

namespace {

// How often the clock-driven expiries run.
constexpr std::int64_t kSweepPeriodMs = 500;

// Counts in units of 10^6 bytes, as kBytesPerMb does: 1234567 bytes become "1.2 MB".
std::string Megabytes(std::uint64_t bytes) {
    std::ostringstream out;
    out.precision(1);
    out << std::fixed << static_cast<double>(bytes) / 1e6 << " MB";
    return out.str();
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
    // The length 3 is needed because the set contains a NUL, at which a plain C string would end.
    // A name such as "sub/fast" is refused here, before any path is built from it.
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The configuration file of `name` when it is a regular file directly in
// the data path (after resolving links); empty otherwise.
std::string ResolveConfigFile(const fs::path& dataPath, const std::string& name) {
    if (!IsPlainConfigName(name)) {
        return {};
    }
    // The filesystem calls below take an error code, so a missing or unreadable file gives an
    // empty result and not an exception.
    boost::system::error_code ec;
    const fs::path candidate = dataPath / (name + ".cfg");
    if (!fs::is_regular_file(candidate, ec)) {
        return {};
    }
    // Links are followed before the folders are compared: a "fast.cfg" in the data path that links
    // to a file in another folder resolves to another parent and is refused. The data path is made
    // canonical too, since it may itself contain a link.
    const fs::path resolved = fs::canonical(candidate, ec);
    if (ec) {
        return {};
    }
    const fs::path folder = fs::canonical(dataPath, ec);
    if (ec || resolved.parent_path() != folder) {
        return {};
    }
    // The unresolved path is returned on purpose. loadConfigFile takes the configuration's name
    // from it, so a link "fast.cfg" to "other.cfg" is still registered as "fast", the name the
    // client asked for.
    return candidate.string();
}

// The name of a "load_config" request: the payload's bytes before its
// first NUL.
std::string ReadConfigName(const Message& request) {
    const IpcTools::GeneralMessageData view(request);
    const std::uint32_t size = view.DataSize();
    const auto* text = reinterpret_cast<const char*>(view.Data());
    // The search is bounded by the payload size, and an empty payload is not searched at all.
    // Bytes after the first NUL are ignored, so "abc" followed by two NULs gives "abc"; a leading
    // NUL gives an empty name, which IsPlainConfigName refuses later.
    const void* nul = size == 0 ? nullptr : std::memchr(text, 0, size);
    if (nul == nullptr) {
        throw BadRequest("Config name of \"load_config\" request is not null terminated.");
    }
    return std::string(text, static_cast<const char*>(nul) - text);
}

}  // namespace

// Turns the megabyte and second settings into the bytes and milliseconds used at run time:
// max_input_mb 2048 becomes 2048000000 bytes, client_timeout 600 becomes 600000 ms.
// maxCallingBytes is twice the signal that all callers take in one full batch; 4 callers with 20
// chunks of 1000 samples give 2 x 4 x 20 x 1000 x 2 = 320000 bytes. The std::max calls keep a
// factor of 0 from making that bound 0. argc and argv are kept because each later configuration
// load passes them on.
SocketDataHandler::SocketDataHandler(std::shared_ptr<BasecallCore::BasecallConfigManager> configManager_,
                                     std::uint64_t maxQueuedReads_, std::uint64_t maxBlockSize_,
                                     const std::string& port, std::uint64_t numThreads, std::uint32_t timeout,
                                     int argc_, const char* const* argv_,
                                     const std::set<std::string>& barcodeKits,
                                     const Quarro::ServerParams& params_)
    : AsyncCaller::DataHandler(AsyncCaller::SINGLE_READ),
      IpcTools::ServerBase(port, numThreads, timeout,
                           params_.max_request_mb * Quarro::ServerParams::kBytesPerMb,
                           params_.max_connections),
      clients(static_cast<std::int64_t>(params_.client_timeout) * 1000),
      maxQueuedReads(maxQueuedReads_),
      maxBlockSize(maxBlockSize_),
      maxInputBytes(params_.max_input_mb * Quarro::ServerParams::kBytesPerMb),
      maxOutputBytes(params_.max_output_mb * Quarro::ServerParams::kBytesPerMb),
      partialTimeoutMs(static_cast<std::int64_t>(params_.partial_read_timeout) * 1000),
      maxCallingBytes(2 * std::max<std::uint64_t>(1, params_.num_callers) *
                      std::max<std::uint64_t>(1, params_.chunks_per_runner) *
                      std::max<std::uint64_t>(1, params_.chunk_size) * sizeof(std::int16_t)),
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

// The service is stopped first, so that no request can start another configuration load. The last
// load is then waited for, because its thread uses this object's members. The future is moved out
// under futureMutex but waited for without it.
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

// The parallel caller is built with a pointer to this handler, so it can only be handed over after
// construction. The first one stays: a second call changes nothing and returns false. Until it is
// set, loadConfigFile fails with an error.
bool SocketDataHandler::SetParallelCaller(std::shared_ptr<BasecallPipeline::ParallelCaller> caller) {
    std::lock_guard<std::mutex> lock(parallelCallerMutex);
    if (parallelCaller) {
        return false;
    }
    parallelCaller = std::move(caller);
    return true;
}

// A failed service reports its error through WaitAndRethrow, so callers must expect an exception
// here and not just false. Bound counts as active as well as Running, since ServerMain starts the
// IO thread that calls Run only after the parallel caller has been built.
bool SocketDataHandler::IsActive() {
    if (Failed()) {
        WaitAndRethrow();
        return false;
    }
    const State state = GetState();
    return state == Bound || state == Running;
}

// Picks the handler by command word and message type together; a known command with the wrong type
// is answered as unrecognised, so each handler can rely on the type it reads. The result is false
// only for a terminate request. Failed checks thrown as runtime_error become a "bad_request"
// reply, while other kinds of exception leave this method.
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
            noteRefusal(SenderId(request), "unrecognised request \"" + ForLog(command) + "\"", false);
            MakeBadRequest(Words::kUnrecognizedRequestText, reply);
        }
    } catch (const std::runtime_error& error) {
        // What a peer sent failed a check (a payload reader's or a handler's
        // own): the peer gets the reason, the service goes on.
        noteRefusal(SenderId(request), ForLog(error.what()), false);
        MakeBadRequest(error.what(), reply);
    }
    return true;
}

// `locked` says that the caller already holds clientMutex; locking it a second time in the same
// thread would be undefined behaviour. Registered clients each have their own first refusal.
void SocketDataHandler::noteRefusal(std::uint16_t id, const std::string& why, bool locked) {
    bool first = false;
    {
        std::unique_lock<std::mutex> lock(clientMutex, std::defer_lock);
        if (!locked) {
            lock.lock();
        }
        if (clients.Find(id) != nullptr) {
            first = clients.FirstRefusal(id);
        } else {
            // Senders that are not in the client table share this one flag, so together they get a
            // single log line, whatever ids they send.
            first = !std::exchange(strangerRefusalLogged, true);
        }
    }
    // A peer that sends malformed requests in a loop must not fill the log.
    if (first) {
        QLOG_WARNING << "Refused a request of client " << id << " (" << why
                     << "); further malformed requests of this client are answered \"bad_request\" "
                        "without a log line.";
    }
}

void SocketDataHandler::getStatistics(Message& reply) {
    IpcTools::ServiceStatistics statistics;
    {
        // The four locks are taken together, without risk of deadlock, so the per-client numbers
        // belong to one moment: no read is seen in two queues or in none because it moved in
        // between.
        std::scoped_lock lock(clientMutex, inputMutex, outputMutex, readTagMutex);
        statistics.partial_reads = partialReadMap.size();
        for (const auto& [id, info] : clients.Clients()) {
            IpcTools::ClientStatistics client;
            client.client_id = id;
            client.reads_waiting =
                static_cast<std::uint32_t>(inputQueue.CountOf(id) + priorityInputQueue.CountOf(id));
            // Looked up with find, because operator[] would add a queue for an id that has none.
            const auto output = outputQueueMap.find(id);
            client.called_reads_waiting =
                output == outputQueueMap.end() ? 0 : static_cast<std::uint32_t>(output->second.size());
            statistics.clients.push_back(client);
        }
    }
    // The counters are read after the locks are released, so they can be slightly newer than the
    // lists above.
    statistics.reads_received = readsReceived.Get();
    statistics.reads_returned = readsReturned.Get();
    statistics.recent_reads_received = recentReadsReceived.Get();
    statistics.recent_reads_returned = recentReadsReturned.Get();
    statistics.clients_expired = clientsExpired.Get();
    statistics.partial_reads_expired = partialReadsExpired.Get();
    statistics.reads_purged = readsPurged.Get();
    reply = IpcTools::MakeStatisticsReply(statistics);
}

// Records are sent in id order, so the position of a record in the reply is the id of its
// configuration. The reply is built after configMutex is released.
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
            // A stride of 0 tells the client that the model does not work on raw signal.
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

// Answers at once and leaves the loading to another thread. "Loaded" therefore means already
// loaded, being loaded or just started; if the load fails later, that shows only in the server's
// log and in the configuration missing from the list.
void SocketDataHandler::handleLoadConfigMsg(const Message& request, Message& reply) {
    const std::string name = ReadConfigName(request);
    reply = IpcTools::MakeLoadConfigReply(static_cast<std::uint8_t>(IpcTools::LoadResult::Loaded));
    // Points into the reply's own payload, so the branches below change the answer by overwriting
    // this one byte. The reply must not be replaced while the pointer is in use.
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
    // Tests and claims the loading slot in one atomic step, so of two requests arriving together
    // on different threads only one goes on. From here the slot has to be released by
    // loadConfigFile or, if the load cannot be started, by startLoad; otherwise later loads would
    // be answered Busy for good.
    if (configLoading.exchange(true)) {
        std::string loading;
        {
            std::lock_guard<std::mutex> lock(loadingNameMutex);
            loading = loadingConfigName;
        }
        // Two clients asking for the same configuration both get success; only a request for a
        // different one is turned away as Busy.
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

// Runs loadConfigFile on its own thread and keeps the future, so that the destructor can wait for
// it. The caller must have claimed configLoading beforehand.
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
            // Done outside futureMutex, so that nobody is blocked on the lock during the wait.
            previous.wait();
        }
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(loadingNameMutex);
            loadingConfigName.clear();
        }
        // Starting a thread can fail with std::system_error. The slot is freed so that a later
        // request can try again, and the exception goes on to HandleRequest, which answers it as a
        // bad request because system_error is a runtime_error.
        configLoading = false;
        throw;
    }
}

// Runs on the thread started by startLoad. Standard exceptions end in the log, since nobody waits
// for an answer any more; the returned true means that the load has ended, not that it succeeded.
bool SocketDataHandler::loadConfigFile(const std::string& path) {
    try {
        // A copy, so that a file that fails half-way changes nothing else.
        std::unique_ptr<Quarro::ServerParams> loaded = params.Clone();
        AsyncCaller::BasecallParams::LoadConfigFile(*loaded, path, argc, argv);
        // Only the last extension is removed, so "a.b.cfg" gives "a.b", the same name that
        // FindConfig is asked for in later requests.
        const std::string name = fs::path(path).stem().string();
        if (name.size() > kMaxConfigNameLength) {
            throw std::runtime_error("Config name " + name + " is too long to transmit");
        }
        // The shared pointer is copied under the lock and used without it, so the lock is not held
        // while the model loads.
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
        // The number of workers is fixed once the server runs. A file that asks for 4 basecallers
        // on a server running 2 is therefore refused, not adapted.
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
            // From here on connect can find the configuration by name. By then its callers are
            // installed, so no client is given a configuration id the workers do not know yet.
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

// Checks the kits and the configuration before anything is registered, so a refused client leaves
// nothing behind. An unknown kit is reported ahead of an unknown configuration when both are
// wrong. The id in the "connected" reply is the one the client is known by afterwards.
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
        // Kits are listed once, in the order first named: "A B A" is stored as "A B".
        if (seen.insert(word).second) {
            kits += (kits.empty() ? "" : " ") + word;
        }
    }
    if (!found) {
        reply = Message(0, Words::kConnectionRefusedConfig);
        return;
    }
    std::uint16_t id = 0;
    {
        std::scoped_lock lock(clientMutex, outputMutex);
        // Ids of clients still registered are skipped, so a wrapped counter
        // never hands one client's id to another. Whatever an earlier holder
        // of the id left went when it disconnected or expired.
        const std::optional<std::uint16_t> given =
            clients.Add(ClientInfo{configId, kits, registration.trim_barcodes, 0, 0}, NowMs());
        if (!given) {
            QLOG_WARNING << "Refused a new client: all " << ClientRegistry::kIdCount
                         << " client ids are in use.";
            // Leaving by exception releases both locks before HandleRequest calls noteRefusal,
            // which takes clientMutex itself.
            throw BadRequest("No free client id: all " + std::to_string(ClientRegistry::kIdCount) +
                             " are in use; ids of clients that send and fetch nothing come free after " +
                             std::to_string(clients.IdleTimeoutMs() / 1000) + " s.");
        }
        id = *given;
        // Creates the client's output queue or empties one left under this id, so a reused id
        // starts with no called reads and a count of 0 in flight. Both are set under the same
        // locks as the registration.
        outputQueueMap[id].clear();
        inFlightCount[id] = 0;
    }
    QLOG_INFO << "New client connected with id " << id << ".";
    reply = Message(id, Words::kConnected);
}

// Removes the client and its reads in one step under all four locks, so no other thread sees reads
// whose owner is gone. An id that is not registered gets "client not recognised", which is also
// the answer to a second disconnect.
void SocketDataHandler::disconnect(const Message& request, Message& reply) {
    const std::uint16_t id = SenderId(request);
    // Declared outside the locked block, so what the purge hands over is released only after the
    // locks are free and other requests are not held up by it.
    HolderList dropped;
    {
        std::scoped_lock lock(clientMutex, inputMutex, outputMutex, readTagMutex);
        if (!clients.Remove(id)) {
            reply = Message(0, Words::kClientNotRecognised);
            return;
        }
        // The client's reads, collecting, queued or called, go with it.
        purgeClientsLocked({id}, dropped);
    }
    QLOG_INFO << "Client with id " << id << " has disconnected.";
    reply = Message(0, Words::kDisconnected);
}

// Only prepares the reply and returns false, which HandleRequest passes on as the signal to stop.
// The callers are not stopped here.
bool SocketDataHandler::terminate(const Message& request, Message& reply) {
    reply = Message(0, Words::kShuttingDown);
    // Any peer may stop the service; who did is kept.
    QLOG_WARNING << "Terminate requested by client " << SenderId(request) << ".";
    QLOG_INFO << "Server is shutting down.";
    return false;
}

// Can be called as often as the service likes; the work is done at most once per kSweepPeriodMs.
// After a sweep at 10000 ms, a call at 10499 ms returns at once and one at 10500 ms sweeps again.
// Time-outs are therefore noticed up to about half a second late, or later if the calls come
// further apart.
void SocketDataHandler::Housekeeping() {
    const std::int64_t now = NowMs();
    if (now < nextSweepMs) {
        return;
    }
    nextSweepMs = now + kSweepPeriodMs;
    // Partial reads first: one whose client expires in the same sweep is
    // dropped for its own time-out, which came first.
    expireStalledPartialReads(now);
    expireIdleClients(now);
}

// Does for silent clients what disconnect does on request, then counts and logs what was lost.
// Finding the idle clients and purging their reads happens under one hold of the locks, so a freed
// id cannot be given to a new client while old reads still carry it.
void SocketDataHandler::expireIdleClients(std::int64_t nowMs) {
    std::map<std::uint16_t, Purged> purged;
    HolderList dropped;
    {
        std::scoped_lock lock(clientMutex, inputMutex, outputMutex, readTagMutex);
        const std::vector<std::uint16_t> idle = clients.TakeIdle(nowMs);
        if (idle.empty()) {
            return;
        }
        purged = purgeClientsLocked(idle, dropped);
        // Counted while the clients leave the table, so that statistics which
        // no longer list them already count them: freeing their reads and
        // logging them can take a while.
        std::uint64_t reads = 0;
        // Reads in every stage count as purged: 1 partly received, 3 queued, 2 being called and 4
        // waiting to be fetched add 10 to readsPurged and, as one client, 1 to clientsExpired.
        for (const auto& [id, what] : purged) {
            reads += what.partial + what.queued + what.calling + what.waiting;
        }
        clientsExpired.Add(purged.size());
        readsPurged.Add(reads);
    }
    // Frees the reads before the log lines are written, so their memory does not wait for the log.
    dropped.clear();
    for (const auto& [id, what] : purged) {
        QLOG_WARNING << "Client " << id << " sent and fetched nothing for " << clients.IdleTimeoutMs() / 1000
                     << " s: expired as if it had disconnected, dropping " << what.partial
                     << " partly received, " << what.queued << " queued, " << what.calling
                     << " being called and " << what.waiting << " called reads (" << Megabytes(what.bytes)
                     << ").";
    }
}

}  // namespace BasecallService

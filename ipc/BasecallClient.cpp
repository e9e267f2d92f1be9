/*
 * Sends raw reads to a basecall server in blocks and puts the called reads back together. The
 * constructor finds the config, starts the worker thread and registers; from then on AddRead cuts
 * a read into messages, queues them in pending_ and keeps its holder in in_flight_. The worker
 * sends from that queue, fetches calls, fills the holder and moves it to a completed list for
 * GetCompletedReads. caller_mutex_ guards the queues, while the request client has one user at a
 * time: the owner until registration ends, then the worker until it is joined. A worker error is
 * stored and raised in the owner's next call.
 */
#include "ipc/BasecallClient.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "barcoding/types/BarcodeResultPacking.h"
#include "common/logger/Log.h"
#include "ipc/CalledRead1dMessageData.h"
#include "ipc/RawRead1dMessageData.h"
#include "ipc/RawReadBlocks.h"
#include "ipc/ServiceWords.h"

namespace BasecallService {

namespace {

namespace Words = IpcTools::Words;
using IpcTools::Message;
using IpcTools::MessageType;
using Clock = std::chrono::steady_clock;

constexpr auto kLoadWait = std::chrono::milliseconds(500);
// Used twice by LoadConfig, for a busy server and for an accepted config to appear, so a load can
// take about twice this. The busy error says 30 s in its text and must follow a change here.
constexpr auto kLoadPatience = std::chrono::milliseconds(30000);
// While the server moves nothing, the pause between polls doubles from the
// first to the last of these.
constexpr auto kFirstPollPause = std::chrono::milliseconds(1);
// The pause runs 1, 2, 4, 8, 16, 32, 64 ms and then stays at 64, so a stalled server is asked
// about 15 times a second.
constexpr auto kLastPollPause = std::chrono::milliseconds(64);
constexpr auto kIdlePause = std::chrono::milliseconds(1);
constexpr auto kStartPause = std::chrono::milliseconds(20);

// Steady time, so that a change of the system clock can neither trigger nor hold back the check-in
// and the progress time-out.
std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Both the kind and the word must match: a general message that carries the same word does not
// pass as a plain acknowledgement.
bool IsSimple(const Message& reply, const char* word) {
    return reply.Type() == MessageType::Simple && reply.Command() == word;
}

[[noreturn]] void BadBlock(const std::string& what) {
    throw std::runtime_error("Bad called read block from basecall server: " + what + ".");
}

}  // namespace

// The checks come before the worker starts, because a throw from here runs no destructor: a thread
// still joinable when worker_ is destroyed would end the process. For the same reason Register
// stops the worker before it reports a refusal.
BasecallClient::BasecallClient(const std::string& address, std::uint32_t reply_timeout_ms,
                               std::uint64_t max_block_size, std::uint64_t pending_limit, bool events_off,
                               bool posteriors_wanted, const std::string& config_name,
                               const std::string& barcode_kits, bool trim_barcodes,
                               std::function<void()> start, std::uint64_t progress_timeout_ms)
    : ReadCaller(AsyncCaller::SINGLE_READ),
      client_(address, reply_timeout_ms),
      events_off_(events_off),
      posteriors_wanted_(posteriors_wanted),
      config_name_(config_name),
      barcode_kits_(barcode_kits),
      trim_barcodes_(trim_barcodes),
      start_(std::move(start)),
      pending_limit_(pending_limit),
      max_block_size_(max_block_size),
      progress_timeout_ms_(static_cast<std::int64_t>(progress_timeout_ms)) {
    // The value was cast to a signed type, so one too large for it shows up as negative and is
    // refused here too.
    if (progress_timeout_ms_ <= 0) {
        throw std::runtime_error(
            "A progress time-out of 0 s would fail a run at the first wait for the basecall server.");
    }
    if (max_block_size_ == 0) {
        throw std::runtime_error(
            "A maximum block size of 0 events cannot carry a read to the basecall server.");
    }
    // The config may already be served; a load is asked for only when the list lacks it. Either
    // way config_ is filled before the stride checks below.
    if (!GetConfigs(config_name_)) {
        LoadConfig(config_name_);
    }
    // Must come before the next check, whose message divides by the stride. A stride of 0 would
    // also make the minimum length in AddRead 0 samples.
    if (config_.stride == 0) {
        throw std::runtime_error("Config '" + config_name_ +
                                 "' has a model stride of 0: models that do not take raw signal "
                                 "cannot be used through the basecall server.");
    }
    // Block size is counted in events but messages carry samples. With a stride of 5, a block of
    // 2000 events needs room for 10000 samples.
    if (std::uint64_t{config_.stride} * max_block_size_ > IpcTools::kMaxBlockSamples) {
        throw std::runtime_error("A maximum block size of " + std::to_string(max_block_size_) +
                                 " events makes blocks larger than one message can carry (at most " +
                                 std::to_string(IpcTools::kMaxBlockSamples / config_.stride) +
                                 " events with this model).");
    }
    model_stride = config_.stride;
    // The worker starts before there is an id. It runs the start callback and then idles, leaving
    // the socket to this thread until Register stores the id.
    StartWorker(kMinEvents);

    const std::string registration =
        barcode_kits_.empty() ? IpcTools::MakeRegistrationText(config_name_, barcode_kits_)
                              : IpcTools::MakeRegistrationText(config_name_, barcode_kits_, trim_barcodes_);
    Register(registration, "constructor", true);
}

// Sends the registration and stores the id the server gives. The caller must be the sole user of
// the request client at this point. stop_on_invalid is set by the constructor, which has a running
// worker to end; Reconnect has already joined its own.
void BasecallClient::Register(const std::string& registration, const std::string& operation,
                              bool stop_on_invalid) {
    Message request = IpcTools::MakeConnectRequest(registration);
    Message reply;
    if (!client_.Request(request, reply)) {
        StopWorker();
        ThrowTimeout(operation);
    }
    const bool simple = reply.Type() == MessageType::Simple;
    const std::string word = reply.Command();
    if (!simple && word == Words::kBadRequest) {
        // The server said why it will not take another client.
        std::string reason;
        try {
            reason = IpcTools::ReadPayloadText(reply);
        } catch (const std::exception&) {
        }
        // An unreadable or empty reason is not an error of its own: it falls through to the
        // general "invalid response" below.
        if (!reason.empty()) {
            StopWorker();
            throw std::runtime_error("Could not register on server at " + client_.Endpoint() +
                                     " (refused: " + reason + ").");
        }
    }
    // Three plain answers are understood: connected, and the two refusals handled next. A general
    // message is turned away here even if its word fits.
    if (!simple || (word != Words::kConnected && word != Words::kConnectionRefusedConfig &&
                    word != Words::kConnectionRefusedBarcodeKit)) {
        if (stop_on_invalid) {
            StopWorker();
        }
        throw std::runtime_error("Could not register on server (invalid response).");
    }
    if (word == Words::kConnectionRefusedConfig) {
        StopWorker();
        throw std::runtime_error(
            "Could not register on server (connection refused due to unsupported basecall config \"" +
            config_name_ + "\").");
    }
    if (word == Words::kConnectionRefusedBarcodeKit) {
        StopWorker();
        throw std::runtime_error(
            "Could not register on server (connection refused due to unsupported barcoding kit \"" +
            barcode_kits_ + "\").");
    }
    // Set last, after every refusal has been ruled out: an id other than -1 is what lets the
    // worker's check-in use the socket.
    client_id_ = reply.ClientId();
}

// The worker is joined first, both to free the socket for the farewell and because destroying a
// joinable thread ends the process. Failures are only logged, since an exception leaving a
// destructor would end the process as well.
BasecallClient::~BasecallClient() {
    StopWorker();
    if (client_id_ == -1) {
        return;
    }
    const std::int32_t id = client_id_;
    try {
        Message request(id, Words::kDisconnect);
        Message reply;
        if (!client_.Request(request, reply) || !IsSimple(reply, Words::kDisconnected)) {
            QLOG_WARNING << "Could not disconnect from basecall server with ID " << id;
        }
    } catch (const std::exception&) {
        QLOG_WARNING << "Could not disconnect from basecall server with ID " << id;
    }
}

// Ends the session without waiting for reads in flight; a caller that wants their calls runs
// Finish first. The id is cleared before the answer is judged, so the destructor does not send a
// second disconnect even when this throws.
void BasecallClient::Disconnect() {
    StopWorker();
    Message request(client_id_, Words::kDisconnect);
    Message reply;
    const bool answered = client_.Request(request, reply);
    client_id_ = -1;
    if (!answered || !IsSimple(reply, Words::kDisconnected)) {
        throw std::runtime_error("Could not disconnect from basecall server.");
    }
}

// Leaves as a client first and then asks the server to shut down. The id is kept in a local
// because the terminate message still carries it after the disconnect has been confirmed.
void BasecallClient::Terminate() {
    StopWorker();
    const std::int32_t id = client_id_;
    Message request(id, Words::kDisconnect);
    Message reply;
    const bool answered = client_.Request(request, reply);
    if (!answered || reply.Type() != MessageType::Simple ||
        (reply.Command() != Words::kDisconnected && reply.Command() != Words::kClientNotRecognised)) {
        client_id_ = -1;
        throw std::runtime_error("Could not disconnect from basecall server (invalid response).");
    }
    // Told apart from an invalid response only for the sake of the message; the server has no such
    // client, so the id is dropped and no terminate is sent.
    if (reply.Command() == Words::kClientNotRecognised) {
        client_id_ = -1;
        throw std::runtime_error("Could not disconnect from basecall server (client not recognised).");
    }
    Message terminate(id, Words::kTerminate);
    Message answer;
    if (!client_.Request(terminate, answer)) {
        ThrowTimeout("Terminate() method");
    }
    if (!IsSimple(answer, Words::kShuttingDown)) {
        throw std::runtime_error("Bad reply from basecall server when trying to send terminate command.");
    }
    client_id_ = -1;
}

// Does nothing while an id is held. Otherwise it gets a fresh socket, makes sure the config is
// served, since a restarted server may not have it, and registers again.
void BasecallClient::Reconnect() {
    if (client_id_ != -1) {
        return;
    }
    // Without an id the worker has stopped or is ending on its failure; it
    // must be gone before the request client is touched here.
    if (worker_ && worker_->joinable()) {
        // The worker clears the id before its exception is stored, so an id of -1 can be seen
        // while the thread is still unwinding. The join closes that gap and also makes the failure
        // state below final.
        worker_->join();
    }
    worker_.reset();
    client_.ResetSocket();
    LoadConfig(config_name_);
    Register(IpcTools::MakeRegistrationText(config_name_, barcode_kits_), "Reconnect", false);
    if (failure_.Failed()) {
        // The reads of the failed worker are given up: the server that had
        // them is gone or has forgotten this client.
        failure_.Reset();
        {
            std::lock_guard<std::mutex> lock(caller_mutex_);
            completed_normal_.clear();
            completed_high_.clear();
            pending_.clear();
            in_flight_.clear();
        }
        // Needs the failure reset and in_flight_ emptied above: otherwise Finish would raise the
        // old error or wait for calls that cannot come. It sets finished_, which leads to the new
        // worker below.
        Finish();
    }
    // Starts a worker only after a finished run, keeping the event minimum that was in force.
    if (finished_) {
        StartWorker(min_events);
    }
}

// Asks for the server's config list and copies the entry called name into config_. Returns false,
// with config_ untouched, when the list is valid but lacks the name; no answer or an unreadable
// one throws. It uses id 0, as it must work before registration.
bool BasecallClient::GetConfigs(const std::string& name) {
    Message request(0, Words::kGetConfigs);
    Message reply;
    if (!client_.Request(request, reply)) {
        ThrowIfRefused("get_configs");
        throw std::runtime_error("Could not get configs from server (no response or invalid response).");
    }
    std::vector<IpcTools::ConfigRecord> records;
    try {
        if (reply.Command() != Words::kConfigs) {
            throw std::runtime_error("not a config list");
        }
        records = IpcTools::ReadConfigList(reply);
    } catch (const std::exception&) {
        // A wrong command word and a payload that does not parse end in the same error: the throw
        // inside the try block is there to reach this handler.
        throw std::runtime_error("Could not get details from server (invalid response).");
    }
    for (auto& record : records) {
        if (record.name == name) {
            config_ = std::move(record);
            return true;
        }
    }
    return false;
}

// Returns the server's raw result code, which LoadConfig compares with the LoadResult values. The
// code tells whether the request was taken, not that the config can be used yet.
std::uint8_t BasecallClient::RequestConfigLoad(const std::string& name) {
    Message request = IpcTools::MakeLoadConfigRequest(name);
    Message reply;
    if (!client_.Request(request, reply)) {
        throw std::runtime_error(
            "Could not request config load on server (no response or invalid response).");
    }
    try {
        if (reply.Command() != Words::kLoadingConfig) {
            throw std::runtime_error("not a load answer");
        }
        return IpcTools::ReadLoadConfigResult(reply);
    } catch (const std::exception&) {
        throw std::runtime_error("Could not request config load on server (invalid response).");
    }
}

// Works in three stages: ask for the load, ask again while the server is busy with others, then
// poll the config list until the name appears. Returns with config_ filled or throws.
void BasecallClient::LoadConfig(const std::string& name) {
    if (GetConfigs(name)) {
        return;
    }
    std::uint8_t result = RequestConfigLoad(name);
    if (result == static_cast<std::uint8_t>(IpcTools::LoadResult::NoSuchFile)) {
        throw std::runtime_error("Cannot get required config '" + name +
                                 "' from the server, config file does not exist!");
    }
    const auto first = Clock::now();
    // Asks again every 500 ms for up to 30 s. A missing file is named as such only on the first
    // answer; if it is reported after a busy one, the loop ends and the general refusal below is
    // raised.
    while (result == static_cast<std::uint8_t>(IpcTools::LoadResult::Busy)) {
        if (Clock::now() - first > kLoadPatience) {
            throw std::runtime_error(
                "Server reported it was loading other configs for over 30s, aborting config load.");
        }
        std::this_thread::sleep_for(kLoadWait);
        result = RequestConfigLoad(name);
    }
    if (result != static_cast<std::uint8_t>(IpcTools::LoadResult::Loaded)) {
        throw std::runtime_error("Server failed to accept config '" + name + "', aborting config load.");
    }
    // The second 30 s start at acceptance, so time spent waiting for a busy server does not
    // shorten the time the load itself may take.
    const auto accepted = Clock::now();
    if (GetConfigs(name)) {
        return;
    }
    while (Clock::now() - accepted <= kLoadPatience) {
        std::this_thread::sleep_for(kLoadWait);
        if (GetConfigs(name)) {
            return;
        }
    }
    throw std::runtime_error("Server did not load requested config '" + name + "' in a timely fashion!");
}

// The flags are set before the thread exists because WorkerThread reads stop_ at once. An earlier
// worker must have been joined and reset, since replacing a joinable thread would end the process.
void BasecallClient::StartWorker(std::uint64_t minimum_events) {
    min_events = minimum_events;
    failure_.Reset();
    running_ = true;
    finished_ = false;
    stop_ = false;
    worker_ = std::make_unique<std::thread>([this] { WorkerThread(); });
}

// Stops without draining: reads queued or in flight stay where they are. The worker looks at stop_
// between passes, so the join can last as long as a request under way. Calling it again is
// harmless, but it must not run on the worker itself, which would then join itself.
void BasecallClient::StopWorker() {
    running_ = false;
    stop_ = true;
    if (worker_ && worker_->joinable()) {
        worker_->join();
    }
    worker_.reset();
}

// Called by the owner once failure_ is set. The thread is ending by then, so the join is short,
// and after it nothing else uses the socket. Callers still return a value after it, for the case
// that RethrowOnce comes back without throwing.
void BasecallClient::RethrowWorkerError() {
    if (worker_ && worker_->joinable()) {
        worker_->join();
    }
    worker_.reset();
    failure_.RethrowOnce();
}

void BasecallClient::ThrowIfRefused(const std::string& operation) {
    if (client_.Refused()) {
        throw std::runtime_error("The basecall server at " + client_.Endpoint() +
                                 " refused the connection: it serves as many connections as it takes (in " +
                                 operation + ").");
    }
}

// The id is given up first, so that the destructor sends no disconnect to a silent server and
// Reconnect will act. A refused connection gets its own message instead of the time-out.
void BasecallClient::ThrowTimeout(const std::string& operation) {
    client_id_ = -1;
    ThrowIfRefused(operation);
    throw std::runtime_error("Server timed out in " + operation + ".");
}

bool BasecallClient::IsRunning(std::size_t, std::int32_t) {
    if (failure_.Failed()) {
        RethrowWorkerError();
        return false;
    }
    // Turns false as soon as Finish begins, although the worker may go on for a while to fetch the
    // remaining calls.
    return running_;
}

// Hands a read too short to call straight to the completed list of its priority, with no sequence
// added. The caller must hold caller_mutex_, which is not taken here.
void BasecallClient::ReturnReadUncalled(AsyncCaller::ReadHolder& read) {
    if (read.dimension != AsyncCaller::SINGLE_READ) {
        throw std::runtime_error("Unrecognized value of dimension parameter.");
    }
    auto holder = std::make_unique<AsyncCaller::ReadHolder1D>(
        std::move(dynamic_cast<AsyncCaller::ReadHolder1D&>(read)));
    read.ClearRawData();
    holder->u_substitution = u_substitution;
    holder->reverse_sequence = reverse_sequence;
    (holder->GetPriority() != 0 ? completed_high_ : completed_normal_).push_back(std::move(holder));
}

// True means the read was taken over, and its data has been moved out of the argument. False
// leaves it untouched, so the caller can offer it again later.
bool BasecallClient::AddRead(AsyncCaller::ReadHolder& read) {
    if (failure_.Failed()) {
        RethrowWorkerError();
        return false;
    }
    if (!running_) {
        return false;
    }
    auto& single = dynamic_cast<AsyncCaller::ReadHolder1D&>(read);
    const std::uint64_t stride = model_stride;
    const std::uint64_t samples = single.raw.size();
    // With min_events 100 and a stride of 5, a read of 499 samples comes back uncalled and one of
    // 500 is sent. This comes before the queue limit, so short reads are taken even when the queue
    // is full.
    if (samples < min_events * stride) {
        std::lock_guard<std::mutex> lock(caller_mutex_);
        ReturnReadUncalled(read);
        return true;
    }
    const std::uint64_t tag = read.GetReadTag();
    {
        std::lock_guard<std::mutex> lock(caller_mutex_);
        // The size is tested before the read is added: with a limit of 10, a queue of 10 still
        // takes one more and a queue of 11 refuses.
        if (pending_.size() > pending_limit_) {
            return false;
        }
        // Two reads under one tag could not be told apart when their calls
        // come back.
        if (tag >= kTagLimit) {
            throw std::runtime_error("Read tag " + std::to_string(tag) +
                                     " is too large to be sent to the basecall server.");
        }
        if (in_flight_.count(tag) != 0) {
            throw std::runtime_error("Read tag " + std::to_string(tag) +
                                     " is already in flight on the server.");
        }
    }
    // The blocks are built without the lock, so copying a long signal does not hold up the worker.
    // They must be complete before the holder is moved from below, since they read its signal and
    // id.
    const IpcTools::RawReadBlocks cut(samples, static_cast<std::uint32_t>(stride),
                                      static_cast<std::uint32_t>(max_block_size_));
    PendingRead entry;
    entry.tag = tag;
    entry.blocks.reserve(cut.BlockCount());
    for (std::uint16_t i = 0; i < cut.BlockCount(); ++i) {
        const std::uint32_t block_samples = cut.BlockSamples(i);
        Message block(client_id_, i, cut.BlockCount(), Words::kPassRead1d, single.info.read_id, tag,
                      single.GetPriority(), block_samples, static_cast<std::uint32_t>(samples),
                      single.digitisation_offset, single.pa_scale);
        // An empty block has nothing to copy, and memcpy may not be given a null pointer even for
        // a length of 0.
        if (block_samples > 0) {
            std::memcpy(IpcTools::RawRead1dMessageData(block).SampleBytes().data(),
                        single.raw.data() + cut.BlockStart(i), sizeof(std::int16_t) * block_samples);
        }
        entry.blocks.push_back(std::move(block));
    }
    auto held = std::make_unique<AsyncCaller::ReadHolder1D>(std::move(single));
    read.ClearRawData();
    // The blocks carry the signal now; the held read needs only its length.
    held->ClearRawData();
    // For now this is the full sample count; pullFromServer later splits it into the template's
    // start and length.
    held->info.template_length = samples;
    // Both entries are made under one lock: the worker must not see a queued read without its
    // holder, because a returned tag missing from in_flight_ is an error.
    std::lock_guard<std::mutex> lock(caller_mutex_);
    pending_.push_back(std::move(entry));
    in_flight_.emplace(tag, std::move(held));
    return true;
}

std::size_t BasecallClient::NumCompletedReads(std::int32_t priority) {
    if (failure_.Failed()) {
        RethrowWorkerError();
        return 0;
    }
    std::lock_guard<std::mutex> lock(caller_mutex_);
    return (priority != 0 ? completed_high_ : completed_normal_).size();
}

// Splicing moves the list nodes to the end of out without copying reads and leaves the completed
// list empty. Any priority other than 0 means the high list.
void BasecallClient::GetCompletedReads(AsyncCaller::ReadList& out, std::int32_t priority) {
    if (failure_.Failed()) {
        RethrowWorkerError();
        return;
    }
    std::lock_guard<std::mutex> lock(caller_mutex_);
    out.splice(out.end(), priority != 0 ? completed_high_ : completed_normal_);
}

bool BasecallClient::IsBusy() {
    if (failure_.Failed()) {
        RethrowWorkerError();
        return false;
    }
    std::lock_guard<std::mutex> lock(caller_mutex_);
    // A read stays in in_flight_ from AddRead until its call is filed, so this covers reads still
    // queued here as well as those on the server.
    return !in_flight_.empty();
}

void BasecallClient::Finish() {
    if (failure_.Failed()) {
        RethrowWorkerError();
        return;
    }
    // Closes AddRead to new reads while the worker, which watches stop_ and not running_, goes on
    // with the old ones. Setting stop_ here would lose them.
    running_ = false;
    finished_ = true;
    // IsBusy also raises a worker error, so a failed worker ends this wait instead of leaving it
    // to spin on reads that will not return.
    while (IsBusy()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop_ = true;
    if (worker_ && worker_->joinable()) {
        worker_->join();
    }
    worker_.reset();
    // A worker that failed while Finish waited leaves its error to raise.
    if (failure_.Failed()) {
        RethrowWorkerError();
    }
}

// Runs the start callback, waits for the first read, then sends at most one read and fetches at
// most one call per pass. An exception, including one from the callback, ends the thread and is
// kept in failure_ for the owner.
void BasecallClient::WorkerThread() {
    try {
        if (start_) {
            start_();
        }
        std::int64_t last_exchange = NowMs();
        // Asks the server once in a while when there is nothing to send, so
        // that it keeps this client registered. Never before the
        // registration has its id: until then the socket is the owner's.
        const auto check_in = [&] {
            if (client_id_ != -1 && NowMs() - last_exchange >= kCheckInIntervalMs) {
                pullFromServer();
                last_exchange = NowMs();
            }
        };
        bool started = false;
        while (!stop_ && !started) {
            {
                std::lock_guard<std::mutex> lock(caller_mutex_);
                started = !pending_.empty();
            }
            if (!started) {
                check_in();
                std::this_thread::sleep_for(kStartPause);
            }
        }
        // Taken only now, so the time spent waiting for a first read does not count against the
        // progress time-out.
        std::int64_t last_progress = NowMs();
        auto pause = kFirstPollPause;
        while (!stop_) {
            const bool pushed = pushIntoServer();
            // A read refused with "not_ready" went nowhere either.
            const bool sent = pushed && !pass_refused_;
            const bool busy = HasWork();
            const bool fetched = busy && pullFromServer();
            const std::int64_t now = NowMs();
            // Any pass that talked to the server counts as contact, even if it was refused, and
            // puts off the next check-in. Progress is judged more strictly below.
            if (pushed || busy) {
                last_exchange = now;
            }
            // Progress is a read taken, a call returned, or nothing left to wait for. It resets
            // the counters too, so the error text of ThrowNoProgress covers just the stalled
            // stretch.
            if (sent || fetched || !busy) {
                last_progress = now;
                pause = kFirstPollPause;
                refused_passes_ = 0;
                empty_fetches_ = 0;
                if (!busy) {
                    check_in();
                }
                // After real progress the next pass starts at once, to keep a backlog moving; the
                // short sleep is for an idle client.
                if (!sent && !fetched) {
                    std::this_thread::sleep_for(kIdlePause);
                }
                continue;
            }
            // Reads wait on the server, which took none and returned none:
            // polling at once again would only burn CPU on both sides.
            if (now - last_progress > progress_timeout_ms_) {
                ThrowNoProgress(now - last_progress);
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(2 * pause, kLastPollPause);
        }
        running_ = false;
    } catch (...) {
        failure_.StoreCurrent("Exception thrown in Caller worker thread: ",
                              "Unknown exception thrown in Caller worker thread.");
    }
}

bool BasecallClient::HasWork() {
    std::lock_guard<std::mutex> lock(caller_mutex_);
    return !in_flight_.empty();
}

// Builds the message from what the server answered during the stall. With 5 refusals and 3 empty
// fetches both parts are joined by "and"; with fetches alone the text starts at "it returned no
// call". The time is cut to whole seconds, so 30500 ms reads as 30 s.
void BasecallClient::ThrowNoProgress(std::int64_t waited_ms) {
    std::string answers;
    if (refused_passes_ > 0) {
        answers = "it refused every read offered (\"" + std::string(Words::kNotReady) + "\", " +
                  std::to_string(refused_passes_) + " times)";
    }
    if (empty_fetches_ > 0) {
        answers += answers.empty() ? "it " : " and ";
        answers += "returned no call (\"" + std::string(Words::kNoneAvailable) + "\", " +
                   std::to_string(empty_fetches_) + " times)";
    }
    if (answers.empty()) {
        answers = "it took none of the reads and returned none of the calls";
    }
    throw std::runtime_error("No progress on the basecall server at " + client_.Endpoint() + " for " +
                             std::to_string(waited_ms / 1000) + " s: " + answers + ".");
}

// Clearing the id keeps the destructor from sending a disconnect for a client the server has
// forgotten, and lets Reconnect register anew.
void BasecallClient::ThrowNotRecognised() {
    const std::int32_t id = client_id_;
    client_id_ = -1;
    throw std::runtime_error("The basecall server at " + client_.Endpoint() + " no longer knows client " +
                             std::to_string(id) +
                             ": it drops clients that send and fetch nothing for its client time-out.");
}

// Gives up a read whose sending failed, in the queue and in in_flight_ alike. It takes
// caller_mutex_ itself, so the caller must not hold it, and it destroys the queue entry the caller
// was sending from.
void BasecallClient::dropPending(std::uint64_t tag) {
    std::lock_guard<std::mutex> lock(caller_mutex_);
    if (!pending_.empty() && pending_.front().tag == tag) {
        pending_.pop_front();
    }
    in_flight_.erase(tag);
}

// Sends the blocks of the first queued read, each answered before the next goes out. False means
// the queue was empty; true means the server was asked, with pass_refused_ telling a refused read
// from one taken. The lock is not held during requests, so AddRead is not blocked by the network.
bool BasecallClient::pushIntoServer() {
    pass_refused_ = false;
    PendingRead* entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(caller_mutex_);
        if (pending_.empty()) {
            return false;
        }
        // Only this thread removes entries, so the first one stays valid.
        entry = &pending_.front();
    }
    // Copied out because dropPending destroys the entry before the error is raised.
    const std::uint64_t tag = entry->tag;
    for (std::size_t i = 0; i < entry->blocks.size(); ++i) {
        // Sending consumes the message, and a "not_ready" to any block means
        // the read is sent again from its first block: each goes as a copy.
        Message request(static_cast<const IpcTools::MessageData&>(entry->blocks[i]));
        Message reply;
        if (!client_.Request(request, reply)) {
            dropPending(tag);
            ThrowTimeout("pushIntoServer() method");
        }
        if (IsSimple(reply, Words::kReadAccepted)) {
            continue;
        }
        if (IsSimple(reply, Words::kNotReady)) {
            // The server has no room for the read now (for a later block, it
            // dropped the blocks it had): the read stays first and goes again.
            pass_refused_ = true;
            ++refused_passes_;
            return true;
        }
        if (IsSimple(reply, Words::kClientNotRecognised)) {
            dropPending(tag);
            ThrowNotRecognised();
        }
        dropPending(tag);
        throw std::runtime_error("Bad reply from basecall server when passing raw read data.");
    }
    std::lock_guard<std::mutex> lock(caller_mutex_);
    // Leaves the queue only after its last block was accepted. The holder stays in in_flight_ to
    // wait for the call.
    pending_.pop_front();
    return true;
}

// Asks for one called read, gathers its blocks and files it as completed. Returns true only when a
// whole read was filed. It also serves as the check-in, where an answer of "none pending" is
// normal. If it throws midway, the half-filled read stays in in_flight_ and never reaches a
// completed list.
bool BasecallClient::pullFromServer() {
    Message request = IpcTools::MakeCallRequest(client_id_, {!events_off_, posteriors_wanted_});
    Message reply;
    if (!client_.Request(request, reply)) {
        ThrowTimeout("pullFromServer() method");
    }
    if (IsSimple(reply, Words::kNoneAvailable)) {
        ++empty_fetches_;
        return false;
    }
    if (IsSimple(reply, Words::kClientNotRecognised)) {
        ThrowNotRecognised();
    }
    if (IsSimple(reply, Words::kNonePending)) {
        // The server holds none of the reads this client still waits for:
        // they are lost, and a run that lost reads must not end as a success.
        std::size_t waiting = 0;
        {
            std::lock_guard<std::mutex> lock(caller_mutex_);
            // Reads still queued here were not yet sent in full, so the server cannot have lost
            // them. With 3 in flight and 1 of them queued, 2 are counted as lost.
            for (const auto& [tag, read] : in_flight_) {
                bool still_pending = false;
                for (const auto& entry : pending_) {
                    still_pending = still_pending || entry.tag == tag;
                }
                waiting += still_pending ? 0 : 1;
            }
        }
        if (waiting == 0) {
            return false;
        }
        QLOG_WARNING << "One or more reads has been lost on the server.";
        throw std::runtime_error("The basecall server lost " + std::to_string(waiting) +
                                 " read(s) sent by this client.");
    }
    if (reply.Type() != MessageType::CalledRead1d || reply.Command() != Words::kCalled1dRead) {
        throw std::runtime_error("Bad reply from basecall server when requesting called read.");
    }
    const IpcTools::CalledRead1dMessageData first(reply);
    const std::uint64_t tag = first.ReadTag();
    AsyncCaller::ReadHolder1D* read = nullptr;
    {
        std::lock_guard<std::mutex> lock(caller_mutex_);
        const auto found = in_flight_.find(tag);
        if (found == in_flight_.end()) {
            throw std::runtime_error("Returned read does not belong to this client.");
        }
        // The pointer outlives the lock: the map owns the holder through a unique_ptr, so adding
        // other reads does not move it, and while the worker runs no other thread removes it.
        read = found->second.get();
    }
    const IpcTools::CalledReadSections head = first.Sections();
    const std::uint64_t total_events = first.TotalEvents();
    const std::uint64_t total_bases = first.TotalBases();
    const std::uint64_t states = head.states;
    const std::uint64_t alphabet = head.alphabet_length;
    const std::uint16_t count = first.BlockCount();
    if (first.BlockIndex() != 0 || count == 0) {
        BadBlock("the first block is not block 0");
    }
    // A section is kept only if it was wanted and the server sent it; modified bases depend on the
    // server alone.
    const bool moves = !events_off_ && head.moves;
    const bool trace = !events_off_ && head.trace;
    const bool mods = head.mod_bases;
    const bool posteriors = posteriors_wanted_ && head.posteriors;

    // Storage is sized from the totals of block 0 before any copying. For 100 events the trace
    // takes 800 entries, 8 per event; modified bases take one per base and alphabet letter.
    // Sections not kept are emptied, so no old data remains.
    read->sequence.clear();
    read->qstring.clear();
    read->sequence.reserve(total_bases);
    read->qstring.reserve(total_bases);
    read->moves.assign(moves ? total_events : 0, 0);
    read->state_probs.assign(trace ? 8 * total_events : 0, 0);
    read->mod_probs.assign(mods ? total_bases * alphabet : 0, 0);
    read->posteriors.assign(posteriors ? total_events * states : 0, 0.0f);
    read->posterior_columns = posteriors ? states : 0;

    const IpcTools::CalledReadValues values = first.Values();
    read->strand_score = values.strand_score;
    read->mean_qscore = values.mean_qscore;
    read->stay_prob = values.stay_prob;
    read->step_prob = values.step_prob;
    read->skip_prob = values.skip_prob;
    read->info.median = values.median_template;
    read->info.mad = values.mad_template;
    read->info.scaling_median = values.scaling_median;
    read->info.scaling_mad = values.scaling_med_abs_dev;
    read->info.pt_median = values.pt_median;
    read->info.pt_stdv = values.pt_sd;
    read->info.pt_scaled = values.pt_detect_success;
    read->state_length = values.label_length;
    read->model_stride = values.stride;
    const std::uint64_t samples = read->info.template_length;
    // Clamped to the read's length, as the unsigned subtraction below would wrap. With 1000
    // samples, a start of 300 gives a length of 700, and a start of 1200 becomes 1000 with length
    // 0.
    read->info.template_start = values.template_start <= samples ? values.template_start : samples;
    read->info.template_length = samples - read->info.template_start;
    read->front_total_trimmed = values.barcode_front_total_trimmed;
    read->rear_total_trimmed = values.barcode_rear_total_trimmed;
    if (head.barcoding_length != 0) {
        const IpcTools::ByteView bytes = first.Barcoding();
        Barcoding::UnpackArrangementDetectResult(read->barcode,
                                                 Barcoding::PackedView(bytes.data(), bytes.size()));
    }
    if (mods) {
        read->output_alphabet = std::string(first.Alphabet());
        read->modified_base_long_names = std::string(first.ModBaseNames());
    }

    std::uint64_t event_offset = 0;
    std::uint64_t base_offset = 0;
    // Each block is checked against block 0 and against the totals before
    // anything of it is written, so nothing lands past the sized storage.
    const auto take = [&](const IpcTools::CalledRead1dMessageData& block, std::uint16_t index) {
        const IpcTools::CalledReadSections s = block.Sections();
        if (block.ReadTag() != tag || block.BlockIndex() != index || block.BlockCount() != count) {
            BadBlock("block " + std::to_string(index) + " does not continue read tag " + std::to_string(tag));
        }
        // The copies below use the sizes and section flags of block 0, so a block with another
        // layout would be read wrongly or past its end.
        if (s.states != states || s.alphabet_length != alphabet || block.TotalEvents() != total_events ||
            block.TotalBases() != total_bases || s.moves != head.moves || s.trace != head.trace ||
            s.posteriors != head.posteriors || s.mod_bases != head.mod_bases) {
            BadBlock("block " + std::to_string(index) + " differs in its layout from block 0");
        }
        // Compared with the room left instead of adding to the offset, which could overflow. With
        // 500 events in total and 400 taken, a block of 100 passes and one of 101 is refused. The
        // offsets therefore never exceed the totals, and the subtraction cannot wrap.
        if (s.events > total_events - event_offset || s.bases > total_bases - base_offset) {
            BadBlock("block " + std::to_string(index) + " carries more events or bases than the read");
        }
        read->sequence.append(block.Sequence());
        read->qstring.append(block.Qualities());
        if (moves) {
            std::memcpy(read->moves.data() + event_offset, block.Moves().data(), s.events);
        }
        if (trace) {
            // Offsets count events, so they are scaled by the entries per event: the block that
            // starts at event 400 lands at entry 3200.
            std::memcpy(read->state_probs.data() + 8 * event_offset, block.Trace().data(), 8 * s.events);
        }
        if (mods) {
            std::memcpy(read->mod_probs.data() + alphabet * base_offset, block.ModBaseProbs().data(),
                        alphabet * s.bases);
        }
        if (posteriors) {
            std::memcpy(read->posteriors.data() + states * event_offset, block.Posteriors().data(),
                        sizeof(float) * states * s.events);
        }
        event_offset += s.events;
        base_offset += s.bases;
    };
    // Block 0 came with the first reply and goes through the same checks and copies as the others.
    take(first, 0);
    // The remaining blocks are asked for one at a time by tag. The request names no index, so take
    // checks that the answer is block k, in order.
    for (std::uint16_t k = 1; k < count; ++k) {
        Message block_request = IpcTools::MakeBlockRequest(client_id_, tag);
        Message block;
        if (!client_.Request(block_request, block)) {
            ThrowTimeout("pullFromServer() method");
        }
        if (IsSimple(block, Words::kClientNotRecognized)) {
            ThrowNotRecognised();
        }
        if (block.Type() != MessageType::CalledRead1d || block.Command() != Words::kCalled1dRead) {
            throw std::runtime_error("Bad reply from basecall server when requesting called read block.");
        }
        take(IpcTools::CalledRead1dMessageData(block), k);
    }
    // Too much was already refused block by block; this catches too little, which would leave
    // zeros at the end of the sized storage.
    if (event_offset != total_events || base_offset != total_bases) {
        BadBlock("the blocks of read tag " + std::to_string(tag) + " do not add up to its totals");
    }

    // The read was filled without the lock and is complete by now, so the owner can see it only as
    // finished. It leaves in_flight_ and joins a completed list under one lock, so IsBusy cannot
    // turn false before the read can be collected.
    std::lock_guard<std::mutex> lock(caller_mutex_);
    auto found = in_flight_.find(tag);
    std::unique_ptr<AsyncCaller::ReadHolder1D> done = std::move(found->second);
    in_flight_.erase(found);
    done->u_substitution = u_substitution;
    done->reverse_sequence = reverse_sequence;
    (done->GetPriority() != 0 ? completed_high_ : completed_normal_).push_back(std::move(done));
    return true;
}

}  // namespace BasecallService

// The read exchange of the request handler: raw blocks collected into
// reads and queued for the callers, called reads handed back in blocks,
// and the bounds that keep what the server holds for each client in check.
#include "apps/basecall_server/SocketDataHandler.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

#include "apps/basecall_server/SocketDataHandlerSupport.h"
#include "barcoding/types/BarcodeResultPacking.h"
#include "common/logger/Log.h"
#include "ipc/CalledRead1dMessageData.h"
#include "ipc/MessageData.h"
#include "ipc/RawRead1dMessageData.h"
#include "ipc/RawReadBlocks.h"
#include "ipc/ServicePayloads.h"
#include "ipc/ServiceWords.h"
#include "nn/loader/BasecallConfig.h"
#include "pipeline/ReadHolder1D.h"

namespace BasecallService {

using detail::BadRequest;
using detail::ClientOf;
using detail::ForLog;
using detail::NowMs;
using detail::SenderId;
using IpcTools::Message;
namespace Words = IpcTools::Words;

namespace {

// Packs client and tag into one number, so the keys of a client form one unbroken range in the
// ordered maps: client 3 with tag 5 gives 0x0003000000000005. purgeClientsLocked walks that range.
// The tag must already be below kReadTagLimit, or its high bits would change the client part.
std::uint64_t ReadKey(std::uint16_t clientId, std::uint64_t readTag) {
    return (std::uint64_t{clientId} << 48) | readTag;
}

// What a holder, its strings and its place in a list cost beyond the
// vectors counted one by one.
constexpr std::uint64_t kHolderOverhead = sizeof(AsyncCaller::ReadHolder1D) + 256;

// Signal bytes a read of `samples` samples holds on the server.
std::uint64_t SignalBytes(std::uint64_t samples) { return samples * sizeof(std::int16_t); }

// Bytes a received or built message holds.
std::uint64_t MessageBytes(const Message& message) {
    // An emptied message counts as nothing; otherwise the header is charged along with the data. A
    // message must be measured before it is moved away, as passRead does with its request.
    return message.Empty() ? 0 : IpcTools::kHeaderSize + message.DataSize();
}

// Bytes a called read waiting to be fetched holds.
std::uint64_t CalledReadBytes(const AsyncCaller::ReadHolder1D& read) {
    // Measures capacities, so it counts storage held rather than elements in use. The same figure
    // is added when a read enters an output queue and released when it leaves, so a holder must
    // not change while it waits there. The raw signal is not counted: it has been cleared by then.
    return kHolderOverhead + read.sequence.capacity() + read.qstring.capacity() + read.moves.capacity() +
           read.state_probs.capacity() + sizeof(float) * read.posteriors.capacity() +
           read.mod_probs.capacity() + read.info.read_id.capacity();
}

std::uint64_t CalledReadBytes(const AsyncCaller::ReadHolder& read) {
    // The cast to a reference throws std::bad_cast for a holder of another kind, so the queues
    // must hold 1D reads.
    return CalledReadBytes(dynamic_cast<const AsyncCaller::ReadHolder1D&>(read));
}

// The per-read values of a called read's header.
IpcTools::CalledReadValues CalledValues(const AsyncCaller::ReadHolder1D& read) {
    // Filled once per called read; cutCalledRead writes the same values into each of its blocks.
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

// Logs, as it goes, how many queued reads of others a request dropped.
struct ShedLog {
    // Keeps a reference to the counter, so the destructor logs the value reached by the end of the
    // request and not the zero it started with. The counter must be declared before this object,
    // and this object before the lock scope, so that logging happens after the locks are released.
    ShedLog(const std::uint64_t& count_, std::uint16_t id_) : count(count_), id(id_) {}
    const std::uint64_t& count;
    std::uint16_t id;
    ShedLog(const ShedLog&) = delete;
    ShedLog& operator=(const ShedLog&) = delete;
    ~ShedLog() {
        if (count != 0) {
            QLOG_WARNING
                << "Dropped " << count
                << " queued reads of clients over their share of called reads waiting to be fetched, "
                   "to make room for a read of client "
                << id << ".";
        }
    }
};

}  // namespace

// Hands a caller the next queued read of the given priority, or returns false when there is none
// to give now. The read leaves the queue but not the books: its signal stays in inputBytes, and
// callingBytes notes the amount under its key until PassCalledRead releases it.
bool SocketDataHandler::GetRead(std::int32_t priority, AsyncCaller::ReadHolder& read) {
    if (Failed()) {
        WaitAndRethrow();
        return false;
    }
    // Cast before anything is taken from a queue, so that a holder of the wrong kind throws
    // without losing a read.
    auto& holder = dynamic_cast<AsyncCaller::ReadHolder1D&>(read);
    std::unique_ptr<AsyncCaller::ReadHolder> next;
    {
        // All three are needed for one decision: the client lock for the share, the input lock for
        // the queues and callingTotal, the output lock for outputBytes.
        std::scoped_lock lock(clientMutex, inputMutex, outputMutex);
        auto& queue = priority == AsyncCaller::PRIORITY_HIGH ? priorityInputQueue : inputQueue;
        // Clients in turn. Reads of a client whose calls already fill its
        // share wait until it fetches, so that its output stays bounded and
        // the reads of others go on being called.
        // The callers get reads in turn as they need them, rather than all
        // that wait: they call what they hold in order.
        if (callingTotal >= maxCallingBytes) {
            return false;
        }
        const std::uint64_t share = outputShareLocked();
        next = queue.TakeNext([&](std::uint16_t id) { return outputBytes.Of(id) < share; });
        if (!next) {
            return false;
        }
        // Reads of clients that left were purged from the queues.
        if (clients.Find(ClientOf(*next)) == nullptr) {
            // The read is already out of the queue and no call will come back for it, so its
            // charge has to be given up here.
            inputBytes.Release(ClientOf(*next), SignalBytes(next->GetNumSamples()));
            return false;
        }
        // Its signal stays charged to the input bound while it is called.
        callingBytes[next->GetReadTag()] = SignalBytes(next->GetNumSamples());
        callingTotal += SignalBytes(next->GetNumSamples());
    }
    // Done after the locks are released; the read now belongs to this thread alone.
    holder = std::move(dynamic_cast<AsyncCaller::ReadHolder1D&>(*next));
    return true;
}

// Takes a finished call back from a caller: releases its signal from the input bound, drops it if
// its client was purged meanwhile, and otherwise charges it to the output bound and queues it for
// getCalledRead. The locks are taken one after the other, so the state is looked at afresh at each
// stage.
void SocketDataHandler::PassCalledRead(AsyncCaller::ReadHolder& read, int /*worker*/) {
    if (Failed()) {
        WaitAndRethrow();
        return;
    }
    auto& called = dynamic_cast<AsyncCaller::ReadHolder1D&>(read);
    // Must come before the chunks are cleared below.
    if (called.sequence.empty()) {
        called.Aggregate();
    }
    // Key and client are read before the move below leaves `called` without its contents.
    const std::uint64_t key = called.GetReadTag();
    const std::uint16_t id = ClientOf(called);
    // The caller is done with its holder: the call moves into the queue,
    // without the signal and the chunks, which are never sent back.
    auto copy = std::make_unique<AsyncCaller::ReadHolder1D>(std::move(called));
    copy->ClearRawData();
    // Clearing a vector keeps its storage, and CalledReadBytes does not count this one, so it is
    // given back explicitly.
    copy->raw.shrink_to_fit();
    copy->chunks.clear();
    {
        std::lock_guard<std::mutex> lock(inputMutex);
        // The entry is missing when a purge has already removed it together with the client's
        // whole input charge; then there is nothing left to release. This step comes before the
        // orphan mark is lifted, while passRead still holds off a new read under the same key, so
        // the entry found cannot belong to such a newcomer.
        const auto charged = callingBytes.find(key);
        if (charged != callingBytes.end()) {
            inputBytes.Release(id, charged->second);
            // The minimum keeps the unsigned sum from wrapping below zero.
            callingTotal -= std::min(callingTotal, charged->second);
            callingBytes.erase(charged);
        }
    }
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(readTagMutex);
        // The call of a read whose client was purged while it was called.
        if (orphanedCalls.erase(key) != 0) {
            return;
        }
        known = readTagMap.count(key) != 0;
    }
    // A call without a tag has nobody waiting for it. It is worth a warning only while its client
    // is still connected.
    if (!known) {
        bool connected = false;
        {
            std::lock_guard<std::mutex> lock(clientMutex);
            connected = clients.Find(id) != nullptr;
        }
        if (connected) {
            QLOG_WARNING << "Read '" << ForLog(copy->info.read_id) << "' from client " << id
                         << " not recognised. Discarding.";
        }
        return;
    }
    {
        std::scoped_lock lock(clientMutex, outputMutex);
        const bool connected = clients.Find(id) != nullptr;
        auto queue = outputQueueMap.find(id);
        if (connected && queue != outputQueueMap.end()) {
            // Charged and queued under the same lock, so that getCalledRead never releases a read
            // that has not been added.
            outputBytes.Add(id, CalledReadBytes(*copy));
            queue->second.push_back(std::move(copy));
            return;
        }
        calledBlockMap.erase(key);
        {
            std::lock_guard<std::mutex> tagLock(readTagMutex);
            readTagMap.erase(key);
        }
        if (connected) {
            // The lost read must leave the count, or getCalledRead would go on answering
            // kNoneAvailable for a call that will not come.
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

// Drops the partial reads whose latest block is older than the time-out. What the log needs is
// copied out first, because the entries are gone by the time the warnings are written outside the
// locks.
void SocketDataHandler::expireStalledPartialReads(std::int64_t nowMs) {
    struct Stalled {
        std::uint64_t key;
        std::string readId;
        std::uint64_t received;
        std::uint64_t blocks;
    };
    std::vector<Stalled> stalled;
    {
        std::scoped_lock lock(inputMutex, readTagMutex);
        for (auto it = partialReadMap.begin(); it != partialReadMap.end();) {
            // Taken before the entry may be erased; erasing from a map leaves its other iterators
            // valid.
            const auto next = std::next(it);
            // Strictly greater: with a time-out of 30000 ms, a read silent for exactly 30000 ms
            // stays and one silent for 30001 ms goes. Each block received starts the wait anew.
            if (nowMs - it->second.lastBlockMs > partialTimeoutMs) {
                stalled.push_back(
                    {it->first, it->second.readId, it->second.numReceived, it->second.numBlocks});
                dropPartialLocked(it);
            }
            it = next;
        }
        // Counted while they leave the table, as the expired clients are.
        partialReadsExpired.Add(stalled.size());
    }
    for (const Stalled& read : stalled) {
        // The shift takes the client id back out of the read key.
        QLOG_WARNING << "Read '" << ForLog(read.readId) << "' from client " << (read.key >> 48)
                     << ": no block for " << partialTimeoutMs / 1000 << " s after " << read.received << " of "
                     << read.blocks << " blocks; dropped.";
    }
}

// Releases no more than the client is charged, so neither figure can wrap below zero: with 100
// held, a release of 150 takes 100 from the client and 100 from the total. An entry that reaches
// zero is erased, so the map lists only clients that hold something, and an unknown client is
// ignored.
void SocketDataHandler::Ledger::Release(std::uint16_t id, std::uint64_t bytes) {
    const auto found = perClient.find(id);
    if (found == perClient.end()) {
        return;
    }
    const std::uint64_t released = std::min(found->second, bytes);
    found->second -= released;
    total -= std::min(total, released);
    if (found->second == 0) {
        perClient.erase(found);
    }
}

// Whole-number division: 1000 bytes among 3 sending clients give 333 each. The count must be at
// least 1. Since the share shrinks as more clients send, a client can find itself over it without
// having gained a byte.
std::uint64_t SocketDataHandler::outputShareLocked() const { return maxOutputBytes / clients.SendingCount(); }

// Makes room for a read of `bytes` by dropping queued reads that could not be called now anyway,
// because their clients have filled their output share. It stops as soon as the new read fits. It
// promises no room: passRead still asks mayStartReadLocked afterwards, and what was dropped stays
// dropped even if that refuses.
std::uint64_t SocketDataHandler::shedForLocked(std::uint16_t id, std::uint64_t bytes) {
    const std::uint64_t share = outputShareLocked();
    if (outputBytes.Of(id) >= share) {
        return 0;  // over its own share: it waits like the others
    }
    // The clients whose queued reads cannot be called now.
    std::vector<std::uint16_t> stuck;
    for (const ClientQueues* queue : {&inputQueue, &priorityInputQueue}) {
        for (const auto& [other, reads] : queue->Queues()) {
            if (other != id && outputBytes.Of(other) >= share) {
                stuck.push_back(other);
            }
        }
    }
    std::uint64_t dropped = 0;
    for (const std::uint16_t other : stuck) {
        for (ClientQueues* queue : {&inputQueue, &priorityInputQueue}) {
            // Tested before each read taken, so no more goes than is needed. With a bound of 1000,
            // 950 held and 100 wanted, dropping one read of 60 leaves 890, and 990 fits. A
            // client's ordinary reads go before its priority reads.
            while (inputBytes.total + bytes > maxInputBytes) {
                std::unique_ptr<AsyncCaller::ReadHolder> read = queue->TakeNewest(other);
                if (!read) {
                    break;
                }
                inputBytes.Release(other, SignalBytes(read->GetNumSamples()));
                // Tag, count and charge go together with the read. With the tag gone, the client
                // may send a read under it again.
                readTagMap.erase(read->GetReadTag());
                auto flight = inFlightCount.find(other);
                if (flight != inFlightCount.end() && flight->second > 0) {
                    --flight->second;
                }
                ++dropped;
            }
        }
    }
    return dropped;
}

// Decides on a read's first block only; later blocks of a started read are checked in passRead
// against the input bound alone. It reserves nothing, so two reads admitted one after the other
// may both count on the same free room.
bool SocketDataHandler::mayStartReadLocked(std::uint16_t id, std::uint64_t bytes) const {
    if (partialReadMap.size() >= maxQueuedReads) {
        return false;
    }
    // Room for the whole read now, so that a read started is rarely refused
    // part way.
    if (inputBytes.total + bytes > maxInputBytes) {
        return false;
    }
    // Equal shares, among the clients that send, of the collecting slots,
    // of the reads on the server, of the room for signal (a client holding
    // none may always start one read) and of the room for calls waiting to
    // be fetched, so that one busy, stalled or never-fetching client cannot
    // keep the others out.
    const std::uint64_t count = clients.SendingCount();
    // At least one each, so that a client is not shut out when more clients send than there are
    // slots: 100 slots give 12 each among 8 clients, and still 1 each among 150.
    const std::uint64_t partialShare = std::max<std::uint64_t>(1, maxQueuedReads / count);
    const std::uint64_t readShare = std::max<std::uint64_t>(1, kMaxReadsOnServer / count);
    const auto partial = partialCount.find(id);
    const std::uint64_t collecting = partial == partialCount.end() ? 0 : partial->second;
    const auto flight = inFlightCount.find(id);
    // The two counts do not overlap: passRead moves a read from the first to the second under one
    // hold of the locks when its last block arrives.
    const std::uint64_t onServer = collecting + (flight == inFlightCount.end() ? 0 : flight->second);
    const std::uint64_t held = inputBytes.Of(id);
    // With a bound of 1000 and 4 sending clients, the signal share is 250. A read of 400 may start
    // if the client holds nothing, but not if it holds even one byte. The other three limits apply
    // in either case.
    return collecting < partialShare && onServer < readShare &&
           (held == 0 || held + bytes <= maxInputBytes / count) && outputBytes.Of(id) < outputShareLocked();
}

// The one way to give up a single partial read with its accounts in order. The iterator, and any
// reference into the entry, is dead afterwards, so callers return or move on at once. The
// in-flight count is left alone because it covers completed reads only.
void SocketDataHandler::dropPartialLocked(std::map<std::uint64_t, PartialRead>::iterator partial) {
    const auto id = static_cast<std::uint16_t>(partial->first >> 48);
    inputBytes.Release(id, partial->second.bytesHeld);
    auto count = partialCount.find(id);
    // The decrement runs only for a client that has an entry, and the entry goes when it reaches
    // zero.
    if (count != partialCount.end() && --count->second == 0) {
        partialCount.erase(count);
    }
    partialReadMap.erase(partial);
}

// Works by elimination: reads found in the input queues, in blocks or in the output queue are
// noted in `accounted`, and a tag left over belongs to a read in some thread's hands, which is
// marked as orphaned. The tags must therefore be looked at last.
std::map<std::uint16_t, SocketDataHandler::Purged> SocketDataHandler::purgeClientsLocked(
    const std::vector<std::uint16_t>& ids, HolderList& dropped) {
    std::map<std::uint16_t, Purged> purged;
    for (const std::uint16_t id : ids) {
        // Creates a zeroed entry, so that a client that held nothing still appears in the result.
        purged[id];
    }
    // Keys whose reads are found queued or waiting; the rest of the client's
    // read tags are reads being called.
    std::set<std::uint64_t> accounted;
    for (auto& [id, client] : purged) {
        for (auto* queue : {&inputQueue, &priorityInputQueue}) {
            HolderList reads = queue->TakeAll(id);
            for (const auto& read : reads) {
                ++client.queued;
                client.bytes += SignalBytes(read->GetNumSamples());
                accounted.insert(read->GetReadTag());
            }
            // Splicing moves the list nodes without copying the holders or freeing them, so the
            // costly release is left to the caller, after the locks.
            dropped.splice(dropped.end(), reads);
        }
    }
    for (auto& [id, client] : purged) {
        // The range of all keys the client can have: for client 2, from 0x0002000000000000 to
        // 0x0002ffffffffffff, both included.
        const std::uint64_t first = ReadKey(id, 0);
        const std::uint64_t last = ReadKey(id, kReadTagLimit - 1);
        const auto calling = callingBytes.lower_bound(first);
        const auto callingEnd = callingBytes.upper_bound(last);
        for (auto it = calling; it != callingEnd; ++it) {
            // The entries go as well, so that a call coming back later finds none and is not
            // subtracted a second time.
            callingTotal -= std::min(callingTotal, it->second);
        }
        callingBytes.erase(calling, callingEnd);
        // Erased directly and not through dropPartialLocked, because the client's count and its
        // whole charge are dropped in one go just below.
        for (auto it = partialReadMap.lower_bound(first); it != partialReadMap.end() && it->first <= last;) {
            ++client.partial;
            client.bytes += it->second.bytesHeld;
            it = partialReadMap.erase(it);
        }
        partialCount.erase(id);
        inputBytes.Forget(id);
        for (auto it = calledBlockMap.lower_bound(first); it != calledBlockMap.end() && it->first <= last;) {
            ++client.waiting;
            // Starts at the next block to send, since the earlier ones have been moved out into
            // replies.
            for (std::size_t b = it->second.nextBlock; b < it->second.blocks.size(); ++b) {
                client.bytes += MessageBytes(it->second.blocks[b]);
            }
            accounted.insert(it->first);
            it = calledBlockMap.erase(it);
        }
        const auto output = outputQueueMap.find(id);
        if (output != outputQueueMap.end()) {
            for (const auto& read : output->second) {
                ++client.waiting;
                client.bytes += CalledReadBytes(*read);
                accounted.insert(read->GetReadTag());
            }
            dropped.splice(dropped.end(), output->second);
            outputQueueMap.erase(output);
        }
        outputBytes.Forget(id);
        inFlightCount.erase(id);
        const auto tags = readTagMap.lower_bound(first);
        const auto tagsEnd = readTagMap.upper_bound(last);
        // If tags 1, 2 and 3 are on the server, 1 queued and 2 waiting to be fetched, then 3 is
        // the one marked. The mark also catches a read that passRead is still building or
        // getCalledRead is cutting; both lift it themselves.
        for (auto it = tags; it != tagsEnd; ++it) {
            if (accounted.count(it->first) == 0) {
                ++client.calling;
                orphanedCalls.insert(it->first);
            }
        }
        readTagMap.erase(tags, tagsEnd);
    }
    return purged;
}

// Takes one block of a read. Under the locks it checks the block against the read's other blocks,
// stores it and, on the last one, turns the partial read into a read on the server. The samples
// are then joined outside the locks, and a second hold of the locks queues the read if its client
// is still the same.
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
        // Everything needed later is copied out here, because the request itself is moved into the
        // partial read further down.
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
    // `locked`: the client lock is held.
    const auto refuse = [&](const char* why, bool locked = false) {
        // The flag matters because std::mutex is not recursive: noteRefusal must not take the
        // client lock again in a thread that already holds it.
        noteRefusal(id,
                    "block " + std::to_string(blockIndex) + " of " + std::to_string(blockCount) +
                        " of read '" + ForLog(readId) + "': " + why,
                    locked);
        reply = Message(0, Words::kBadRequest);
    };
    // A larger tag would land in another client's range: tag 2^48 from client 2 gives the key of
    // client 3 with tag 0.
    if (tag >= kReadTagLimit) {
        return refuse("its read tag does not fit below 2^48");
    }
    // The callers take reads of these two priorities only.
    if (priority != 0 && priority != AsyncCaller::PRIORITY_HIGH) {
        return refuse("its priority is not 0 or 1");
    }
    if (blockCount == 0 || blockIndex >= blockCount) {
        return refuse("its block index is not below its block count");
    }
    if (numSamples > totalSamples) {
        return refuse("it carries more samples than the read");
    }
    // Such a read could never be admitted, so answering kNotReady would have the client try for
    // ever.
    if (SignalBytes(totalSamples) > maxInputBytes) {
        return refuse("the read is larger than the server can hold");
    }

    const std::uint64_t key = ReadKey(id, tag);
    // Measured now, while the request still has its contents.
    const std::uint64_t blockBytes = MessageBytes(request);
    const std::int64_t now = NowMs();
    std::optional<PartialRead> complete;
    ClientInfo info;
    std::uint64_t shed = 0;
    // Logged when the request is done, outside the locks, whatever its reply.
    const ShedLog shedLog(shed, id);
    {
        std::scoped_lock lock(clientMutex, inputMutex, outputMutex, readTagMutex);
        if (!clients.Touch(id, now)) {
            reply = Message(0, Words::kClientNotRecognised);
            return;
        }
        // Comes before the shares are worked out below, so that this client is counted among those
        // that divide them from its first read on.
        clients.MarkSending(id);
        // Concerns completed reads only; blocks of a read still arriving are found in
        // partialReadMap below.
        if (readTagMap.count(key) != 0) {
            return refuse("a read with this tag is still on the server", true);
        }
        if (orphanedCalls.count(key) != 0) {
            // An earlier holder of this client id left a read of this tag in
            // the callers; this one waits until its call is back and dropped.
            reply = Message(0, Words::kNotReady);
            return;
        }
        auto partial = partialReadMap.find(key);
        // The first block to arrive opens the read, whatever its index. Its head becomes the one
        // the others must repeat.
        if (partial == partialReadMap.end()) {
            // Others' reads are dropped only when the whole new read would not fit under the input
            // bound.
            if (inputBytes.total + SignalBytes(totalSamples) > maxInputBytes) {
                shed = shedForLocked(id, SignalBytes(totalSamples));
                readsPurged.Add(shed);
            }
            if (!mayStartReadLocked(id, SignalBytes(totalSamples))) {
                // Nothing has been stored at this point, so the client can send the same block
                // again later.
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
        } else {
            const PartialRead& entry = partial->second;
            const bool sameHead = entry.readId == readId && entry.priority == priority &&
                                  entry.numBlocks == blockCount && entry.totalSamples == totalSamples &&
                                  entry.signalOffset == offset &&
                                  std::memcmp(&entry.signalScale, &scale, sizeof scale) == 0;
            if (!sameHead) {
                dropPartialLocked(partial);
                return refuse("its head differs from the read's first block", true);
            }
            // Refusing repeats is what lets numReceived stand for the number of different blocks.
            if (entry.blocks.count(blockIndex) != 0) {
                dropPartialLocked(partial);
                return refuse("the block was already received", true);
            }
            // With a total of 1000 and 800 received, a block of 300 would make 1100, and the whole
            // read is dropped. The sum is 64 bits wide and cannot overflow here.
            if (entry.samplesReceived + numSamples > entry.totalSamples) {
                dropPartialLocked(partial);
                return refuse("its samples take the read past its total", true);
            }
        }
        if (inputBytes.total + blockBytes > maxInputBytes) {
            // Reads started together outgrew the room: this one gives way
            // and is sent again, from its first block, once there is room.
            dropPartialLocked(partial);
            reply = Message(0, Words::kNotReady);
            return;
        }
        PartialRead& entry = partial->second;
        entry.samplesReceived += numSamples;
        // Grows by the same amount as the ledger below, so that dropPartialLocked releases exactly
        // what was charged.
        entry.bytesHeld += blockBytes;
        entry.lastBlockMs = now;
        inputBytes.Add(id, blockBytes);
        // The server base owns the request and drops it after this call; the
        // block's bytes move into the partial read without a copy.
        entry.blocks.emplace(blockIndex, std::move(const_cast<Message&>(request)));
        ++entry.numReceived;
        // Indexes are below the block count and repeats are refused, so an equal count means that
        // every block is there.
        if (entry.numReceived == entry.numBlocks) {
            // Too many samples were caught block by block; what is left to catch here is too few.
            if (entry.samplesReceived != entry.totalSamples) {
                dropPartialLocked(partial);
                return refuse("its blocks do not add up to the read's total samples", true);
            }
            complete = std::move(entry);
            // The entry has been moved from, but its bytesHeld is a plain number that the move
            // merely copied, so the release inside still gets the right amount.
            dropPartialLocked(partial);
            // Still held, now as a read on its way to the input queue.
            inputBytes.Add(id, SignalBytes(totalSamples));
            // Tag, count and charge are set in the same hold of the locks that ends the partial
            // read, so no other thread sees the read as gone in between. A repeat of its tag is
            // refused from here on.
            readTagMap[key] = tag;
            ++inFlightCount[id];
            // A copy, because the client may leave once the locks are released; its session is
            // compared before the read is queued.
            info = *clients.Find(id);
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
        // The map is ordered by block index, so the samples come out in signal order whatever
        // order the blocks arrived in: blocks of 400, 400 and 200 samples go to positions 0, 400
        // and 800.
        for (const auto& [index, message] : complete->blocks) {
            const IpcTools::ByteView bytes = IpcTools::RawRead1dMessageData(message).SampleBytes();
            // memcpy must not be given a null pointer even for zero bytes, and an empty block may
            // have no data to point to.
            if (bytes.size() != 0) {
                std::memcpy(samples.data() + at, bytes.data(), bytes.size());
            }
            at += bytes.size() / sizeof(std::int16_t);
        }
        complete->blocks.clear();
        auto holder = std::make_unique<AsyncCaller::ReadHolder1D>();
        holder->info.read_id = readId;
        // The full key, not the client's own tag: GetRead, PassCalledRead and the purge look the
        // read up by it. The client's tag is kept in readTagMap for the reply.
        holder->info.read_tag = key;
        holder->info.priority = priority;
        holder->info.client_id = id;
        holder->info.barcode_kits = info.barcodeKits;
        holder->info.trim_barcodes = info.trimBarcodes;
        holder->info.template_length = totalSamples;
        holder->config_index = static_cast<std::int32_t>(info.configId);
        // Zero for a model that does not work on raw signal; the length test below then asks only
        // that the read is not empty.
        holder->model_stride = config->is_raw_model ? config->event_stride : 0;
        holder->state_length = static_cast<std::uint16_t>(config->label_length);
        holder->SetRawData(samples, offset, true, scale);
        // The callers cannot take a read shorter than one model step (they
        // would fail, and with them the service): it goes back uncalled.
        const bool callable = totalSamples > 0 && totalSamples >= holder->model_stride;
        bool queued = false;
        {
            std::scoped_lock lock(clientMutex, inputMutex, outputMutex, readTagMutex);
            const ClientInfo* client = clients.Find(id);
            // A disconnect or expiry since the read was completed took its tag
            // with it.
            if (client != nullptr && client->session == info.session && readTagMap.count(key) != 0) {
                if (callable) {
                    auto& queue = priority == AsyncCaller::PRIORITY_HIGH ? priorityInputQueue : inputQueue;
                    queue.Push(id, std::move(holder));
                } else {
                    // The read skips the callers, so its charge passes from the input to the
                    // output side here. It stays in flight, and getCalledRead hands it out like
                    // any other.
                    inputBytes.Release(id, SignalBytes(totalSamples));
                    holder->ClearRawData();
                    outputBytes.Add(id, CalledReadBytes(*holder));
                    outputQueueMap[id].push_back(std::move(holder));
                }
                queued = true;
            } else {
                inputBytes.Release(id, SignalBytes(totalSamples));
                // The purge took this read for one being called.
                orphanedCalls.erase(key);
            }
        }
        if (queued && !callable) {
            QLOG_INFO << "Read '" << ForLog(readId) << "' from client " << id << " has " << totalSamples
                      << " samples, fewer than one model step: returned uncalled.";
        }
        if (!queued) {
            // Frees the unwanted read's signal after the locks are released.
            holder.reset();
        }
    }
    // Each stored block gets this answer, not just the last one of a read.
    reply = Message(0, Words::kReadAccepted);
    QLOG_VERBOSE << "Read '" << ForLog(readId) << "' block " << blockIndex << " of " << blockCount
                 << " received from client " << id << ".";
    if (complete) {
        QLOG_VERBOSE << "All blocks received for read '" << ForLog(readId) << "' from client " << id << ".";
        readsReceived.Add(1);
    }
}

// Finds a number of events per block at which the largest block fits one message, then fills the
// blocks. Events and bases are divided separately, so a block's bases are not necessarily those
// its events called. An empty result means the read cannot be sent, and getCalledRead discards it.
std::vector<Message> SocketDataHandler::cutCalledRead(const AsyncCaller::ReadHolder1D& read,
                                                      std::uint16_t clientId, std::uint64_t readTag,
                                                      bool eventsWanted, bool posteriorsWanted) const {
    const std::uint64_t events = read.moves.size();
    const std::uint64_t bases = read.sequence.size();
    const std::uint64_t states = read.posterior_columns;
    const std::uint64_t alphabet = read.output_alphabet.size();
    const std::uint64_t names = read.modified_base_long_names.size();
    constexpr std::uint64_t kCountLimit = 0xffffffffu;
    // These counts travel as 32-bit numbers in each block, so a larger one would be cut off by the
    // casts below.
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
    // Padded or cut to one character per base, so that slices of sequence and qualities have equal
    // length. '!' is the lowest quality in the usual Phred+33 text form.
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
        // Rounds up, so that a remainder of events gets a block of its own.
        count = events == 0 ? 1 : (events + perBlock - 1) / perBlock;
        basesPerBlock = bases / count;
        // The last block takes the bases left by the division: 1003 bases in 4 blocks go as 250,
        // 250, 250 and 253.
        const std::uint64_t lastBases = bases - (count - 1) * basesPerBlock;
        // An upper bound that joins a full block of events with the last block's bases, even
        // though the last block may have fewer events.
        const std::uint64_t largest = fixed + std::min(perBlock, events) * perEvent + lastBases * perBase;
        // Fewer events per block only mean more blocks, so shrinking further cannot help.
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
        // Halving is the furthest one step goes, because more blocks also leave fewer bases in
        // each and the estimate below is then too low. With 1000 bytes of room, 8 per event, 2 per
        // base, 400 events and 100 bases, the tries are 400, 200 and 112. The last gives 4 blocks,
        // the largest needing 896 + 50 bytes.
        std::uint64_t fits = perBlock / 2;
        if (perEvent > 0 && baseRoom < room) {
            fits = std::max(fits, std::min(perBlock - 1, (room - baseRoom) / perEvent));
        }
        // Strictly smaller than before, so the loop ends.
        perBlock = std::max<std::uint64_t>(1, std::min(perBlock - 1, fits));
    }

    const IpcTools::CalledReadValues values = CalledValues(read);
    // The conditional yields a temporary string, which lives as long as the reference bound to it.
    const std::string& alphabetText = mods ? read.output_alphabet : std::string();
    const std::string& namesText = mods ? read.modified_base_long_names : std::string();
    std::vector<Message> blocks;
    blocks.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t firstEvent = i * perBlock;
        // The last block takes what is left: 400 events at 112 per block go as 112, 112, 112 and
        // 64.
        const std::uint64_t blockEvents = events == 0 ? 0 : (i + 1 == count ? events - firstEvent : perBlock);
        const std::uint64_t firstBase = i * basesPerBlock;
        const std::uint64_t blockBases = i + 1 == count ? bases - firstBase : basesPerBlock;
        Message block(clientId, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(count),
                      Words::kCalled1dRead, read.info.read_id, readTag, read.info.priority,
                      static_cast<std::uint32_t>(blockEvents), static_cast<std::uint32_t>(events),
                      static_cast<std::uint32_t>(states), static_cast<std::uint32_t>(blockBases),
                      static_cast<std::uint32_t>(bases), moves, trace, posteriors, mods, alphabetText,
                      namesText, barcoding);
        // The view writes into the block's own storage, so the block is moved into the list only
        // after its sections are filled.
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
            // The offset counts floats, the length counts bytes; each event has one float per
            // state.
            std::memcpy(view.Posteriors().data(), read.posteriors.data() + states * firstEvent,
                        sizeof(float) * states * blockEvents);
        }
        // Blocks can be without bases when there are fewer bases than blocks: 3 bases in 4 blocks
        // go as 0, 0, 0 and 3.
        if (mods && blockBases > 0) {
            std::memcpy(view.ModBaseProbs().data(), read.mod_probs.data() + alphabet * firstBase,
                        alphabet * blockBases);
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// Hands out the client's oldest called read, or its first block if it needs several;
// getCalledBlock sends the rest. The loop passes over reads that were purged or cannot be cut and
// tries the next, so one lost read does not use up the request. Cutting is done outside the locks,
// and the tag is checked again afterwards.
void SocketDataHandler::getCalledRead(const Message& request, Message& reply) {
    const IpcTools::CallRequest wanted = IpcTools::ReadCallRequest(request);
    const std::uint16_t id = SenderId(request);
    for (;;) {
        std::unique_ptr<AsyncCaller::ReadHolder> next;
        {
            std::scoped_lock lock(clientMutex, outputMutex);
            if (!clients.Touch(id, NowMs())) {
                reply = Message(0, Words::kClientNotRecognised);
                return;
            }
            auto queue = outputQueueMap.find(id);
            if (queue == outputQueueMap.end() || queue->second.empty()) {
                const auto count = inFlightCount.find(id);
                // Tells a client that should ask again from one that has nothing coming. Only
                // completed reads count, so a client whose reads are all still arriving is told
                // that none is pending.
                const bool pending = count != inFlightCount.end() && count->second != 0;
                reply = Message(0, pending ? Words::kNoneAvailable : Words::kNonePending);
                return;
            }
            next = std::move(queue->second.front());
            queue->second.pop_front();
            // Released in the same hold of the lock that takes the read out; the holder is
            // unchanged since PassCalledRead or passRead charged it.
            outputBytes.Release(id, CalledReadBytes(*next));
        }
        const auto& read = dynamic_cast<const AsyncCaller::ReadHolder1D&>(*next);
        const std::uint64_t key = read.GetReadTag();
        std::optional<std::uint64_t> tag;
        bool purged = false;
        {
            std::lock_guard<std::mutex> lock(readTagMutex);
            const auto found = readTagMap.find(key);
            if (found != readTagMap.end()) {
                // The client's own tag, which goes into the blocks so that the client can match
                // them to its read.
                tag = found->second;
            } else {
                // Taken out of the queue just before its client was purged,
                // which counted it as being called.
                purged = orphanedCalls.erase(key) != 0;
            }
        }
        if (!tag) {
            if (!purged) {
                QLOG_WARNING << "Read tag " << key << " not found in readTagMap. Read '"
                             << ForLog(read.info.read_id) << "' discarded.";
            }
            continue;
        }
        std::vector<Message> blocks =
            cutCalledRead(read, id, *tag, wanted.events_wanted, wanted.posteriors_wanted);
        const std::size_t count = blocks.size();
        {
            std::scoped_lock lock(outputMutex, readTagMutex);
            // A disconnect while the read was being cut has taken its tag
            // (and counted the read as being called).
            if (readTagMap.count(key) == 0) {
                orphanedCalls.erase(key);
            } else {
                // Both the read that fits one block and the one that cannot be cut are finished
                // here. A read in several blocks keeps its tag and its place in the count until
                // getCalledBlock sends the last.
                if (count <= 1) {
                    readTagMap.erase(key);
                    auto flight = inFlightCount.find(id);
                    if (flight != inFlightCount.end() && flight->second > 0) {
                        --flight->second;
                    }
                } else {
                    CalledBlocks stored;
                    stored.blocks = std::move(blocks);
                    // The first slot stays in the list, emptied, so that list positions remain
                    // equal to block indexes and nextBlock can start at 1.
                    reply = std::move(stored.blocks.front());
                    std::uint64_t waiting = 0;
                    for (std::size_t b = 1; b < stored.blocks.size(); ++b) {
                        waiting += MessageBytes(stored.blocks[b]);
                    }
                    // Only the blocks still to be fetched are charged; the first one leaves with
                    // this reply.
                    outputBytes.Add(id, waiting);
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
            readsReturned.Add(1);
            QLOG_VERBOSE << "Read '" << ForLog(read.info.read_id) << "' passed back to client " << id << ".";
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

// Sends the next block of a read that getCalledRead began, in order; the client names the read,
// not the block. The last block ends the read: its tag becomes free and it leaves the in-flight
// count.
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
        if (!clients.Touch(id, NowMs())) {
            reply = Message(0, Words::kClientNotRecognized);
            return;
        }
        // An unknown tag and a known read without blocks are told apart: the second is still being
        // called or waits in the output queue.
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
        // The index is in range because an entry is stored only with two or more blocks and is
        // erased with its last. For 3 blocks, the calls here send index 1 and then index 2.
        reply = std::move(called.blocks[sent]);
        // Measured on the reply, which now has the block's contents; the slot it came from no
        // longer does.
        outputBytes.Release(id, MessageBytes(reply));
        ++called.nextBlock;
        if (called.nextBlock == total) {
            // `called` refers into this entry and must not be used after this line; the log lines
            // below use the copies in `sent` and `total`.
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
    // The same test as under the lock, repeated on the copies. A read in several blocks is counted
    // as returned only now, one in a single block by getCalledRead.
    if (sent + 1 == total) {
        readsReturned.Add(1);
        QLOG_VERBOSE << "Read '" << ForLog(readId) << "' passed back to client " << id << ".";
    }
}

}  // namespace BasecallService

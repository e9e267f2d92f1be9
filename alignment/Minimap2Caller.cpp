/*
 * Aligns reads in process through a table of library functions, on an index that copies share
 * through one MMIndexWrapper. Every path that needs the index goes through LoadIndex, which loads
 * it on first use and publishes it by an atomic handle. After that the shared fields are only
 * read, so alignments run without a lock. Call turns the library's reply into SAM text or an
 * exception, and CallAndParse hands that text to the parser along with the known header.
 */
#include "alignment/Minimap2Caller.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "common/Utilities.h"
#include "common/logger/Log.h"

namespace ThirdPartyAlignment {

namespace {

// Releases a reply of the layer on every path.
class Reply {
public:
    explicit Reply(char* text) : text_(text) {}
    ~Reply() { std::free(text_); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    const char* Get() const { return text_; }

private:
    char* text_;
};

std::string BuildHeader(const Minimap2Index& index) {
    std::string header;
    for (std::uint32_t i = 0; i < index.n_seq; ++i) {
        if (i > 0) {
            header += '\n';
        }
        header += Common::StringFormat("@SQ\tSN:%s\tLN:%d", index.seq[i].name,
                                       static_cast<int>(index.seq[i].length));
    }
    return header;
}

}  // namespace

const Minimap2Library& DefaultMinimap2Library() {
    // A function-local static is initialised once, even when several threads arrive together.
    static const Minimap2Library library{ovkmm_load_index, ovkmm_cache_idx_occ_thres, ovkmm_align,
                                         ovkmm_unload_index};
    return library;
}

Minimap2Caller::Minimap2Caller(const std::string& indexFileName_, const Minimap2Library& library)
    : indexFileName(indexFileName_), index(std::make_shared<MMIndexWrapper>(library)) {
    boost::system::error_code error;
    // With the error code argument, a failed status query counts as "not a regular file" and does
    // not throw a filesystem error.
    if (!boost::filesystem::is_regular_file(indexFileName, error)) {
        throw std::runtime_error("Aligner index file " + indexFileName + " does not exist!");
    }
    QLOG_VERBOSE << "Creating Minimap2Caller";
}

Minimap2Caller::Minimap2Caller(const Minimap2Caller& other)
    : ExtAlignCaller(other),
      indexFileName(other.indexFileName),
      index(other.index),
      samHeader(other.samHeader) {}

Minimap2Caller::~Minimap2Caller() {
    // The count still includes this object, so 1 means the index goes with it.
    QLOG_VERBOSE << "~Minimap2Caller() called. References to index: " << index.use_count();
}

Minimap2Index* Minimap2Caller::loadedIndex() {
    LoadIndex();
    return index->handle.load(std::memory_order_acquire);
}

void Minimap2Caller::LoadIndex() {
    Minimap2Index* loaded = index->handle.load(std::memory_order_acquire);
    if (loaded == nullptr) {
        std::lock_guard<std::mutex> lock(index->mutex);
        // Another thread may have finished loading while this one waited for the mutex; without
        // the second look the index would be loaded twice and the first one lost.
        loaded = index->handle.load(std::memory_order_acquire);
        if (loaded == nullptr) {
            loaded = index->library.load_index(indexFileName.c_str());
            if (loaded != nullptr) {
                index->threshold = index->library.cache_idx_occ_thres(loaded);
                // The handle is not stored yet, so the wrapper's destructor could not release the
                // index if building the header fails; it must be unloaded here.
                try {
                    index->samHeader = BuildHeader(*loaded);
                    index->referenceLengths = SamHandler::HeaderReferenceLengths(index->samHeader);
                } catch (...) {
                    index->library.unload_index(loaded);
                    throw;
                }
                // This must stay the last step: a thread that sees the handle skips the mutex and
                // reads the threshold, header and lengths at once.
                index->handle.store(loaded, std::memory_order_release);
            }
        }
    }
    // A failed load leaves the handle null, which is why a later call can try again.
    if (loaded == nullptr) {
        throw std::runtime_error("Could not load index " + indexFileName);
    }
    // An index without sequences has been published all the same, so later calls throw here again
    // without reloading it.
    if (loaded->n_seq == 0) {
        throw std::runtime_error("Minimap2 index contains 0 sequences.");
    }
}

std::string Minimap2Caller::GetSamHeader() {
    LoadIndex();
    return index->samHeader;
}

std::string Minimap2Caller::Call(const std::string& sequence, const std::string& readName) {
    Minimap2Index* loaded = loadedIndex();
    const Minimap2Read read{
        static_cast<std::int32_t>(sequence.size()), 0, readName.c_str(), sequence.c_str(), nullptr, nullptr};
    // The guard frees the reply on the throwing paths below too, so whatever is returned must be a
    // copy.
    const Reply reply(index->library.align(loaded, index->threshold, read));
    if (reply.Get() != nullptr) {
        QLOG_VERBOSE << "received SAM string: " << Common::logging::EscapeForLog(reply.Get());
    }
    // The null test has to precede the tests that read the text.
    if (reply.Get() == nullptr) {
        throw std::runtime_error("Minimap2 returned NULL string");
    }
    if (reply.Get()[0] == '\0') {
        throw std::runtime_error("Minimap2 returned empty string");
    }
    // The prefix is six characters long and is cut off: "ERROR:no index loaded" is thrown as
    // "Minimap2 returned: no index loaded".
    if (std::strncmp(reply.Get(), "ERROR:", 6) == 0) {
        throw std::runtime_error(std::string("Minimap2 returned: ") + (reply.Get() + 6));
    }
    if (!samHeader) {
        return reply.Get();
    }
    std::string text;
    const std::size_t replyLength = std::strlen(reply.Get());
    text.reserve(index->samHeader.size() + 1 + replyLength);
    text += index->samHeader;
    text += '\n';
    text.append(reply.Get(), replyLength);
    return text;
}

AlignmentResult Minimap2Caller::CallAndParse(const std::string& sequence, const std::string& readName,
                                             int readLength) {
    // Call must come first, since it makes sure that the index is loaded and the header fields
    // used below are filled.
    std::string text = Call(sequence, readName);
    if (!samHeader) {
        return SamHandler::Parse(std::move(text), readLength);
    }
    // The added 1 is the newline that Call puts after the header. For the header
    // "@SQ\tSN:a\tLN:5", 13 characters long, the read's own lines start at offset 14.
    return SamHandler::Parse(std::move(text), readLength,
                             SamHandler::KnownHeader{index->samHeader.size() + 1, &index->referenceLengths});
}

std::shared_ptr<ExtAlignCaller> Minimap2Caller::Copy() const {
    QLOG_VERBOSE << "Copying Minimap2Caller";
    // The copy constructor is protected, so std::make_shared could not call it.
    return std::shared_ptr<ExtAlignCaller>(new Minimap2Caller(*this));
}

AlignmentResult Minimap2Caller::MakeUnmappedResult(const std::string& readName) {
    // This can be the first use of the index; without loading, the header would be empty.
    LoadIndex();
    AlignmentResult result;
    result.sam = index->samHeader + "\n" + UnmappedSamRecord(readName);
    return result;
}

}  // namespace ThirdPartyAlignment

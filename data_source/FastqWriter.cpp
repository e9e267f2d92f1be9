/*
 * Writes fastq records to plain or gzip files from several threads. Each slot has its own mutex
 * and its own map of open files, found by run id and file key; Write looks up the handle and calls
 * startNewFile when it is absent, has no stream or is full. File numbers are shared by all slots
 * under `indexMutex`, which is taken after a slot's mutex, an order that must be kept. Text runs
 * through a filter chain into CheckedFileSink and on to the ofstream. CloseBatch ends one batch's
 * files and leaves the slots usable, while CloseFiles ends a slot for good.
 */
#include "data_source/FastqWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ios>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/filter/gzip.hpp>

#include "common/Fnv1a.h"
#include "common/Folders.h"
#include "common/StagedOutputs.h"
#include "common/logger/Log.h"

namespace Common {

namespace {

// The file end of a chain. std::ostream devices are written through their
// buffer by the chain, which would drop a failed write unnoticed; this sink
// writes through the stream and turns a failure into an exception, which the
// chain reports as a bad stream.
class CheckedFileSink {
public:
    using char_type = char;
    using category = boost::iostreams::sink_tag;

    // The chain stores its own copy of the sink, hence a plain pointer. The ofstream must outlive
    // the chain and stay at its address.
    explicit CheckedFileSink(std::ofstream& file) : file_(&file) {}

    std::streamsize write(const char* data, std::streamsize count) {
        // The ofstream has a buffer of its own, so a failure shows here only when that buffer is
        // written out. The rest is checked when the file is flushed or closed.
        file_->write(data, count);
        if (!*file_) {
            // Saved at once, since the stream code and unwinding that follow may change errno
            // before the message is made.
            lastWriteError = errno;
            throw std::ios_base::failure("write failed");
        }
        return count;
    }

    // The system's reason for the last failed write on this thread, for the
    // error text; 0 when none is known.
    static thread_local int lastWriteError;

private:
    std::ofstream* file_;
};

thread_local int CheckedFileSink::lastWriteError = 0;

// The system's reason ("No space left on device") is kept: it is what the
// user must act on.
std::runtime_error WriteFailure(const std::string& path) {
    // The sink's saved reason comes first; errno serves for failures outside the sink, such as
    // closing the file. The saved one is then cleared so that a later failure does not repeat it.
    const int code = CheckedFileSink::lastWriteError != 0 ? CheckedFileSink::lastWriteError : errno;
    CheckedFileSink::lastWriteError = 0;
    if (code == 0) {
        return std::runtime_error("Failed to write to file '" + path + "'.");
    }
    return std::runtime_error("Failed to write to file '" + path + "': " + std::strerror(code) + ".");
}

// Closes the chain (a compressor writes its trailer) and then the file.
// Returns false when anything on the way failed.
bool CloseHandleFiles(std::unique_ptr<boost::iostreams::filtering_ostream>& stream,
                      std::unique_ptr<std::ofstream>& file) noexcept {
    // A null, empty or already closed pair counts as success, so closing can be repeated.
    bool ok = true;
    try {
        if (stream) {
            if (!stream->empty()) {
                stream->flush();
                ok = ok && stream->good();
                // Popping a link closes the whole chain, which throws on failure;
                // reset() alone would close it silently.
                stream->pop();
            }
            stream->reset();
        }
    } catch (const std::exception&) {
        ok = false;
    }
    // Done even when the chain has failed, so the file does not stay open. Closing writes out the
    // ofstream's last buffer, which can fail by itself.
    if (file && file->is_open()) {
        file->close();
        ok = ok && !file->fail();
    }
    return ok;
}

void CreateFolder(const boost::filesystem::path& folder) {
    // The output folder is asked for with each record, so a folder that exists costs only this
    // query. When its status cannot be read, creation is tried anyway.
    boost::system::error_code ec;
    const auto status = boost::filesystem::status(folder, ec);
    if (ec || status.type() == boost::filesystem::file_not_found) {
        Common::CreateFolders(folder.string(), "output folder");
    }
}

}  // namespace

std::string SafeFileNameText(const std::string& text) {
    std::string safe = text;
    for (char& c : safe) {
        // Where char is signed, bytes from 0x80 up would be negative and compare below 0x20, and
        // non-ASCII text would be replaced. With the cast UTF-8 stays whole, and "a/b" becomes
        // a_b.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) {
            c = '_';
        }
    }
    return safe;
}

// An id within the limit is only cleaned. A longer one is cut and gets a hash, so that two long
// ids with the same beginning still give different names, barring a hash collision.
std::string RunIdFileNameText(const std::string& runId) {
    std::string safe = SafeFileNameText(runId);
    if (safe.size() <= kMaxRunIdNameBytes) {
        return safe;
    }
    char digits[17];
    // The raw id is hashed, not the cleaned text, so long ids that differ only in replaced
    // characters differ here too.
    std::snprintf(digits, sizeof(digits), "%016llx", static_cast<unsigned long long>(Common::Fnv1a(runId)));
    // Room for the dash and 16 hex digits, which keeps the result within the limit. The limit must
    // be at least 17, or this unsigned subtraction wraps.
    std::size_t keep = kMaxRunIdNameBytes - 17;
    // The prefix ends on a whole UTF-8 character.
    while (keep > 0 && (static_cast<unsigned char>(safe[keep]) & 0xC0) == 0x80) {
        // `safe[keep]` is the first byte to be cut. If it is the third byte of a character, `keep`
        // goes back two, to the lead byte, and the whole character is dropped.
        --keep;
    }
    safe.resize(keep);
    return safe + "-" + digits;
}

FastqWriter::FastqWriter(std::string basePath_, std::uint64_t recordsPerFile_, bool compress_,
                         std::uint64_t numSlots, bool splitPassFail_)
    : slots(numSlots),
      basePath(std::move(basePath_)),
      recordsPerFile(recordsPerFile_),
      splitPassFail(splitPassFail_),
      compress(compress_) {
    if (numSlots == 0) {
        throw std::runtime_error("Cannot create FastqWriter with no writer objects!");
    }
}

// Closing with error checks is left to the derived destructors, which run while the slots still
// exist.
FastqWriter::~FastqWriter() = default;

FastqWriter::WriterSlot& FastqWriter::slotAt(int slot) {
    // The sign is tested before the cast, which would turn -1 into a huge index.
    if (slot < 0 || static_cast<std::size_t>(slot) >= slots.size()) {
        throw std::out_of_range("Fastq writer slot " + std::to_string(slot) + " does not exist.");
    }
    return slots[static_cast<std::size_t>(slot)];
}

// The folder must exist already. `folder` and `batchId` count only when a file is opened; an open
// handle keeps those it began with. Whatever should separate files must therefore be part of
// `fileKey`, as MakeFileKey arranges.
void FastqWriter::Write(int slot, const FastQRecord& record, const std::string& runId,
                        const std::string& fileKey, const boost::filesystem::path& folder,
                        std::uint32_t batchId) {
    WriterSlot& writer = slotAt(slot);
    std::lock_guard<std::mutex> lock(writer.mutex);
    if (!writer.active) {
        throw std::runtime_error("Attempted to write record after finalizing the writer.");
    }
    auto handle = writer.handles.find(HandleKey(runId, fileKey));
    // A handle without a stream is left by a failed open: try the open again
    // rather than write through nothing.
    if (handle == writer.handles.end() || !handle->second.stream ||
        (recordsPerFile != 0 && handle->second.recordCount >= recordsPerFile)) {
        // A limit of 0 means no limit. With a limit of 2, the third record finds the count at 2
        // and opens the next file.
        handle = startNewFile(slot, runId, fileKey, handle, folder, batchId);
    }
    Handle& h = handle->second;
    const std::string text = record.ToFastqText();
    h.stream->write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!h.stream->good()) {
        // The failure may stem from an earlier record that was still buffered, so the message
        // names the file and not the record.
        throw WriteFailure(h.path);
    }
    ++h.recordCount;
}

// Runs with the slot's mutex held by Write, which has also checked the slot number. If closing the
// old file or opening the new one fails, the handle is left without a stream and the next Write
// tries again.
FastqWriter::HandleMap::iterator FastqWriter::startNewFile(int slot, const std::string& runId,
                                                           const std::string& fileKey,
                                                           HandleMap::iterator hint,
                                                           boost::filesystem::path folder,
                                                           std::uint32_t batchId) {
    WriterSlot& writer = slots[static_cast<std::size_t>(slot)];
    // Held until the number is used up at the end, so two slots cannot take the same one.
    std::lock_guard<std::mutex> lock(indexMutex);

    const std::string prefix =
        "fastq_runid_" + RunIdFileNameText(runId) + "_" + std::to_string(batchId) + "_";
    const std::string indexKey = (folder / prefix).string();
    // A new key starts at 0: run ab12 in batch 3 gives fastq_runid_ab12_3_0.fastq and then
    // fastq_runid_ab12_3_1.fastq, whichever slots open them.
    const std::uint64_t index = fileIndex[indexKey];

    if (hint == writer.handles.end()) {
        hint = writer.handles.emplace(HandleKey(runId, fileKey), Handle()).first;
    }
    Handle& handle = hint->second;

    const boost::filesystem::path path =
        folder / (prefix + std::to_string(index) + ".fastq" + (compress ? ".gz" : ""));
    const std::string pathText = path.string();
    boost::system::error_code ec;
    if (boost::filesystem::exists(path, ec)) {
        QLOG_INFO << "The output file '" << Common::logging::EscapeForLog(pathText)
                  << "' will be overwitten.";
    }

    // The previous file must be complete on disk before its successor opens.
    if (handle.stream || handle.file) {
        const bool closed = CloseHandleFiles(handle.stream, handle.file);
        // The chain goes before the file, because its sink points to the file.
        handle.stream.reset();
        handle.file.reset();
        if (!closed) {
            throw WriteFailure(handle.path);
        }
    }

    auto file = std::make_unique<std::ofstream>();
    errno = 0;
    // Only the open uses the temporary name; messages and the handle keep the final one. Binary
    // mode stops any line-end translation from altering gzip bytes.
    file->open(
        staging != nullptr ? staging->Stage(pathText) : pathText,
        compress ? std::ios::out | std::ios::trunc | std::ios::binary : std::ios::out | std::ios::trunc);
    if (!file->is_open()) {
        // A full disk or one out of inodes says so here.
        throw std::runtime_error("Failed to open file '" + pathText + "' for writing" +
                                 (errno != 0 ? std::string(": ") + std::strerror(errno) + "." : "."));
    }
    auto stream = std::make_unique<boost::iostreams::filtering_ostream>();
    if (compress) {
        boost::iostreams::gzip_params params(boost::iostreams::gzip::best_speed);
        params.method = boost::iostreams::gzip::deflated;
        params.window_bits = 15;
        params.mem_level = 8;
        params.strategy = boost::iostreams::gzip::default_strategy;
        // With no name, comment or time, the gzip header does not vary with the file or the moment
        // of writing.
        params.file_name.clear();
        params.comment.clear();
        params.mtime = 0;
        stream->push(boost::iostreams::gzip_compressor(params));
    }
    // Pushed last, because a device completes the chain and the compressor has to stand in front
    // of it.
    stream->push(CheckedFileSink(*file));

    // Moving the pointer leaves the ofstream itself in place, so the sink's pointer stays valid.
    handle.file = std::move(file);
    handle.stream = std::move(stream);
    handle.recordCount = 0;
    handle.batchId = batchId;
    handle.path = pathText;
    // Advanced only after a successful open, so a failed attempt is retried under the same number.
    ++fileIndex[indexKey];
    return hint;
}

void FastqWriter::Flush(int slot) {
    WriterSlot& writer = slotAt(slot);
    std::lock_guard<std::mutex> lock(writer.mutex);
    if (!writer.active) {
        throw std::runtime_error("Attempted to flush after finalizing the writer.");
    }
    for (auto& [key, handle] : writer.handles) {
        if (handle.stream) {
            // The chain is flushed before the file it writes into; in the other order its text
            // could remain in the file's buffer. A gzip file still lacks its trailer until it is
            // closed.
            handle.stream->flush();
            if (!handle.stream->good()) {
                throw WriteFailure(handle.path);
            }
        }
        if (handle.file) {
            handle.file->flush();
            if (!handle.file->good()) {
                throw WriteFailure(handle.path);
            }
        }
    }
}

// Goes on past a failure and throws for the first file that failed. Closed handles stay in the
// map, and the cleared `active` makes Write and Flush throw.
void FastqWriter::CloseFiles(int slot) {
    WriterSlot& writer = slotAt(slot);
    std::lock_guard<std::mutex> lock(writer.mutex);
    std::string failedPath;
    bool failed = false;
    for (auto& [key, handle] : writer.handles) {
        if (!CloseHandleFiles(handle.stream, handle.file) && !failed) {
            failed = true;
            failedPath = handle.path;
        }
    }
    writer.active = false;
    if (failed) {
        throw WriteFailure(failedPath);
    }
}

// Locks one slot at a time, so it waits for a write in progress but leaves the other slots free.
// The slots stay active for other batches.
void FastqWriter::CloseBatch(std::uint32_t batchId) {
    std::string failedPath;
    bool failed = false;
    for (WriterSlot& writer : slots) {
        std::lock_guard<std::mutex> lock(writer.mutex);
        for (auto it = writer.handles.begin(); it != writer.handles.end();) {
            Handle& handle = it->second;
            if (handle.batchId != batchId || (!handle.stream && !handle.file)) {
                ++it;
                continue;
            }
            if (!CloseHandleFiles(handle.stream, handle.file) && !failed) {
                failed = true;
                failedPath = handle.path;
            }
            // Erased even when closing failed. `fileIndex` keeps its count, so a late record of
            // this batch opens the next number and does not truncate a finished file.
            it = writer.handles.erase(it);
        }
    }
    if (failed) {
        throw WriteFailure(failedPath);
    }
}

boost::filesystem::path FastqWriter::GetOutputFolder(const std::string& subfolder) const {
    const boost::filesystem::path folder = boost::filesystem::path(basePath) / subfolder;
    CreateFolder(folder);
    return folder;
}

BasecallFastqWriter::BasecallFastqWriter(std::string basePath_, std::uint64_t recordsPerFile_, bool compress_,
                                         std::uint64_t numSlots, bool splitPassFail_)
    : FastqWriter(std::move(basePath_), recordsPerFile_, compress_, numSlots, splitPassFail_) {}

// Slots already closed by CloseFiles have nothing left to write. For the others this is the last
// chance to report a failure, by log, as a destructor must not throw.
BasecallFastqWriter::~BasecallFastqWriter() {
    for (std::size_t slot = 0; slot < slots.size(); ++slot) {
        try {
            CloseFiles(static_cast<int>(slot));
        } catch (const std::exception& e) {
            QLOG_ERROR << Common::logging::EscapeForLog(e.what());
        }
    }
}

BarcodeFastqWriter::BarcodeFastqWriter(std::string basePath_, std::uint64_t recordsPerFile_, bool compress_,
                                       std::uint64_t numSlots, bool splitPassFail_)
    : FastqWriter(std::move(basePath_), recordsPerFile_, compress_, numSlots, splitPassFail_) {}

BarcodeFastqWriter::~BarcodeFastqWriter() {
    try {
        CloseFiles(0);
    } catch (const std::exception& e) {
        QLOG_ERROR << Common::logging::EscapeForLog(e.what());
    }
}

// Calibration strands share one folder whatever their quality or subfolder. Otherwise, with base
// "out" and subfolder "barcode01", a passing read goes to out/pass/barcode01, or to out/barcode01
// without the split.
boost::filesystem::path BasecallFastqWriter::GetOutputFolder(bool passes, bool calibrationStrand,
                                                             const std::string& subfolder) const {
    boost::filesystem::path folder(basePath);
    if (calibrationStrand) {
        folder /= "calibration_strands";
    } else {
        if (splitPassFail) {
            folder /= passes ? "pass" : "fail";
        }
        if (!subfolder.empty()) {
            folder /= subfolder;
        }
    }
    CreateFolder(folder);
    return folder;
}

// A passing read of barcode01 in batch 3 gets "10barcode01_3"; without the split the first digit
// is 0 for passes and fails alike, so they share a file. Passing and failing calibration strands
// have different keys but one folder, and the shared file number keeps their files apart.
std::string BasecallFastqWriter::MakeFileKey(bool passes, bool calibrationStrand,
                                             const std::string& subfolder, std::uint32_t batchId) const {
    return std::string(splitPassFail && passes ? "1" : "0") + (calibrationStrand ? "1" : "0") + subfolder +
           "_" + std::to_string(batchId);
}

}  // namespace Common

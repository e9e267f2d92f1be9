#pragma once
// Fastq output from several worker threads at once. Every worker writes
// through its own slot, so workers never share an open file; a file belongs
// to one (run id, file key) pair of one slot and is rotated after a set
// number of records. Files are optionally gzip-compressed; a compressed file
// is complete (has its trailer) only once it is closed.
//
// Every write, flush and close is checked: a failure (a full disk, say) is a
// std::runtime_error naming the file, never silently lost records.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include "common/FastQRecord.h"

namespace Common {

class StagedOutputs;

class FastqWriter {
public:
    FastqWriter(std::string basePath, std::uint64_t recordsPerFile, bool compress, std::uint64_t numSlots,
                bool splitPassFail);
    FastqWriter(const FastqWriter&) = delete;
    FastqWriter& operator=(const FastqWriter&) = delete;
    virtual ~FastqWriter();

    // Appends the record to the current file of (runId, fileKey) of the slot,
    // starting a new file in `folder` first when there is none yet or the
    // current one is full.
    void Write(int slot, const FastQRecord& record, const std::string& runId, const std::string& fileKey,
               const boost::filesystem::path& folder, std::uint32_t batchId);
    void Flush(int slot);
    // Closes every file of the slot and finalises it; further writes fail.
    void CloseFiles(int slot);
    // Closes, in every slot, the files that hold reads of the batch, so that
    // the batch is complete on disk. A later read of the batch would start a
    // new file.
    void CloseBatch(std::uint32_t batchId);

    // basePath/subfolder, created with its parents when missing.
    boost::filesystem::path GetOutputFolder(const std::string& subfolder) const;

    std::uint64_t NumSlots() const { return slots.size(); }

    // From now on every new file is written under the temporary name that
    // `staging` gives it and reaches its own name only when `staging`
    // commits. Not owned; null writes in place.
    void StageFiles(StagedOutputs* staging_) { staging = staging_; }

protected:
    struct Handle {
        std::uint64_t recordCount = 0;
        std::unique_ptr<boost::iostreams::filtering_ostream> stream;
        std::unique_ptr<std::ofstream> file;
        std::uint32_t batchId = 0;
        std::string path;  // of the current file, for error texts
    };
    using HandleKey = std::pair<std::string, std::string>;  // (run id, file key)
    using HandleMap = std::map<HandleKey, Handle>;

    struct WriterSlot {
        std::mutex mutex;
        HandleMap handles;
        bool active = true;
    };

    // Opens the next file of (runId, fileKey) for the slot; `hint` is the
    // slot's handle for the pair or handles.end(). Called with the slot's
    // mutex held.
    HandleMap::iterator startNewFile(int slot, const std::string& runId, const std::string& fileKey,
                                     HandleMap::iterator hint, boost::filesystem::path folder,
                                     std::uint32_t batchId);

    WriterSlot& slotAt(int slot);

    std::vector<WriterSlot> slots;
    // Files opened so far per output name prefix (folder, run id and batch):
    // indices are counted per real path, so that two file keys that share a
    // folder can never be given the same name and truncate each other.
    std::map<std::string, std::uint64_t> fileIndex;
    std::mutex indexMutex;
    std::string basePath;
    std::uint64_t recordsPerFile;
    bool splitPassFail;
    bool compress;
    StagedOutputs* staging = nullptr;
};

// The basecaller's layout: "pass"/"fail" folders when filtering, an optional
// per-barcode subfolder, and "calibration_strands" for calibration strands.
class BasecallFastqWriter : public FastqWriter {
public:
    BasecallFastqWriter(std::string basePath, std::uint64_t recordsPerFile, bool compress,
                        std::uint64_t numSlots, bool splitPassFail);
    // Closes every slot; close failures are logged, never thrown from here.
    ~BasecallFastqWriter() override;

    boost::filesystem::path GetOutputFolder(bool passes, bool calibrationStrand,
                                            const std::string& subfolder) const;
    std::string MakeFileKey(bool passes, bool calibrationStrand, const std::string& subfolder,
                            std::uint32_t batchId) const;
};

// The barcoder's layout: one folder per barcode arrangement, named by the
// caller (GetOutputFolder), one slot. Adds nothing but the closing of slot 0
// on destruction; a run that must know its files are complete calls
// CloseFiles(0) itself first.
class BarcodeFastqWriter : public FastqWriter {
public:
    BarcodeFastqWriter(std::string basePath, std::uint64_t recordsPerFile, bool compress,
                       std::uint64_t numSlots, bool splitPassFail);
    // Closes slot 0; close failures are logged, never thrown from here.
    ~BarcodeFastqWriter() override;
};

// The text with path separators and control characters replaced by '_', so
// that input-supplied text (a run id) stays inside one file name.
std::string SafeFileNameText(const std::string& text);

// The run id as it goes into a fastq file name: SafeFileNameText of it, and
// a run id longer than kMaxRunIdNameBytes shortened to a prefix of it, "-"
// and 16 hex digits of a hash of the whole run id, so that every file name
// fits the file system's limit, stays the same for the same run id (a
// resumed run finds it again) and differs between run ids.
inline constexpr std::size_t kMaxRunIdNameBytes = 128;
std::string RunIdFileNameText(const std::string& runId);

}  // namespace Common

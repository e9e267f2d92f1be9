#include "data_source/Resume.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/filesystem.hpp>

#include "common/TsvTable.h"
#include "common/logger/Log.h"

namespace fs = boost::filesystem;

namespace DataSource {

namespace {

constexpr std::string_view kBanner = "OVK Quarro basecalling software";
constexpr std::string_view kLogNamePrefix = "quarro_basecaller_log";
constexpr std::string_view kResumeLine = "Resuming basecall from previous logfile: ";
constexpr std::string_view kDispatched = "Dispatched batch ";
constexpr std::string_view kBatchInput = "Batch input ";
constexpr std::string_view kCompleted = "Completed batch ";
constexpr const char* kSummaryName = "sequencing_summary.txt";

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The log file shows a record as "YYYY-MM-DD HH:MM:SS.ffffff [quarro/<channel>]
// <message>". Only a line that begins a record of the channel gives its
// message; continuation lines of multi-line records and records of other
// channels give none, so outside text inside a message can never pass for
// one of the lines resume acts on.
std::optional<std::string_view> RecordMessage(std::string_view line, std::string_view channel) {
    static constexpr std::string_view kStampShape = "dddd-dd-dd dd:dd:dd.dddddd ";
    if (line.size() < kStampShape.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < kStampShape.size(); ++i) {
        const char c = line[i];
        const bool ok =
            kStampShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0 : c == kStampShape[i];
        if (!ok) {
            return std::nullopt;
        }
    }
    line.remove_prefix(kStampShape.size());
    const std::string tag = "[quarro/" + std::string(channel) + "] ";
    if (!StartsWith(line, tag)) {
        return std::nullopt;
    }
    line.remove_prefix(tag.size());
    return line;
}

// The first record of every run is its start-up banner.
bool IsBanner(std::string_view line) {
    const auto message = RecordMessage(line, "message");
    return message && StartsWith(*message, kBanner);
}

// Reads a decimal number from the front of `text` and removes it; none when
// there is no digit or the value does not fit.
std::optional<std::uint32_t> TakeNumber(std::string_view& text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) {
        return std::nullopt;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

// A whole text that is a decimal number.
std::optional<std::uint32_t> WholeNumber(std::string_view text) {
    const auto value = TakeNumber(text);
    if (!value || !text.empty()) {
        return std::nullopt;
    }
    return value;
}

bool SamePath(const std::string& a, const std::string& b) {
    if (a == b) {
        return true;
    }
    boost::system::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

std::ifstream OpenLog(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Could not read log file '" + path + "' during resume operation.");
    }
    return in;
}

// What one run's own log lines say about its batches.
struct BatchLog {
    std::map<std::uint32_t, std::uint64_t> dispatchCounts;
    std::map<std::uint32_t, std::vector<std::string>> inputs;
    std::vector<std::uint32_t> completed;

    void Read(std::string_view message) {
        if (StartsWith(message, kDispatched)) {
            message.remove_prefix(kDispatched.size());
            const auto batch = TakeNumber(message);
            constexpr std::string_view kContaining = " containing ";
            if (!batch || !StartsWith(message, kContaining)) {
                return;
            }
            message.remove_prefix(kContaining.size());
            if (const auto count = TakeNumber(message)) {
                dispatchCounts[*batch] = *count;
            }
        } else if (StartsWith(message, kBatchInput)) {
            message.remove_prefix(kBatchInput.size());
            const auto batch = TakeNumber(message);
            constexpr std::string_view kSeparator = " : ";
            if (!batch || !StartsWith(message, kSeparator)) {
                return;
            }
            message.remove_prefix(kSeparator.size());
            // The batch manager escapes file names so they stay on one line.
            inputs[*batch].push_back(Common::logging::UnescapeFromLog(message));
        } else if (StartsWith(message, kCompleted)) {
            if (const auto batch = WholeNumber(message.substr(kCompleted.size()))) {
                completed.push_back(*batch);
            }
        }
    }
};

// A completed batch counts only when every input it was dispatched with is
// known: otherwise inputs of it would be called again while its rows stay,
// and their reads would be written twice.
void AddCompletedBatches(const BatchLog& log, PreviousRunState& state) {
    std::set<std::uint32_t> seen;
    for (const std::uint32_t batch : log.completed) {
        if (!seen.insert(batch).second) {
            continue;
        }
        const auto count = log.dispatchCounts.find(batch);
        const auto inputs = log.inputs.find(batch);
        const std::size_t known = inputs == log.inputs.end() ? 0 : inputs->second.size();
        if (count == log.dispatchCounts.end() || count->second != known) {
            QLOG_WARNING << "Batch " << batch
                         << " is logged as completed but its input files are not all logged; its "
                            "output is dropped and its input files are called again.";
            continue;
        }
        if (inputs != log.inputs.end()) {
            state.processedInputs.insert(inputs->second.begin(), inputs->second.end());
        }
        state.completedBatches.push_back(static_cast<std::int32_t>(batch));
    }
}

std::set<std::uint32_t> AsSet(const std::vector<std::int32_t>& batches) {
    std::set<std::uint32_t> result;
    for (const auto batch : batches) {
        result.insert(static_cast<std::uint32_t>(batch));
    }
    return result;
}

// A new file in the folder that no one else can have opened; removed again
// unless it is committed by renaming it into place.
class TempFile {
public:
    TempFile(const fs::path& folder, const std::string& stem) {
        for (int attempt = 0; attempt < 100 && file_ == nullptr; ++attempt) {
            path_ = folder / fs::unique_path(stem + ".%%%%-%%%%-%%%%.tmp");
            file_ = std::fopen(path_.string().c_str(), "wbx");
        }
        if (file_ == nullptr) {
            throw std::runtime_error("Could not create a temporary file in '" + folder.string() + "'.");
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        if (!committed_) {
            boost::system::error_code ignored;
            fs::remove(path_, ignored);
        }
    }

    void Write(std::string_view text) {
        if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
            throw std::runtime_error("Could not write to '" + path_.string() + "'.");
        }
    }

    // Makes the contents durable and moves the file to `target`, replacing it
    // in one step.
    void CommitAs(const fs::path& target) {
        const bool flushed = std::fflush(file_) == 0 && ::fsync(fileno(file_)) == 0;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!flushed || !closed) {
            throw std::runtime_error("Could not write to '" + path_.string() + "'.");
        }
        fs::rename(path_, target);
        committed_ = true;
    }

private:
    fs::path path_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
};

// Keeps the earlier summary under the first free ".prev" name. It is linked,
// not moved, so the summary stays in place until its successor replaces it,
// and no earlier ".prev" is ever overwritten.
fs::path KeepPrevious(const fs::path& summary) {
    for (int n = 0; n < 10000; ++n) {
        fs::path previous = summary;
        previous += n == 0 ? std::string(".prev") : ".prev." + std::to_string(n);
        boost::system::error_code ec;
        fs::create_hard_link(summary, previous, ec);
        if (!ec) {
            return previous;
        }
        if (ec == boost::system::errc::file_exists) {
            continue;
        }
        // A file system without hard links: a copy that refuses to overwrite.
        ec.clear();
        fs::copy_file(summary, previous, fs::copy_options::none, ec);
        if (!ec) {
            return previous;
        }
        if (ec != boost::system::errc::file_exists) {
            throw fs::filesystem_error("Could not keep the previous summary file", summary, previous, ec);
        }
    }
    throw std::runtime_error("Could not find a free name for the previous summary file in '" +
                             summary.parent_path().string() + "'.");
}

}  // namespace

std::vector<LogFileGroup> FindPreviousLogFiles(const std::string& savePath) {
    // Keyed by time and name: two runs' files of the same second stay apart.
    std::map<std::pair<std::time_t, std::string>, std::string> logFiles;
    for (const fs::directory_entry& entry : fs::directory_iterator(savePath)) {
        if (!fs::is_regular_file(entry.status())) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        if (!StartsWith(name, kLogNamePrefix)) {
            continue;
        }
        std::tm broken{};
        const char* end = ::strptime(name.c_str() + kLogNamePrefix.size(), "-%Y-%m-%d_%H-%M-%S.log", &broken);
        if (end == nullptr || *end != '\0') {
            continue;
        }
        logFiles[{std::mktime(&broken), name}] = entry.path().string();
    }

    // Every banner starts a run, also inside a file: a run started within the
    // same second as its predecessor appends to the predecessor's file.
    std::vector<LogFileGroup> groups;
    for (const auto& [key, path] : logFiles) {
        std::ifstream in = OpenLog(path);
        bool inThisFile = false;
        bool warned = false;
        std::size_t lineNo = 0;
        for (std::string line; std::getline(in, line); ++lineNo) {
            if (IsBanner(line)) {
                if (inThisFile) {
                    groups.back().parts.back().endLine = lineNo;
                }
                groups.push_back(LogFileGroup{{LogFilePart{path, lineNo}}});
                inThisFile = true;
            } else if (!inThisFile) {
                if (groups.empty()) {
                    if (!warned) {
                        QLOG_WARNING << "Log file " << Common::logging::EscapeForLog(path)
                                     << " does not start a run and is not used for resume.";
                        warned = true;
                    }
                    continue;
                }
                groups.back().parts.push_back(LogFilePart{path, lineNo});
                inThisFile = true;
            }
        }
        if (in.bad()) {
            throw std::runtime_error("Could not read log file '" + path + "' during resume operation.");
        }
    }
    // The newest run is the one asking to resume.
    if (!groups.empty()) {
        groups.pop_back();
    }
    return groups;
}

PreviousRunState ParsePreviousLogs(std::vector<LogFileGroup>& groups) {
    if (groups.empty()) {
        throw std::runtime_error("No previous log files to resume from.");
    }
    const LogFileGroup group = std::move(groups.back());
    groups.pop_back();

    BatchLog log;
    PreviousRunState inherited;
    for (const LogFilePart& part : group.parts) {
        std::ifstream in = OpenLog(part.path);
        std::size_t lineNo = 0;
        for (std::string line; lineNo < part.endLine && std::getline(in, line); ++lineNo) {
            if (lineNo < part.firstLine) {
                continue;
            }
            if (const auto message = RecordMessage(line, "info")) {
                log.Read(*message);
                continue;
            }
            const auto message = RecordMessage(line, "message");
            if (!message || !StartsWith(*message, kResumeLine)) {
                continue;
            }
            const std::string previous =
                Common::logging::UnescapeFromLog(message->substr(kResumeLine.size()));
            if (groups.empty() || !SamePath(previous, groups.back().FirstPath())) {
                throw std::runtime_error("Chained resumed-from file " + previous +
                                         " is not the real previous logfile from it's referring successor.");
            }
            PreviousRunState older = ParsePreviousLogs(groups);
            inherited.processedInputs.insert(older.processedInputs.begin(), older.processedInputs.end());
            inherited.completedBatches.insert(inherited.completedBatches.end(),
                                              older.completedBatches.begin(), older.completedBatches.end());
        }
        if (in.bad()) {
            throw std::runtime_error("Could not read log file '" + part.path + "' during resume operation.");
        }
    }

    PreviousRunState state;
    AddCompletedBatches(log, state);
    state.processedInputs.insert(inherited.processedInputs.begin(), inherited.processedInputs.end());
    state.completedBatches.insert(state.completedBatches.end(), inherited.completedBatches.begin(),
                                  inherited.completedBatches.end());
    return state;
}

std::optional<std::uint32_t> BatchIdFromFastqName(const std::string& fileName) {
    std::string_view name(fileName);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    constexpr std::string_view kPrefix = "fastq_runid_";
    if (!StartsWith(name, kPrefix)) {
        return std::nullopt;
    }
    name.remove_prefix(kPrefix.size());
    bool suffixFound = false;
    for (const std::string_view suffix : {".fastq.gz", ".fastq"}) {
        if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
            name.remove_suffix(suffix.size());
            suffixFound = true;
            break;
        }
    }
    if (!suffixFound) {
        return std::nullopt;
    }
    // "<run>_<batch>_<index>", read from the right.
    const auto lastSep = name.rfind('_');
    if (lastSep == std::string_view::npos || !WholeNumber(name.substr(lastSep + 1))) {
        return std::nullopt;
    }
    name = name.substr(0, lastSep);
    const auto batchSep = name.rfind('_');
    if (batchSep == std::string_view::npos) {
        return std::nullopt;
    }
    return WholeNumber(name.substr(batchSep + 1));
}

void ResumeFastqFiles(const std::string& savePath, const std::vector<std::int32_t>& completedBatches) {
    const std::set<std::uint32_t> completed = AsSet(completedBatches);
    // The whole walk comes first, so an unreadable folder stops the resume
    // before anything is removed. Links are neither followed nor removed: the
    // writer makes none, so they are not its output.
    std::vector<fs::path> stale;
    for (fs::recursive_directory_iterator it(savePath), end; it != end; ++it) {
        if (!fs::is_regular_file(it->symlink_status())) {
            continue;
        }
        const std::string name = it->path().filename().string();
        const auto batch = BatchIdFromFastqName(name);
        if (batch && completed.count(*batch) == 0) {
            stale.push_back(it->path());
        }
    }
    for (const fs::path& path : stale) {
        QLOG_INFO << "Removing fastq file of an incomplete batch: "
                  << Common::logging::EscapeForLog(path.string());
        fs::remove(path);
    }
}

void ResumeSummaryFile(const std::string& savePath, const std::vector<std::int32_t>& completedBatches,
                       const std::vector<std::string>& columns) {
    const fs::path folder(savePath);
    const fs::path summary = folder / kSummaryName;
    std::string header;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        header += (i == 0 ? "" : "\t") + columns[i];
    }
    const std::set<std::uint32_t> completed = AsSet(completedBatches);

    boost::system::error_code ec;
    if (!fs::is_regular_file(summary, ec)) {
        // A run stopped before it made its summary completed nothing, so there
        // is nothing to keep: the resumed run starts the summary afresh. Rows of
        // completed batches that have gone missing cannot be resumed.
        boost::system::error_code linkEc;
        if (!completed.empty() || fs::exists(fs::symlink_status(summary, linkEc))) {
            throw std::runtime_error("Previous summary file could not be found in " + savePath);
        }
        TempFile fresh(folder, kSummaryName);
        fresh.Write(header);
        fresh.Write("\n");
        fresh.CommitAs(summary);
        QLOG_INFO << "The previous run completed no batch and left no summary file; a new one is started.";
        return;
    }
    std::ifstream in(summary.string(), std::ios::binary);
    if (!in) {
        throw std::runtime_error("Could not read previous summary file '" + summary.string() + "'.");
    }
    std::size_t batchColumn = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] == "batch_id") {
            batchColumn = i;
            break;
        }
    }

    std::string line;
    if (!std::getline(in, line) || line != header) {
        throw std::runtime_error("Previous summary file has mis-matching header during resume operation!");
    }

    TempFile cut(folder, kSummaryName);
    cut.Write(header);
    cut.Write("\n");
    std::size_t lineNo = 1;
    std::size_t kept = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // A row is complete only with its line feed; an interrupted write
        // leaves an unfinished row at the end.
        if (in.eof()) {
            QLOG_WARNING << "Skipping unfinished last row " << lineNo << " of the previous summary file.";
            break;
        }
        const std::vector<std::string> fields = Common::SplitTabs(line);
        if (fields.size() != columns.size()) {
            QLOG_WARNING << "Skipping row " << lineNo << " of the previous summary file: it has "
                         << fields.size() << " fields, the header has " << columns.size() << ".";
            continue;
        }
        const auto batch = WholeNumber(fields[batchColumn]);
        if (!batch) {
            QLOG_WARNING << "Skipping row " << lineNo
                         << " of the previous summary file: its batch id is not a number.";
            continue;
        }
        if (completed.count(*batch) != 0) {
            cut.Write(line);
            cut.Write("\n");
            ++kept;
        }
    }
    if (in.bad()) {
        throw std::runtime_error("Could not read previous summary file '" + summary.string() + "'.");
    }
    in.close();

    const fs::path previous = KeepPrevious(summary);
    cut.CommitAs(summary);
    QLOG_INFO << "Resumed summary file keeps " << kept << " rows of completed batches; the previous "
              << "summary file is kept as " << Common::logging::EscapeForLog(previous.string());
}

}  // namespace DataSource

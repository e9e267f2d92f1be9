#include "data_source/ResumeState.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "common/TsvTable.h"
#include "common/logger/Log.h"

namespace fs = boost::filesystem;

namespace DataSource {

ResumeState ResumeState::Load(const std::string& savePath) {
    std::vector<LogFileGroup> groups = FindPreviousLogFiles(savePath);
    if (groups.empty()) {
        const std::string text =
            "Resume of previous basecall was requested but no previous logfile "
            "could be found in " +
            savePath + ".\n";
        QLOG_ERROR << "Resume of previous basecall was requested but no previous logfile could be "
                      "found in "
                   << Common::logging::EscapeForLog(savePath) << ".";
        throw std::runtime_error(text);
    }
    // Logged before the chain is followed: a later resume of this run follows
    // the same chain, and fails the same way when it is broken.
    QLOG_MESSAGE << "Resuming basecall from previous logfile: "
                 << Common::logging::EscapeForLog(groups.back().FirstPath());

    ResumeState resume;
    resume.savePath = savePath;
    resume.state = ParsePreviousLogs(groups);
    for (const std::string& input : resume.state.processedInputs) {
        resume.canonicalInputs.insert(CanonicalInputName(input));
    }
    return resume;
}

std::string ResumeState::CanonicalInputName(const std::string& inputFile) {
    // The file may no longer exist; what does exist has its links resolved.
    boost::system::error_code ec;
    const fs::path absolute = fs::absolute(inputFile);
    const fs::path canonical = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal().string() : canonical.string();
}

std::uint32_t ResumeState::FirstBatchId() const {
    if (state.completedBatches.empty()) {
        return 0;
    }
    std::uint32_t largest = 0;
    for (const auto batch : state.completedBatches) {
        largest = std::max(largest, static_cast<std::uint32_t>(batch));
    }
    return largest + 1;
}

void ResumeState::CutOutputs(const std::vector<std::string>& columns) const {
    // The summary goes first: its header check is the last thing that can
    // refuse the resume, and it changes nothing when it does.
    ResumeSummaryFile(savePath, state.completedBatches, columns);
    ResumeFastqFiles(savePath, state.completedBatches);
}

void ResumeState::ForEachKeptRead(
    const std::function<void(const std::string& readId, const std::string& fileName)>& kept) const {
    const std::string path = (fs::path(savePath) / "sequencing_summary.txt").string();
    std::ifstream in(path);
    std::string line;
    if (!in.is_open() || !std::getline(in, line)) {
        return;  // CutOutputs has checked the file; nothing of it is kept
    }
    const std::vector<std::string> header = Common::SplitTabs(line);
    const auto position = [&header](const char* name) {
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    const std::size_t idColumn = position("read_id");
    const std::size_t fileColumn = position("filename");
    if (idColumn == header.size()) {
        return;
    }
    while (std::getline(in, line)) {
        const std::vector<std::string> fields = Common::SplitTabs(line);
        if (idColumn < fields.size() && !fields[idColumn].empty()) {
            kept(fields[idColumn], fileColumn < fields.size() ? fields[fileColumn] : std::string());
        }
    }
}

}  // namespace DataSource

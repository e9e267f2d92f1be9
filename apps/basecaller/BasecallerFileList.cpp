// Input discovery of a basecaller run: the ".fast5" and ".brf" files of the
// input folder, or file names read from standard input. Every input file is
// known by the file the system resolves its name to, so a file reached
// under two names is called once, and the run's own output is never input.

#include <sys/stat.h>

#include <iostream>
#include <set>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "apps/basecaller/Basecaller.h"
#include "common/Folders.h"
#include "common/InputFolderWalk.h"
#include "common/logger/Log.h"
#include "data_source/ResumeState.h"

namespace Quarro {

namespace fs = boost::filesystem;
using Common::logging::EscapeForLog;

namespace {

bool isInputExtension(const fs::path& extension) { return extension == ".fast5" || extension == ".brf"; }

// Input files an earlier run finished, when resuming; names are compared
// in canonical form, so another spelling of the same file matches too.
bool isProcessed(const std::set<std::string>& processed, const std::string& name) {
    if (processed.empty() || processed.count(DataSource::ResumeState::CanonicalInputName(name)) == 0) {
        return false;
    }
    QLOG_INFO << "Skipping already-processed input file " << EscapeForLog(name);
    return true;
}

// A name read from standard input: a line of a file written on another
// system may end in a carriage return, which no file name here holds.
std::string nameOfLine(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// The run's own output: the save path (made before the input is listed) and
// its fast5 copies in "workspace", which a walk starting in the save path
// itself must leave out too. Canonical forms; empty when the save path
// cannot be resolved.
struct OwnOutput {
    std::string save;
    std::string copies;
};

OwnOutput ownOutputOf(const std::string& savePath) {
    boost::system::error_code error;
    const fs::path save = fs::canonical(savePath.empty() ? "." : savePath, error);
    if (error) {
        return {};
    }
    return {save.string(), DataSource::ResumeState::CanonicalInputName((save / "workspace").string())};
}

// What makes two names one file: its device and inode where it exists, so
// that a hard link counts as a second name as a symbolic one does; the
// resolved name otherwise.
std::string fileKey(const std::string& identity) {
    struct stat status {};
    if (::stat(identity.c_str(), &status) != 0) {
        return identity;
    }
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

}  // namespace

bool Basecaller::takeInputFile(const std::string& name, const std::string& identity) {
    if (const auto taken = listedFiles.emplace(fileKey(identity), name); !taken.second) {
        QLOG_WARNING << "Skipping input file " << EscapeForLog(name) << ": it is the file "
                     << EscapeForLog(taken.first->second) << ", listed already.";
        return false;
    }
    inputFiles.push_back(name);
    return true;
}

void Basecaller::GetFileList(const std::set<std::string>& processed) {
    const OwnOutput own = ownOutputOf(params.save_path);
    const auto isOwnCopy = [&own](const std::string& name, const std::string& identity) {
        if (own.copies.empty() || !Common::IsWithin(identity, own.copies)) {
            return false;
        }
        QLOG_WARNING << "Skipping input file " << EscapeForLog(name)
                     << ": it lies in this run's own fast5 output folder.";
        return true;
    };
    if (!params.input_path.empty()) {
        const auto wanted = [](const fs::path& path) { return isInputExtension(path.extension()); };
        const auto take = [&](const fs::path& path) {
            if (isProcessed(processed, path.string())) {
                return;
            }
            boost::system::error_code error;
            const fs::path real = fs::canonical(path, error);
            if (error) {
                ++skippedInputFiles;
                QLOG_WARNING << "Skipping input file " << EscapeForLog(path.string()) << ": "
                             << EscapeForLog(error.message());
                return;
            }
            if (!isOwnCopy(path.string(), real.string())) {
                takeInputFile(path.string(), real.string());
            }
        };
        // The walk enters no folder of the run's own output (the save path
        // below the input path, or the fast5 copies of a save path that is
        // the input path); a walk that starts among the copies takes none.
        std::set<std::string> excluded;
        if (!own.save.empty()) {
            excluded = {own.save, own.copies};
        }
        const Common::InputFolderSkips skips =
            Common::WalkInputFolder(params.input_path, params.recursive, wanted, take, excluded);
        skippedInputFiles += skips.files;
        skippedInputFolders += skips.folders;
    } else {
        QLOG_MESSAGE << "No input path specified. Waiting for input files from STDIN.";
        std::set<std::string> names;
        std::string line;
        while (std::getline(std::cin, line)) {
            const std::string name = nameOfLine(line);
            if (!isProcessed(processed, name)) {
                names.insert(name);
            }
        }
        // Names are taken without a test of existence (the loader reports a
        // file it cannot open); what exists of them decides their identity.
        for (const std::string& name : names) {
            const std::string identity = DataSource::ResumeState::CanonicalInputName(name);
            if (!isOwnCopy(name, identity)) {
                takeInputFile(name, identity);
            }
        }
    }
    QLOG_MESSAGE << "Found " << inputFiles.size() << " fast5 files to process.";
}

}  // namespace Quarro

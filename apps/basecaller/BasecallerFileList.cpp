// Input discovery of a basecaller run: the ".fast5" and ".brf" files of the
// input folder, or file names read from standard input.

#include <iostream>
#include <set>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "apps/basecaller/Basecaller.h"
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

}  // namespace

template <typename Iterator>
void Basecaller::ScanTree(Iterator begin, Iterator end, const std::set<std::string>& processed) {
    for (Iterator it = begin; it != end; ++it) {
        const fs::path path = it->path();
        // A missing target is not an error; a link that cannot be followed (a
        // loop, a folder without access) costs that entry alone.
        boost::system::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (error && status.type() == fs::status_error) {
            if constexpr (requires { it.disable_recursion_pending(); }) {
                it.disable_recursion_pending();  // the walk must not try to enter it either
            }
            if (isInputExtension(path.extension())) {
                QLOG_WARNING << "Skipping input file " << EscapeForLog(path.string()) << ": "
                             << EscapeForLog(error.message());
            }
            continue;
        }
        if constexpr (requires { it.disable_recursion_pending(); }) {
            // A folder reached again (through a link) is not walked a second time.
            if (fs::is_directory(status) && !visitedFolders.insert(fs::canonical(path).string()).second) {
                it.disable_recursion_pending();
            }
        }
        if (!fs::is_regular_file(status) || !isInputExtension(path.extension())) {
            continue;
        }
        if (isProcessed(processed, path.string())) {
            continue;
        }
        // The same file reached under two names is called once.
        const fs::path real = fs::canonical(path, error);
        if (error) {
            QLOG_WARNING << "Skipping input file " << EscapeForLog(path.string()) << ": "
                         << EscapeForLog(error.message());
            continue;
        }
        if (listedFiles.insert(real.string()).second) {
            inputFiles.push_back(path.string());
        }
    }
}

void Basecaller::GetFileList(const std::set<std::string>& processed) {
    if (!params.input_path.empty()) {
        if (params.recursive) {
            fs::recursive_directory_iterator begin(params.input_path,
                                                   fs::directory_options::follow_directory_symlink |
                                                       fs::directory_options::skip_dangling_symlinks);
            visitedFolders.insert(fs::canonical(params.input_path).string());
            ScanTree(begin, fs::recursive_directory_iterator(), processed);
        } else {
            fs::directory_iterator begin(params.input_path);
            ScanTree(begin, fs::directory_iterator(), processed);
        }
    } else {
        QLOG_MESSAGE << "No input path specified. Waiting for input files from STDIN.";
        std::set<std::string> names;
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!isProcessed(processed, line)) {
                names.insert(line);
            }
        }
        inputFiles.insert(inputFiles.end(), names.begin(), names.end());
    }
    QLOG_MESSAGE << "Found " << inputFiles.size() << " fast5 files to process.";
}

}  // namespace Quarro

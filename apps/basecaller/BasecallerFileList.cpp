// Input discovery of a basecaller run: the ".fast5" and ".brf" files of the
// input folder, or file names read from standard input.

#include <iostream>
#include <set>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "apps/basecaller/Basecaller.h"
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

}  // namespace

void Basecaller::GetFileList(const std::set<std::string>& processed) {
    if (!params.input_path.empty()) {
        const auto wanted = [](const fs::path& path) { return isInputExtension(path.extension()); };
        Common::WalkInputFolder(params.input_path, params.recursive, wanted, [&](const fs::path& path) {
            if (isProcessed(processed, path.string())) {
                return;
            }
            // The same file reached under two names is called once.
            boost::system::error_code error;
            const fs::path real = fs::canonical(path, error);
            if (error) {
                QLOG_WARNING << "Skipping input file " << EscapeForLog(path.string()) << ": "
                             << EscapeForLog(error.message());
                return;
            }
            if (listedFiles.insert(real.string()).second) {
                inputFiles.push_back(path.string());
            }
        });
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

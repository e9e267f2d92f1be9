#include "apps/basecaller_1d2/Basecaller1D2Main.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "apps/basecall_common/SaveFolderLock.h"
#include "apps/basecall_common/StartUpSteps.h"
#include "apps/basecall_common/WorkflowCatalogue.h"
#include "apps/basecaller_1d2/Basecall1D2Params.h"
#include "apps/basecaller_1d2/Basecaller1D2.h"
#include "common/Folders.h"
#include "common/Version.h"
#include "common/logger/Log.h"
#include "common/logger/Logging.h"

namespace Quarro {

namespace fs = boost::filesystem;

namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The new summary would truncate the index file before it is read, and the
// new fastq files would take the names of the earlier run's.
void refuseIndexFolderAsSavePath(const Basecall1D2Params& params) {
    boost::system::error_code error;
    const fs::path save = fs::weakly_canonical(fs::absolute(params.save_path), error);
    const fs::path indexFolder = fs::weakly_canonical(fs::absolute(params.index_file).parent_path(), error);
    if (!error && save == indexFolder) {
        throw std::runtime_error("The save path " + Quoted(params.save_path) +
                                 " is the folder of the index file; choose another one, so that the earlier "
                                 "run's summary and fastq files are kept.");
    }
}

// A mismatch table given without a folder is read from the data path; an
// empty name would leave the data path itself.
void resolveScoreMatrix(Basecall1D2Params& params) {
    if (fs::path(params.score_matrix).parent_path().empty()) {
        params.score_matrix = (params.GetDataPath() / params.score_matrix).string();
    }
    boost::system::error_code error;
    if (fs::is_directory(params.score_matrix, error)) {
        throw std::runtime_error("No mismatch table: \"score_matrix\" names the folder " +
                                 Quoted(params.score_matrix) +
                                 " (give the table's file with --score_matrix or in the configuration).");
    }
}

// A second run into the same save path, while this one goes on, is refused
// before it writes anything there.
void holdSavePath(const Basecall1D2Params& params, std::optional<SaveFolderLock>& lock) {
    lock.emplace(params.save_path.empty() ? std::string(".") : params.save_path);
}

// Steps up to the run; an exit code when start-up ends the program, none
// to go on with the run.
std::optional<int> startUp(Basecall1D2Params& params, int argc, const char* const* argv,
                           std::unique_ptr<AsyncCaller::WorkflowCatalogue>& catalogue,
                           std::optional<SaveFolderLock>& lock) {
    const std::uint32_t status = params.Parse(nullptr, "", argc, argv, "");
    // Help and version are answered before the data path is looked at, as
    // the other programs answer them.
    if (const std::optional<int> code =
            AnswerRequests(params, status, params.print_workflows, {Print1D2VersionBanner}, catalogue)) {
        return code;
    }

    ChooseCallerMode(params, params.service_mode);
    catalogue->SelectConfig(params, argc, argv);
    params.CheckRunnable();
    refuseIndexFolderAsSavePath(params);
    if (fs::path(params.model_file).parent_path().empty()) {
        params.model_file = (params.GetDataPath() / params.model_file).string();
    }
    resolveScoreMatrix(params);
    if (!params.save_path.empty()) {
        Common::CreateFolders(params.save_path, "save path");
    }
    holdSavePath(params, lock);
    Common::logging::initLogging(params.save_path, "quarro_basecaller_1d2", "quarro_basecaller__1d2_verbose",
                                 params.quiet, params.verbose_logs, params.trace_categories_logs);
    return std::nullopt;
}

}  // namespace

void Print1D2VersionBanner() {
    std::cout << ": Quarro 1D-Squared Basecalling Software, (C) The Quarro Developers. Version "
              << GetVersionString() << std::endl;
}

int Basecaller1D2Main(int argc, const char* const* argv) {
    Basecall1D2Params params;
    std::unique_ptr<AsyncCaller::WorkflowCatalogue> catalogue;
    std::optional<SaveFolderLock> lock;  // held until the program ends
    return RunBasecallingProgram<Basecaller1D2>(params, "OVK Quarro 1d-squared basecalling software version",
                                                [&] { return startUp(params, argc, argv, catalogue, lock); });
}

}  // namespace Quarro

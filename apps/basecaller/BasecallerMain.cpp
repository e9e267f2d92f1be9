#include "apps/basecaller/BasecallerMain.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "apps/basecall_common/SaveFolderLock.h"
#include "apps/basecall_common/StartUpSteps.h"
#include "apps/basecall_common/WorkflowCatalogue.h"
#include "apps/basecaller/Basecaller.h"
#include "apps/basecaller/ClientParams.h"
#include "common/Folders.h"
#include "common/logger/Log.h"
#include "common/logger/Logging.h"

namespace Quarro {

namespace fs = boost::filesystem;
using Common::logging::EscapeForLog;

namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Usage reports go over https only; a URL of another scheme would only
// fail after the whole run, so it is refused before anything is written.
// The URL itself is not shown: it may carry credentials.
void refuseInsecurePingUrl(const ClientParams& params) {
    if (params.disable_pings || params.ping_url.empty()) {
        return;
    }
    constexpr std::string_view kScheme = "https://";
    const std::string& url = params.ping_url;
    const bool https = url.size() > kScheme.size() &&
                       std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
                           return a == std::tolower(static_cast<unsigned char>(b));
                       });
    if (!https) {
        throw std::runtime_error(
            "Invalid ping_url: usage reports are sent over https only, so it must begin with "
            "\"https://\".");
    }
}

// Steps up to the run; an exit code when start-up ends the program, none
// to go on with the run.
std::optional<int> startUp(ClientParams& params, int argc, const char* const* argv,
                           std::unique_ptr<AsyncCaller::WorkflowCatalogue>& catalogue,
                           std::optional<SaveFolderLock>& lock) {
    const std::uint32_t status = params.Parse(nullptr, "", argc, argv, "");
    if (const std::optional<int> code =
            AnswerRequests(params, status, params.print_workflows, {PrintVersionBanner}, catalogue)) {
        return code;
    }

    ChooseCallerMode(params, params.service_mode);
    catalogue->SelectConfig(params, argc, argv);
    params.CheckRunnable();
    refuseInsecurePingUrl(params);
    // An empty save path would put the log and the summary into the current
    // folder before anything else fails.
    if (params.save_path.empty()) {
        throw std::runtime_error("The save path is empty: give the folder for the output with -s.");
    }
    // Checked before the save path is made, so a mistyped name leaves no
    // log or empty summary behind.
    if (!params.input_path.empty()) {
        boost::system::error_code error;
        if (!fs::is_directory(params.input_path, error)) {
            throw std::runtime_error("Input path " + EscapeForLog(Quoted(params.input_path)) +
                                     " is not an existing folder.");
        }
    }
    if (!params.service_mode && params.model_file.empty()) {
        throw std::runtime_error(
            "No model file: the configuration names no \"model_file\" (give one with -c, "
            "--flowcell and --kit, or --model_file).");
    }
    // The save path is made, and held against a second run, before anything
    // is written into it.
    Common::CreateFolders(params.save_path, "save path");
    lock.emplace(params.save_path);
    if (fs::path(params.model_file).parent_path().empty()) {
        params.model_file = (params.GetDataPath() / params.model_file).string();
    }
    if (!params.barcoding.barcode_kits.empty()) {
        // The barcoding file overrides settings, but where usage reports go is
        // the user's choice alone.
        const std::string configFile = params.configFile;
        const std::string pingUrl = params.ping_url;
        AsyncCaller::BasecallParams::LoadConfigFile(
            params, (params.GetDataPath() / "barcoding" / "configuration.cfg").string(), 0, nullptr);
        params.configFile = configFile;
        params.ping_url = pingUrl;
        params.barcoding.Validate();
        // The file may set what the command line's checks bounded (the
        // barcoding threads among them).
        params.CheckRunnable();
    }
    Common::logging::initLogging(params.save_path, "quarro_basecaller", "quarro_basecaller_verbose",
                                 params.quiet, params.verbose_logs, params.trace_categories_logs);
    return std::nullopt;
}

}  // namespace

void PrintVersionBanner() {
    std::cout << ": Quarro Basecalling Software, (C) The Quarro Developers. Version " << GetVersionString()
              << std::endl;
}

int BasecallerMain(int argc, const char* const* argv) {
    ClientParams params;
    std::unique_ptr<AsyncCaller::WorkflowCatalogue> catalogue;
    std::optional<SaveFolderLock> lock;  // held until the program ends
    return RunBasecallingProgram<Basecaller>(params, "OVK Quarro basecalling software version",
                                             [&] { return startUp(params, argc, argv, catalogue, lock); });
}

}  // namespace Quarro

/*
 * Decides whether a program answers its command line and ends or goes on to its run, and in which
 * mode it calls reads. An empty optional means go on and a value is the exit code, so steps can be
 * chained by returning the first code. GuardedStartUp turns exceptions from such steps into -1 on
 * standard error, while LogRunFailure does the same for the later run through the log.
 */
#include "apps/basecall_common/StartUpSteps.h"

#include <exception>
#include <iostream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

namespace Quarro {

namespace {

constexpr std::uint32_t kMissingOrInvalid = Common::Parameters::MissingOrInvalid;
constexpr std::uint32_t kHelp = Common::Parameters::HelpRequested;
constexpr std::uint32_t kVersion = Common::Parameters::VersionRequested;

}  // namespace

std::optional<int> AnswerRequests(const Common::Parameters& params, std::uint32_t status, bool printWorkflows,
                                  const StartUpRules& rules,
                                  std::unique_ptr<AsyncCaller::WorkflowCatalogue>& catalogue) {
    bool stop = false;
    if (status & kHelp) {
        rules.printBanner();
        std::cout << params.GetInfoText() << std::endl;
        stop = true;
    }
    // Help and version together print the version line twice; a version
    // request with a complete command line goes on to the run.
    if (status & kVersion) {
        rules.printBanner();
        if (status & kMissingOrInvalid) {
            stop = true;
        }
    }
    // With a workflow listing also asked for, the return waits until the catalogue has been
    // printed.
    if (stop && !printWorkflows) {
        return 0;
    }
    // The workflows can be listed without the options a run needs.
    const bool optionsFirst = rules.strictOptions && !printWorkflows;
    // Option errors are answered at one of two places: here for a strict program, or after the
    // catalogue for the others and for a listing.
    if (optionsFirst) {
        if (const std::optional<int> code = AnswerOptionErrors(params, status, true)) {
            return code;
        }
    }
    if (!boost::filesystem::exists(params.GetDataPath())) {
        std::cerr << "Selected data path " << params.GetDataPath() << " does not exist!  Exiting."
                  << std::endl;
        return -1;
    }
    catalogue = std::make_unique<AsyncCaller::WorkflowCatalogue>(params.GetDataPath().string());
    if (printWorkflows) {
        catalogue->Print();
        // A listing ends the program when help was asked for or the options are incomplete; with a
        // complete command line the run can go on after it.
        if ((status & kMissingOrInvalid) || stop) {
            return 0;
        }
    }
    if (!optionsFirst) {
        return AnswerOptionErrors(params, status, rules.strictOptions);
    }
    return std::nullopt;
}

std::optional<int> GuardedStartUp(const std::function<std::optional<int>()>& startUp) {
    try {
        return startUp();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return -1;
    } catch (...) {
        std::cerr << "Unknown error during start-up." << std::endl;
        return -1;
    }
}

std::optional<int> AnswerOptionErrors(const Common::Parameters& params, std::uint32_t status, bool strict) {
    // A version request alone is nothing to report. Any other bit prints the usage, yet
    // kMissingOrInvalid with an empty error text gives -1 only when strict.
    if (status == 0 || status == kVersion) {
        return std::nullopt;
    }
    std::cout << params.GetInfoText() << std::endl;
    std::cerr << params.GetErrorText() << std::endl;
    if (!params.GetErrorText().empty() || (strict && (status & kMissingOrInvalid))) {
        return -1;
    }
    return std::nullopt;
}

int LogRunFailure(const char* trailer) noexcept {
    try {
        try {
            // Rethrows the exception the caller is handling to learn its type; with none being
            // handled, this bare throw would end the process through std::terminate.
            throw;
        } catch (const std::exception& e) {
            // A text's own closing line end is no content: the record ends
            // the line.
            std::string text = e.what();
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
                text.pop_back();
            }
            QLOG_MAIN(error) << Common::logging::EscapeForLog(text);
        } catch (...) {
            QLOG_MAIN(error) << "Unknown error.";
        }
        QLOG_MAIN(warning) << trailer;
    } catch (...) {
        // Logging itself failed; the exit code still tells.
    }
    return -1;
}

void ChooseCallerMode(AsyncCaller::BasecallParams& params, bool& serviceMode) {
    params.cpu_mode = true;
    params.gpu_mode = false;
    serviceMode = false;
    if (!params.port.empty()) {
        params.cpu_mode = false;
        serviceMode = true;
    }
    // A device is refused even with a port given, after the mode flags have already been set.
    if (!params.device.empty()) {
        throw std::runtime_error("This build does not support GPU basecalling mode.");
    }
}

}  // namespace Quarro

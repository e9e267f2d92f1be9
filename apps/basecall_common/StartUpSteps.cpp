#include "apps/basecall_common/StartUpSteps.h"

#include <exception>
#include <iostream>
#include <stdexcept>

namespace Quarro {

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

std::optional<int> AnswerOptionErrors(const Common::Parameters& params, std::uint32_t status) {
    if (status == 0 || status == Common::Parameters::VersionRequested) {
        return std::nullopt;
    }
    std::cout << params.GetInfoText() << std::endl;
    std::cerr << params.GetErrorText() << std::endl;
    if (!params.GetErrorText().empty()) {
        return -1;
    }
    return std::nullopt;
}

void ChooseCallerMode(AsyncCaller::BasecallParams& params, bool& serviceMode) {
    params.cpu_mode = true;
    params.gpu_mode = false;
    serviceMode = false;
    if (!params.port.empty()) {
        params.cpu_mode = false;
        serviceMode = true;
    }
    if (!params.device.empty()) {
        throw std::runtime_error("This build does not support GPU basecalling mode.");
    }
}

}  // namespace Quarro

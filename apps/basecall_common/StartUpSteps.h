#pragma once
// Start-up steps the basecalling programs share: the answer to what start-up
// throws, to option errors, and the choice of where reads are called.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "apps/basecall_common/BasecallParams.h"
#include "common/Parameters.h"
#include "common/Version.h"
#include "common/logger/Log.h"
#include "ipc/ClientBase.h"

namespace Quarro {

// Runs a program's start-up; what it throws is shown on standard error and
// ends the program with -1. An exit code ends the program, none goes on.
std::optional<int> GuardedStartUp(const std::function<std::optional<int>()>& startUp);

// After a parse that found anything to report: the usage on standard
// output and the errors on standard error, and -1 when there are errors.
std::optional<int> AnswerOptionErrors(const Common::Parameters& params, std::uint32_t status);

// Reads are called on the CPU, or by a service when a port is given; this
// build has no GPU mode, so a device is refused.
void ChooseCallerMode(AsyncCaller::BasecallParams& params, bool& serviceMode);

// Settings labels are padded to one width so the values line up.
inline std::string SettingsLabel(const std::string& text) {
    std::string padded = text;
    padded.resize(std::max<std::size_t>(padded.size(), 20), ' ');
    return padded;
}

// The settings a run starts with, under the program's heading line, for the
// main log. A service-mode run has no model file or runner settings of its
// own and names the service instead. Params: either program's parameter set.
template <class Params>
std::string SettingsRecord(const std::string& heading, const Params& params) {
    using Common::logging::EscapeForLog;
    std::ostringstream out;
    out << heading << " " << GetVersionString() << "\n";
    out << SettingsLabel("config file:") << EscapeForLog(params.configFile) << "\n";
    if (!params.service_mode) {
        out << SettingsLabel("model file:") << EscapeForLog(params.model_file) << "\n";
    }
    out << SettingsLabel("input path:") << EscapeForLog(params.input_path) << "\n";
    out << SettingsLabel("save path:") << EscapeForLog(params.save_path) << "\n";
    out << SettingsLabel("chunk size:") << params.chunk_size << "\n";
    if (!params.service_mode) {
        out << SettingsLabel("chunks per runner:") << params.chunks_per_runner << "\n";
    }
    if (params.qscore_filtering) {
        out << SettingsLabel("minimum qscore:") << params.min_qscore << "\n";
    }
    out << SettingsLabel("records per file:") << params.records_per_fastq << "\n";
    if (params.compress_fastq) {
        out << SettingsLabel("fastq compression:") << "ON\n";
    }
    out << SettingsLabel("num basecallers:") << params.num_callers << "\n";
    if (params.cpu_mode) {
        out << SettingsLabel("cpu mode:") << "ON\n";
        out << SettingsLabel("threads per caller:") << params.cpu_threads_per_caller << "\n";
    } else {
        out << SettingsLabel("service address:")
            << EscapeForLog(IpcTools::ClientBase::MakeEndpoint(params.port)) << "\n";
    }
    return out.str();
}

}  // namespace Quarro

#pragma once
// Start-up steps the basecalling programs share: the answers to help,
// version and workflow requests and to option errors, the answer to what
// start-up throws, the choice of where reads are called, the settings record
// and the trailer of a failed run.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "apps/basecall_common/BasecallParams.h"
#include "apps/basecall_common/WorkflowCatalogue.h"
#include "common/Parameters.h"
#include "common/Version.h"
#include "common/logger/Log.h"
#include "ipc/ClientBase.h"

namespace Quarro {

// A program's records of its own start and end carry the entry point's
// name, as a log statement of main would: this is main's work, done by the
// functions main calls.
inline constexpr const char* kMainFunction = "int main(int, char**)";

#define QLOG_MAIN(tag)                                                                                    \
    for (::boost::log::record qlog_main_record = ::Common::logging::detail::OpenRecord(                   \
             ::Common::logging::tag::get(), ::Common::logging::attributes::tag, ::Quarro::kMainFunction); \
         !!qlog_main_record;)                                                                             \
    ::Common::logging::detail::RecordPump(::Common::logging::tag::get(), qlog_main_record,                \
                                          ::Common::logging::attributes::tag)                             \
        .stream()

// How a program's start-up answers its command line.
struct StartUpRules {
    // The program's version line, which help and version requests print.
    std::function<void()> printBanner;
    // Option errors, and a failed check of the values (status bit 0x01 with
    // no error text), end the start before the data path is looked at,
    // unless the workflows are to be listed: a long-running service must
    // not start on values it refused.
    bool strictOptions = false;
};

// The informational part of a start-up after `params.Parse` returned
// `status`: help and version requests, the data path check, the workflow
// catalogue of the data path (kept in `catalogue`) and its listing when
// `printWorkflows`, then the option errors. An exit code when that ends the
// program, none to go on with the run. Errors of the file system or of the
// catalogue propagate.
std::optional<int> AnswerRequests(const Common::Parameters& params, std::uint32_t status, bool printWorkflows,
                                  const StartUpRules& rules,
                                  std::unique_ptr<AsyncCaller::WorkflowCatalogue>& catalogue);

// Runs a program's start-up; what it throws is shown on standard error and
// ends the program with -1. An exit code ends the program, none goes on.
std::optional<int> GuardedStartUp(const std::function<std::optional<int>()>& startUp);

// After a parse that found anything to report: the usage on standard
// output and the errors on standard error, and -1 when there are errors
// (with `strict`, also after a failed check of the values).
std::optional<int> AnswerOptionErrors(const Common::Parameters& params, std::uint32_t status,
                                      bool strict = false);

// For a catch block around a program's run: the exception being handled on
// the error channel (without its closing line end, the rest escaped, as it
// may quote input), then `trailer` on the warning channel. Returns -1, the
// exit code of a failed run.
int LogRunFailure(const char* trailer) noexcept;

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

// A basecalling program's main after its parameter set is made: `startUp`
// (guarded), the settings record under `heading`, one Program built from the
// parameters through Setup and Run, and the closing record or the trailer
// of a failed run. Returns the exit code.
template <class Program, class Params>
int RunBasecallingProgram(const Params& params, const std::string& heading,
                          const std::function<std::optional<int>()>& startUp) {
    if (const std::optional<int> code = GuardedStartUp(startUp)) {
        return *code;
    }
    try {
        QLOG_MAIN(message) << SettingsRecord(heading, params);
        {
            Program program(params);
            program.Setup();
            program.Run();
        }
        QLOG_MAIN(message) << "Basecalling completed successfully.";
        return 0;
    } catch (...) {
        return LogRunFailure("An error occurred in the basecaller. Aborting.");
    }
}

}  // namespace Quarro

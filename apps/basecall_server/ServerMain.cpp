#include "apps/basecall_server/ServerMain.h"

#include <pmmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <zmq.hpp>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "apps/basecall_common/StartUpSteps.h"
#include "apps/basecall_common/WorkflowCatalogue.h"
#include "apps/basecall_server/ServerBarcoding.h"
#include "apps/basecall_server/ServerParams.h"
#include "apps/basecall_server/SocketDataHandler.h"
#include "common/Version.h"
#include "common/logger/Log.h"
#include "common/logger/Logging.h"
#include "nn/loader/BasecallConfig.h"
#include "nn/loader/BasecallConfigManager.h"
#include "pipeline/BufferedCaller.h"
#include "pipeline/ParallelCaller.h"
#include "pipeline/Pipeline.h"

namespace Quarro {

volatile std::sig_atomic_t receivedSignal = 0;

namespace fs = boost::filesystem;
using Common::logging::EscapeForLog;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// Rotated log files kept (5 MiB each): 100 MiB beside the files written.
constexpr std::size_t kMaxRotatedLogFiles = 20;

// Denormal floats would slow the network down by orders of magnitude;
// every thread started later inherits the mode.
void FlushDenormals() {
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
}

// SIGTERM (what a service manager sends) ends the server as SIGINT does.
void InstallSigintHandler() {
    struct sigaction action {};
    action.sa_handler = SigintHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StopSignalled() { return receivedSignal == SIGINT || receivedSignal == SIGTERM; }

std::string StartupRecord(const ServerParams& params) {
    std::ostringstream out;
    out << "OVK Quarro basecall server software version " << GetVersionString() << "\n";
    out << "config file:        " << EscapeForLog(params.GetConfigFile()) << "\n";
    out << "model file:         " << EscapeForLog(params.model_file) << "\n";
    out << "log path:           " << EscapeForLog(params.log_path) << "\n";
    out << "chunk size:         " << params.chunk_size << "\n";
    out << "chunks per runner:  " << params.chunks_per_runner << "\n";
    out << "max queued reads:   " << params.max_queued_reads << "\n";
    out << "num basecallers:    " << params.num_callers << "\n";
    out << "num socket threads: " << params.ipc_threads << "\n";
    out << "max returned events: " << params.max_block_size << "\n";
    out << "client timeout:     " << params.client_timeout << " s\n";
    out << "partial read timeout: " << params.partial_read_timeout << " s\n";
    out << "max input memory:   " << params.max_input_mb << " MB\n";
    out << "max output memory:  " << params.max_output_mb << " MB\n";
    out << "max request size:   " << params.max_request_mb << " MB\n";
    out << "cpu mode:           ON\n";
    out << "threads per caller: " << params.cpu_threads_per_caller << "\n";
    return out.str();
}

// Steps up to logging; an exit code when start-up ends the program.
std::optional<int> StartUp(ServerParams& params, int argc, const char* const* argv,
                           std::unique_ptr<AsyncCaller::WorkflowCatalogue>& catalogue) {
    std::uint32_t status = params.Parse(nullptr, "", argc, argv, "");
    // A server started with no option at all is a start without its port and
    // log folder, not a request for help: the usage and the missing options
    // are shown and the start fails.
    if (argc <= 1) {
        status &= ~Common::Parameters::HelpRequested;
    }
    // Option errors come before anything else is looked at, unless the
    // workflows are to be listed, which works without the required options.
    const StartUpRules rules{PrintServerVersionBanner, true};
    if (const std::optional<int> code =
            AnswerRequests(params, status, params.print_workflows, rules, catalogue)) {
        return code;
    }

    params.cpu_mode = true;
    params.gpu_mode = false;
    if (!params.device.empty()) {
        throw std::runtime_error("This build does not support GPU basecalling mode.");
    }
    catalogue->SelectConfig(params, argc, argv);
    if (params.model_file.empty()) {
        std::cerr << "No model file provided. Cannot continue." << std::endl;
        return -1;
    }
    params.CheckRunnable();
    if (!params.log_path.empty() && !fs::exists(params.log_path)) {
        fs::create_directories(params.log_path);
    }
    if (fs::path(params.model_file).parent_path().empty()) {
        params.model_file = (params.GetDataPath() / params.model_file).string();
    }
    // A flood of requests must not fill the disk with logs.
    Common::logging::initLogging(params.log_path, "quarro_basecall_server", "quarro_basecall_server_verbose",
                                 params.quiet, params.verbose_logs, params.trace_categories_logs,
                                 kMaxRotatedLogFiles);
    return std::nullopt;
}

// Everything the service runs on, in the order it is built; released in
// the reverse order, the handler before the parallel caller.
struct Service {
    std::shared_ptr<BasecallCore::BasecallConfigManager> configs;
    std::shared_ptr<BasecallPipeline::Pipeline> pipeline;
    std::shared_ptr<BasecallPipeline::ParallelCaller> parallelCaller;
    std::unique_ptr<BasecallService::SocketDataHandler> handler;
};

// The first configuration, the barcoding stage, the handler on its port,
// the callers and the parallel caller.
void BuildService(ServerParams& params, int argc, const char* const* argv, Service& service) {
    const std::string name = fs::path(params.GetConfigFile()).stem().string();
    if (name.size() > BasecallService::SocketDataHandler::kMaxConfigNameLength) {
        throw std::runtime_error("Config name " + name + " is too long to transmit");
    }
    service.configs = std::make_shared<BasecallCore::BasecallConfigManager>();
    auto config = std::make_shared<BasecallCore::BasecallConfig>(name, params.model_file,
                                                                 AsyncCaller::CallSettingsOf(params));
    service.configs->AddConfig(config);

    // The barcoding file overrides earlier values; the configuration keeps
    // its name.
    const std::string configFile = params.GetConfigFile();
    AsyncCaller::BasecallParams::LoadConfigFile(
        params, (params.GetDataPath() / "barcoding" / "configuration.cfg").string(), 0, nullptr);
    params.configFile = configFile;
    params.barcoding.Validate();

    service.pipeline = std::make_shared<BasecallPipeline::Pipeline>();
    ServerBarcoding barcoding = MakeServerBarcoding(params);
    if (barcoding.stage) {
        service.pipeline->AddNode(barcoding.stage);
    }

    try {
        service.handler = std::make_unique<BasecallService::SocketDataHandler>(
            service.configs, params.max_queued_reads, params.max_block_size, params.port, params.ipc_threads,
            0, argc, argv, barcoding.kits, params);
    } catch (const zmq::error_t& error) {
        // ZeroMQ's own text ("Address already in use") names no port.
        throw std::runtime_error("Could not listen on " +
                                 IpcTools::ServerBase::MakeEndpoint(params.port).address + " (--port " +
                                 params.port + "): " + error.what());
    }
    QLOG_MESSAGE << "Starting server on port: " << service.handler->Port();

    service.parallelCaller = std::make_shared<BasecallPipeline::ParallelCaller>(
        service.handler.get(), params, BasecallPipeline::MakeCpuCallers(params, config), service.pipeline);
    service.handler->SetParallelCaller(service.parallelCaller);
}

// Stops what runs, never throwing: the parallel caller (which calls the
// handler) before the handler. The IO thread is joined before the handler
// goes: a Stop that came first makes Run return at once, and a thread that
// had not yet entered Run must not find its handler destroyed.
void TearDown(Service& service, std::thread& io) {
    if (service.handler) {
        service.handler->Stop();
    }
    if (service.parallelCaller) {
        try {
            service.parallelCaller->Stop();
        } catch (const std::exception& e) {
            QLOG_ERROR << EscapeForLog(e.what());
        }
    }
    if (io.joinable()) {
        io.join();
    }
    service.handler.reset();
}

}  // namespace

void SigintHandler(int signal) { receivedSignal = signal; }

void ServerIoThread(BasecallService::SocketDataHandler& handler, std::string& error) {
    try {
        handler.Run();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Unknown exception thrown.";
    }
}

void PrintServerVersionBanner() {
    std::cout << ": Quarro Basecall Service Software, (C) The Quarro Developers. Version "
              << GetVersionString() << std::endl;
}

int ServerMain(int argc, const char* const* argv) {
    FlushDenormals();
    ServerParams params;
    std::unique_ptr<AsyncCaller::WorkflowCatalogue> catalogue;
    if (const std::optional<int> code =
            GuardedStartUp([&] { return StartUp(params, argc, argv, catalogue); })) {
        return *code;
    }

    Service service;
    std::thread io;
    std::string ioThreadError;
    std::atomic<bool> ioThreadDone{false};
    try {
        QLOG_MESSAGE << StartupRecord(params);
        InstallSigintHandler();
        BuildService(params, argc, argv, service);
    } catch (...) {
        LogRunFailure("An error occurred initialising the basecaller. Aborting.");
        TearDown(service, io);
        return -1;
    }

    try {
        // The thread gets the handler itself, not the owning pointer.
        BasecallService::SocketDataHandler* handler = service.handler.get();
        io = std::thread([handler, &ioThreadError, &ioThreadDone] {
            ServerIoThread(*handler, ioThreadError);
            ioThreadDone = true;
        });
        // A Run that failed leaves no service to wait for.
        while (service.parallelCaller->IsRunning() && !StopSignalled() &&
               !(ioThreadDone && !ioThreadError.empty())) {
            std::this_thread::sleep_for(kPollInterval);
        }
        if (StopSignalled()) {
            QLOG_MESSAGE << (receivedSignal == SIGINT ? "SIGINT" : "SIGTERM")
                         << " received. Terminating server.";
        }
        service.handler->Stop();
        service.parallelCaller->Stop();
        io.join();
        service.handler.reset();
    } catch (...) {
        LogRunFailure("An error occurred in the basecaller. Aborting.");
        TearDown(service, io);
        return -1;
    }

    if (!ioThreadError.empty()) {
        QLOG_ERROR << EscapeForLog(ioThreadError);
        QLOG_WARNING << "An error occurred in the basecall server IO thread. Aborting.";
        return -1;
    }
    if (StopSignalled()) {
        QLOG_WARNING << "The basecall server has been terminated.";
        return -1;
    }
    QLOG_MESSAGE << "The basecall server has shut down successfully.";
    return 0;
}

}  // namespace Quarro

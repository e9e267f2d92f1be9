#pragma once
// The program quarro_basecall_server: options, informational requests,
// data path and configuration, logging, the first configuration, the
// barcoding stage, the request handler on its port, the CPU callers and
// the parallel caller; then it serves on an IO thread until a client sends
// "terminate" (exit 0), SIGINT arrives or something fails (exit -1).

#include <csignal>
#include <string>

namespace BasecallService {
class SocketDataHandler;
}

namespace Quarro {

// The signal number SigintHandler last received; 0 before any.
extern volatile std::sig_atomic_t receivedSignal;

void SigintHandler(int signal);

// Runs the service of `handler`; a failure's text goes into `error` (never
// throws).
void ServerIoThread(BasecallService::SocketDataHandler& handler, std::string& error);

// The version line of the help and version requests, on standard output.
void PrintServerVersionBanner();

// Never lets an exception escape; returns the exit code.
int ServerMain(int argc, const char* const* argv);

}  // namespace Quarro

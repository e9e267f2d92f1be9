// bench-links: basecall_server_app
// Request round trips through the basecall server's socket base and
// request handler on the loopback interface: "get_statistics" (the
// lightest request a client polls with) and a refused "connect" with an
// unrecognised "disconnect" (no configuration is loaded), from
// one or several REQ clients at once, with two request workers.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apps/basecall_server/ServerParams.h"
#include "apps/basecall_server/SocketDataHandler.h"
#include "common/logger/LoggerGroup.h"
#include "ipc/ClientBase.h"
#include "ipc/Message.h"
#include "ipc/ServicePayloads.h"

namespace {

// One server for the whole run, serving on an IO thread of its own.
class BenchServer {
 public:
  BenchServer() {
    Common::logging::disableLogging();
    char folder[] = "/tmp/quarro-server-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
      std::abort();
    }
    folder_ = folder;
    texts_ = {"bench", "--port", "auto", "--log_path", folder, "--data_path", folder};
    for (const auto& text : texts_) {
      argv_.push_back(text.c_str());
    }
    params_.Parse(nullptr, "", static_cast<int>(argv_.size()), argv_.data(), "");
    auto configs = std::make_shared<BasecallCore::BasecallConfigManager>();
    handler_ = std::make_unique<BasecallService::SocketDataHandler>(
        configs, 2000, 50000, "auto", 2, 0, static_cast<int>(argv_.size()), argv_.data(),
        std::set<std::string>{}, params_);
    io_ = std::thread([handler = handler_.get()] { handler->Run(); });
  }
  ~BenchServer() {
    handler_.reset();
    io_.join();
    rmdir(folder_.c_str());
  }
  std::string Port() const { return handler_->Port(); }

 private:
  std::string folder_;
  std::vector<std::string> texts_;
  std::vector<const char*> argv_;
  Quarro::ServerParams params_;
  std::unique_ptr<BasecallService::SocketDataHandler> handler_;
  std::thread io_;
};

BenchServer& Server() {
  static BenchServer server;
  return server;
}

void BM_GetStatistics(benchmark::State& state) {
  IpcTools::ClientBase client("127.0.0.1:" + Server().Port(), 5000);
  for (auto _ : state) {
    IpcTools::Message request(0, "get_statistics");
    IpcTools::Message reply;
    if (!client.Request(request, reply)) {
      state.SkipWithError("no reply");
      break;
    }
    benchmark::DoNotOptimize(reply.DataSize());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetStatistics)->Threads(1)->Threads(4)->UseRealTime();

void BM_ConnectDisconnect(benchmark::State& state) {
  IpcTools::ClientBase client("127.0.0.1:" + Server().Port(), 5000);
  for (auto _ : state) {
    IpcTools::Message connect = IpcTools::MakeConnectRequest("absent");
    IpcTools::Message reply;
    if (!client.Request(connect, reply)) {
      state.SkipWithError("no reply");
      break;
    }
    IpcTools::Message disconnect(reply.ClientId(), "disconnect");
    if (!client.Request(disconnect, reply)) {
      state.SkipWithError("no reply");
      break;
    }
  }
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_ConnectDisconnect)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

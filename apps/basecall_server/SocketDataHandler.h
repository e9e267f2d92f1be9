#pragma once
// The centre of quarro_basecall_server: the request handler of its ZeroMQ
// service (HandleRequest, on the request worker threads) and the data
// handler of its parallel caller (IsActive, GetRead, PassCalledRead). It
// keeps the client table, the input queues of complete reads, one output
// queue of called reads per client, and the loaded configurations, and
// loads further configurations on a thread of its own.
//
// Locks, when several are held, are taken together (std::scoped_lock) or
// in the order client, input, output, configuration; the loading-name and
// future mutexes are never held with another.

#include <atomic>
#include <cstdint>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "apps/basecall_server/ServerBase.h"
#include "nn/loader/BasecallConfigManager.h"
#include "pipeline/DataHandler.h"
#include "pipeline/ParallelCaller.h"
#include "pipeline/ReadHolder.h"

namespace Quarro {
class ServerParams;
}

namespace BasecallService {

class SocketDataHandler : public AsyncCaller::DataHandler, public IpcTools::ServerBase {
 public:
  // Binds the port (ServerBase). `params` are the server's parameters:
  // their data path holds the configurations "load_config" names, and a
  // load applies its file to a copy of them. `params`, `argv` and the
  // manager must outlive the handler.
  SocketDataHandler(std::shared_ptr<BasecallCore::BasecallConfigManager> configManager,
                    std::uint64_t maxQueuedReads, std::uint64_t maxBlockSize,
                    const std::string& port, std::uint64_t numThreads, std::uint32_t timeout,
                    int argc, const char* const* argv, const std::set<std::string>& barcodeKits,
                    const Quarro::ServerParams& params);
  // Ends the service and waits for it and for a running configuration
  // load before anything the request workers use goes away.
  ~SocketDataHandler() override;

  // Stores the parallel caller the first time; false afterwards.
  bool SetParallelCaller(std::shared_ptr<BasecallPipeline::ParallelCaller> caller);

  bool IsActive() override;
  bool GetRead(std::int32_t priority, AsyncCaller::ReadHolder& read) override;
  void PassCalledRead(AsyncCaller::ReadHolder& read, int worker) override;

  // False only after "terminate".
  bool HandleRequest(const IpcTools::Message& request, IpcTools::Message& reply) override;

  // Longest configuration name the configuration list can carry.
  static constexpr std::size_t kMaxConfigNameLength = 63;

 private:
  struct ClientInfo {
    std::uint64_t configId = 0;
    std::string barcodeKits;  // the known kits asked for, blank-separated
    bool trimBarcodes = false;
  };

  void getStatistics(IpcTools::Message& reply);
  void getConfigs(IpcTools::Message& reply);
  void handleLoadConfigMsg(const IpcTools::Message& request, IpcTools::Message& reply);
  void connect(const IpcTools::Message& request, IpcTools::Message& reply);
  void disconnect(const IpcTools::Message& request, IpcTools::Message& reply);
  bool terminate(const IpcTools::Message& request, IpcTools::Message& reply);
  bool loadConfigFile(const std::string& path);
  void startLoad(const std::string& path);

  std::list<std::unique_ptr<AsyncCaller::ReadHolder>> inputQueue;
  std::list<std::unique_ptr<AsyncCaller::ReadHolder>> priorityInputQueue;
  std::map<std::uint16_t, std::list<std::unique_ptr<AsyncCaller::ReadHolder>>> outputQueueMap;
  std::map<std::uint16_t, std::uint64_t> inFlightCount;
  std::map<std::uint16_t, ClientInfo> clientInfoMap;
  // The read exchange's limits, kept from construction for it.
  [[maybe_unused]] std::uint64_t maxQueuedReads;
  [[maybe_unused]] std::uint64_t maxBlockSize;
  std::shared_ptr<BasecallCore::BasecallConfigManager> configManager;
  std::mutex inputMutex;
  std::mutex outputMutex;
  std::mutex clientMutex;
  std::mutex configMutex;
  std::atomic<std::uint16_t> nextClientId{0};
  std::atomic<bool> configLoading{false};
  std::mutex loadingNameMutex;
  std::string loadingConfigName;
  std::mutex parallelCallerMutex;
  std::shared_ptr<BasecallPipeline::ParallelCaller> parallelCaller;
  std::mutex futureMutex;
  std::future<bool> configLoadFuture;
  int argc;
  const char* const* argv;
  std::set<std::string> knownBarcodeKits;
  const Quarro::ServerParams& params;
};

} // namespace BasecallService

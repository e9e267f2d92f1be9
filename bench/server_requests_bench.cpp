// bench-links: basecall_server_app
// Request round trips through the basecall server's socket base and
// request handler on the loopback interface: "get_statistics" (the
// lightest request a client polls with) and a refused "connect" with an
// unrecognised "disconnect" (no configuration is loaded), from
// one or several REQ clients at once, with two request workers. And the
// read exchange in the process: a raw read passed in, taken as the
// parallel caller takes it, its call handed back and fetched.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apps/basecall_server/ServerParams.h"
#include "apps/basecall_server/SocketDataHandler.h"
#include "common/logger/LoggerGroup.h"
#include "ipc/ClientBase.h"
#include "ipc/RawRead1dMessageData.h"
#include "ipc/Message.h"
#include "ipc/ServicePayloads.h"
#include "nn/loader/BasecallConfig.h"
#include "pipeline/ReadHolder1D.h"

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

// One read of range(0) samples and a call of a fifth as many events, with
// 40 posterior columns, through the handler as its threads would pass it;
// the handler is not serving, so no socket takes part.
void BM_ReadExchange(benchmark::State& state) {
    const auto samples = static_cast<std::uint32_t>(state.range(0));
    Common::logging::disableLogging();
    char folder[] = "/tmp/quarro-exchange-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::abort();
    }
    std::vector<std::string> texts = {"bench", "--port", "auto", "--log_path", folder, "--data_path", folder};
    std::vector<const char*> argv;
    for (const auto& text : texts) {
        argv.push_back(text.c_str());
    }
    Quarro::ServerParams params;
    params.Parse(nullptr, "", static_cast<int>(argv.size()), argv.data(), "");
    // The bundled model, found from this file's own path.
    const std::filesystem::path model =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "dna_qro001_fast.json";
    auto configs = std::make_shared<BasecallCore::BasecallConfigManager>();
    configs->AddConfig(
        std::make_shared<BasecallCore::BasecallConfig>("m", model.string(),
                                                       BasecallCore::CallSettings{.hp_correct = false,
                                                                                  .qscore_offset = 0.0f,
                                                                                  .qscore_scale = 1.0f,
                                                                                  .temp_weight = 1.0f,
                                                                                  .temp_bias = 1.0f,
                                                                                  .stay_penalty = 0.0f}));
    {
        BasecallService::SocketDataHandler handler(configs, 2000, 50000, "auto", 1, 0,
                                                   static_cast<int>(argv.size()), argv.data(),
                                                   std::set<std::string>{}, params);
        IpcTools::Message reply;
        handler.HandleRequest(IpcTools::MakeConnectRequest("m"), reply);
        const std::int32_t id = reply.ClientId();
        std::vector<std::int16_t> signal(samples);
        for (std::uint32_t i = 0; i < samples; ++i) {
            signal[i] = static_cast<std::int16_t>(400 + (i * 37) % 200);
        }
        const std::size_t events = samples / 5;
        std::uint64_t tag = 0;
        for (auto _ : state) {
            IpcTools::Message block(id, 0, 1, "pass_read_1d", "bench-read", ++tag, 0, samples, samples, 0,
                                    1.0f);
            std::memcpy(IpcTools::RawRead1dMessageData(block).SampleBytes().data(), signal.data(),
                        signal.size() * sizeof(std::int16_t));
            handler.HandleRequest(block, reply);
            AsyncCaller::ReadHolder1D read;
            if (!handler.GetRead(0, read)) {
                state.SkipWithError("read not queued");
                break;
            }
            read.moves.assign(events, 1);
            read.state_probs.assign(8 * events, 0);
            read.posterior_columns = 40;
            read.posteriors.assign(40 * events, 0.5f);
            read.sequence.assign(events, 'A');
            read.qstring.assign(events, '5');
            handler.PassCalledRead(read, 0);
            handler.HandleRequest(IpcTools::MakeCallRequest(id, {true, true}), reply);
            benchmark::DoNotOptimize(reply.DataSize());
        }
        state.SetItemsProcessed(state.iterations());
        state.SetBytesProcessed(state.iterations() * std::int64_t{samples} * 2);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ReadExchange)->Arg(4000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

// The request handler in the process, with the bundled model as its first
// configuration and a parallel caller of one CPU caller: clients,
// configurations, loads, statistics and termination, called directly and
// over its port by many clients at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "apps/basecall_server/ServerParams.h"
#include "apps/basecall_server/ServerTestData.h"
#include "apps/basecall_server/SocketDataHandler.h"
#include "common/logger/LoggerGroup.h"
#include "ipc/ClientBase.h"
#include "ipc/Message.h"
#include "ipc/MessageData.h"
#include "ipc/ServicePayloads.h"
#include "ipc/ServiceWords.h"
#include "ipc/support/FrameBytes.h"
#include "ipc/support/FrameProbe.h"
#include "ipc/support/MessageFrames.h"
#include "nn/loader/BasecallConfig.h"
#include "pipeline/BufferedCaller.h"
#include "pipeline/ParallelCaller.h"
#include "pipeline/ReadHolder1D.h"

namespace {

using BasecallService::SocketDataHandler;
using IpcTools::Message;
using namespace std::chrono_literals;
namespace fs = boost::filesystem;

// The handler as the program builds it, serving on an IO thread.
class Harness {
 public:
  explicit Harness(std::set<std::string> kits = {"KIT-A", "KIT-B"}, std::uint64_t threads = 4) {
    Common::logging::disableLogging();
    for (const auto& arg : data_.ServerArgs()) {
      texts_.push_back(arg);
    }
    argv_.push_back("prog");
    for (const auto& text : texts_) {
      argv_.push_back(text.c_str());
    }
    const int argc = static_cast<int>(argv_.size());
    if (params_.Parse(nullptr, "", argc, argv_.data(), "") != 0) {
      throw std::runtime_error(params_.GetErrorText());
    }
    params_.cpu_mode = true;
    params_.model_file = (params_.GetDataPath() / params_.model_file).string();
    configs_ = std::make_shared<BasecallCore::BasecallConfigManager>();
    auto config = std::make_shared<BasecallCore::BasecallConfig>(
        "m", params_.model_file,
        BasecallCore::CallSettings{.hp_correct = params_.hp_correct,
                                   .qscore_offset = params_.qscore_offset,
                                   .qscore_scale = params_.qscore_scale,
                                   .temp_weight = params_.temp_weight,
                                   .temp_bias = params_.temp_bias,
                                   .stay_penalty = params_.stay_penalty});
    configs_->AddConfig(config);
    handler_ = std::make_unique<SocketDataHandler>(configs_, 2000, 50000, "auto", threads, 0,
                                                   argc, argv_.data(), kits, params_);
    parallel_ = std::make_shared<BasecallPipeline::ParallelCaller>(
        handler_.get(), params_, BasecallPipeline::MakeCpuCallers(params_, config), nullptr);
    handler_->SetParallelCaller(parallel_);
    io_ = std::thread([handler = handler_.get()] {
      try {
        handler->Run();
      } catch (...) {
      }
    });
  }
  ~Harness() {
    handler_->Stop();
    parallel_->Stop();
    handler_.reset();
    io_.join();
  }

  SocketDataHandler& Handler() { return *handler_; }
  const server_test::ServerTestData& Data() const { return data_; }
  std::string Address() const { return quarro_test::ipc::LoopbackAddress(handler_->Port()); }
  BasecallPipeline::ParallelCaller& Parallel() { return *parallel_; }

  // One request straight through HandleRequest.
  Message Ask(const Message& request) {
    Message reply;
    EXPECT_TRUE(handler_->HandleRequest(request, reply));
    return reply;
  }
  Message Ask(const quarro_test::ipc::Frame& frame) {
    return Ask(quarro_test::ipc::Parse(frame));
  }

  std::vector<IpcTools::ConfigRecord> Configs() {
    return IpcTools::ReadConfigList(Ask(Message(0, "get_configs")));
  }
  std::uint8_t Load(const std::string& name) {
    const Message reply = Ask(IpcTools::MakeLoadConfigRequest(name));
    EXPECT_EQ(reply.Command(), "loading_config");
    return IpcTools::ReadLoadConfigResult(reply);
  }
  // Waits for `count` configurations to be listed.
  bool WaitForConfigs(std::size_t count, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Configs().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  server_test::ServerTestData data_;
  std::vector<std::string> texts_;
  std::vector<const char*> argv_;
  Quarro::ServerParams params_;
  std::shared_ptr<BasecallCore::BasecallConfigManager> configs_;
  std::unique_ptr<SocketDataHandler> handler_;
  std::shared_ptr<BasecallPipeline::ParallelCaller> parallel_;
  std::thread io_;
};

std::string BadRequestText(const Message& reply) {
  EXPECT_EQ(reply.Command(), "bad_request");
  return IpcTools::ReadPayloadText(reply);
}

Message Connect(Harness& harness, const std::string& registration) {
  return harness.Ask(IpcTools::MakeConnectRequest(registration));
}

TEST(SocketDataHandlerTest, ConnectGivesIdsInOrderAndChecksKitsFirst) {
  Harness harness;
  const struct {
    const char* registration;
    const char* reply;
    int id;  // of an accepted client
  } cases[] = {
      {"m", "connected", 0},
      {"m", "connected", 1},
      {"m:BADKIT:false", "connection_refused_barcode_kit", -1},
      {"absent:BADKIT:true", "connection_refused_barcode_kit", -1},  // kits before the name
      {"m:KIT-A BADKIT:false", "connection_refused_barcode_kit", -1},
      {"absent", "connection_refused_config", -1},
      {"m:KIT-A KIT-B:false", "connected", 2},
      {"m::true", "connected", 3},
      {"m:KIT-B\tKIT-A  KIT-B", "connected", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registration);
    const Message reply = Connect(harness, c.registration);
    EXPECT_EQ(reply.Type(), IpcTools::MessageType::Simple);
    EXPECT_EQ(reply.Command(), c.reply);
    EXPECT_EQ(reply.ClientId(), c.id < 0 ? 0 : c.id);
  }
  const auto statistics = IpcTools::ReadStatistics(harness.Ask(Message(0, "get_statistics")));
  ASSERT_EQ(statistics.clients.size(), 5u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(statistics.clients[i].client_id, i);
    EXPECT_EQ(statistics.clients[i].reads_waiting, 0u);
    EXPECT_EQ(statistics.clients[i].called_reads_waiting, 0u);
  }
}

TEST(SocketDataHandlerTest, RequestsOfTheWrongKindAreBadRequestsNeverAStop) {
  Harness harness;
  const std::string unrecognised = IpcTools::Words::kUnrecognizedRequestText;
  const std::string no_exchange = "The read exchange is not available in this build.";
  using quarro_test::ipc::GeneralFrame;
  using quarro_test::ipc::SimpleFrame;
  const struct {
    const char* what;
    quarro_test::ipc::Frame frame;
    std::string text;
  } cases[] = {
      {"connect as Simple", SimpleFrame(0, "connect"), unrecognised},
      {"get_configs as General", GeneralFrame(0, "get_configs", {0}), unrecognised},
      {"disconnect as General", GeneralFrame(0, "disconnect", {0}), unrecognised},
      {"terminate as General", GeneralFrame(0, "terminate", {0}), unrecognised},
      {"unknown command", SimpleFrame(0, "shutdown"), unrecognised},
      {"connect without NUL", GeneralFrame(0, "connect", {'m'}),
       "Text of \"connect\" message is not null terminated."},
      {"connect, empty payload", GeneralFrame(0, "connect", {}),
       "Text of \"connect\" message is not null terminated."},
      {"load_config, empty payload", GeneralFrame(0, "load_config", {}),
       "Config name of \"load_config\" request is not null terminated."},
      {"load_config without NUL", GeneralFrame(0, "load_config", {'m', '2'}),
       "Config name of \"load_config\" request is not null terminated."},
      {"get_called_read", GeneralFrame(0, "get_called_read", std::vector<std::uint8_t>(8)),
       no_exchange},
      {"get_called_block", GeneralFrame(0, "get_called_block", std::vector<std::uint8_t>(8)),
       no_exchange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BadRequestText(harness.Ask(c.frame)), c.text);
  }
  Message raw(0, 0, 1, "pass_read_1d", "r1", 1, 0, 2, 2, 0, 1.0f);
  EXPECT_EQ(BadRequestText(harness.Ask(raw)), no_exchange);
  EXPECT_TRUE(harness.Handler().IsActive());
  EXPECT_EQ(Connect(harness, "m").Command(), "connected");
}

TEST(SocketDataHandlerTest, DisconnectTwiceAndStatisticsFollowTheTable) {
  Harness harness;
  ASSERT_EQ(Connect(harness, "m").ClientId(), 0);
  ASSERT_EQ(Connect(harness, "m").ClientId(), 1);
  const Message statistics = harness.Ask(Message(0, "get_statistics"));
  EXPECT_EQ(IpcTools::GeneralMessageData(statistics).DataSize(), 40u + 2 * 12u);

  EXPECT_EQ(harness.Ask(Message(0, "disconnect")).Command(), "disconnected");
  EXPECT_EQ(harness.Ask(Message(0, "disconnect")).Command(), "client_not_recognised");
  EXPECT_EQ(harness.Ask(Message(7, "disconnect")).Command(), "client_not_recognised");
  // Only the low 16 bits of the sender's id count.
  EXPECT_EQ(harness.Ask(Message(0x10001, "disconnect")).Command(), "disconnected");
  const auto empty = IpcTools::ReadStatistics(harness.Ask(Message(0, "get_statistics")));
  EXPECT_TRUE(empty.clients.empty());
  // Ids are not given back.
  EXPECT_EQ(Connect(harness, "m").ClientId(), 2);
}

TEST(SocketDataHandlerTest, ClientIdsSkipThoseStillRegistered) {
  Harness harness;
  for (int i = 0; i < 65536; ++i) {
    const Message reply = Connect(harness, "m");
    ASSERT_EQ(reply.ClientId(), i);
  }
  EXPECT_EQ(BadRequestText(Connect(harness, "m")),
            "No free client id: 65536 clients are connected.");
  ASSERT_EQ(harness.Ask(Message(5, "disconnect")).Command(), "disconnected");
  ASSERT_EQ(harness.Ask(Message(9, "disconnect")).Command(), "disconnected");
  EXPECT_EQ(Connect(harness, "m").ClientId(), 5);
  EXPECT_EQ(Connect(harness, "m").ClientId(), 9);
}

TEST(SocketDataHandlerTest, FirstConfigurationIsListed) {
  Harness harness;
  const auto configs = harness.Configs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].name, "m");
  EXPECT_EQ(configs[0].model_type, "flipflop");
  EXPECT_EQ(configs[0].label_length, 1);
  BasecallCore::BasecallConfig model("x", harness.Data().DataPath().string() + "/dna_qro001_fast.json",
                                     BasecallCore::CallSettings{true, 0, 1, 1, 1, 1});
  ASSERT_TRUE(model.is_raw_model);
  EXPECT_EQ(configs[0].stride, model.event_stride);
  EXPECT_FLOAT_EQ(configs[0].qscore_scale, 1.0f);
}

TEST(SocketDataHandlerTest, LoadConfigTakesPlainNamesInsideTheDataPathOnly) {
  Harness harness;
  const fs::path data = harness.Data().DataPath();
  // A configuration outside the data path, and a link to it inside.
  basecaller_test::WriteFile(harness.Data().Root() / "outside.cfg",
                             "model_file = " + (data / "dna_qro001_fast.json").string() + "\n");
  fs::create_symlink(harness.Data().Root() / "outside.cfg", data / "link.cfg");
  fs::create_directories(data / "sub");
  fs::copy_file(data / "m.cfg", data / "sub" / "m3.cfg");
  fs::create_directories(data / "dir.cfg");

  const std::string long_name(64, 'a');
  basecaller_test::WriteFile(data / (long_name + ".cfg"), "");
  for (const std::string& name : std::vector<std::string>{
           "absent", "../m", "../outside", (data / "m").string(), "sub/m3", "sub\\m3", ".", "..",
        "link", "dir", long_name, "m.cfg"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(harness.Load(name), 1);
  }
  EXPECT_EQ(harness.Load("m"), 0);  // already loaded
  EXPECT_EQ(harness.Configs().size(), 1u);

  EXPECT_EQ(harness.Load("m2"), 0);
  ASSERT_TRUE(harness.WaitForConfigs(2));
  const auto configs = harness.Configs();
  EXPECT_EQ(configs[1].name, "m2");
  EXPECT_EQ(configs[1].model_type, "flipflop");
  EXPECT_EQ(harness.Load("m2"), 0);
  EXPECT_EQ(Connect(harness, "m2:KIT-A:true").Command(), "connected");
}

TEST(SocketDataHandlerTest, RefusedLoadAddsNothingAndLaterLoadsStillWork) {
  Harness harness;
  const fs::path data = harness.Data().DataPath();
  // More callers than the server's workers, and a model that does not load.
  basecaller_test::WriteFile(data / "wide.cfg",
                             basecaller_test::ReadFile(data / "m.cfg") + "num_callers = 2\n");
  basecaller_test::WriteFile(data / "broken.cfg", "model_file = broken.json\n");
  basecaller_test::WriteFile(data / "broken.json", "{ not json");
  // Each load starts once the one before it has ended (code 2 while it runs).
  auto start = [&](const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::uint8_t code = 2;
    while ((code = harness.Load(name)) == 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return code;
  };
  EXPECT_EQ(start("wide"), 0);
  EXPECT_EQ(start("broken"), 0);
  EXPECT_EQ(start("m2"), 0);
  ASSERT_TRUE(harness.WaitForConfigs(2));
  const auto configs = harness.Configs();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[1].name, "m2");
  EXPECT_EQ(Connect(harness, "wide").Command(), "connection_refused_config");
}

TEST(SocketDataHandlerTest, ManyClientsAtOnceGetDistinctIdsAndEveryAnswer) {
  Harness harness({"KIT-A"}, 4);
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  std::vector<std::vector<int>> ids(kThreads);
  std::atomic<int> unanswered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      IpcTools::ClientBase client(harness.Address(), 5000);
      auto ask = [&](Message request, const std::string& expected) {
        Message reply;
        if (!client.Request(request, reply)) {
          ++unanswered;
          client.ResetSocket();
          return Message();
        }
        if (reply.Command() != expected) {
          ++wrong;
        }
        return reply;
      };
      for (int round = 0; round < kRounds; ++round) {
        const Message connected = ask(IpcTools::MakeConnectRequest("m:KIT-A:false"), "connected");
        const int id = connected.ClientId();
        ids[t].push_back(id);
        ask(Message(id, "get_statistics"), "statistics");
        ask(Message(id, "get_configs"), "configs");
        ask(Message(id, "disconnect"), "disconnected");
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(unanswered, 0);
  EXPECT_EQ(wrong, 0);
  std::set<int> distinct;
  for (const auto& list : ids) {
    distinct.insert(list.begin(), list.end());
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kRounds));
}

TEST(SocketDataHandlerTest, TerminateAnswersThenEndsTheServiceAndThePipeline) {
  Harness harness;
  IpcTools::ClientBase client(harness.Address(), 5000);
  Message request(3, "terminate");
  Message reply;
  ASSERT_TRUE(client.Request(request, reply));
  EXPECT_EQ(reply.Command(), "shutting_down");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (harness.Parallel().IsRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(harness.Handler().IsActive());
  EXPECT_FALSE(harness.Parallel().IsRunning());
  AsyncCaller::ReadHolder1D read;
  EXPECT_FALSE(harness.Handler().GetRead(0, read));
}

}  // namespace

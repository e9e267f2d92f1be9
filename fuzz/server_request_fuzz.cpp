// fuzz-links: basecall_server_app
// Hands arbitrary bytes to the basecall server's request handler as one
// received frame, as a request worker does: a frame that does not parse
// is refused before the handler, every other one must be answered (or end
// the service, for "terminate") without a crash, a read outside the frame
// or an escape from the data path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <set>
#include <string>

#include <unistd.h>

#include <zmq.hpp>

#include "apps/basecall_server/ServerParams.h"
#include "apps/basecall_server/SocketDataHandler.h"
#include "common/logger/LoggerGroup.h"
#include "ipc/Message.h"

namespace {

struct Server {
    Server() {
        Common::logging::disableLogging();
        char folder[] = "/tmp/quarro-server-fuzz-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            std::abort();
        }
        dataPath = folder;
        texts = {"fuzz", "--port", "auto", "--log_path", dataPath, "--data_path", dataPath};
        for (const auto& text : texts) {
            argv.push_back(text.c_str());
        }
        params.Parse(nullptr, "", static_cast<int>(argv.size()), argv.data(), "");
        handler = std::make_unique<BasecallService::SocketDataHandler>(
            std::make_shared<BasecallCore::BasecallConfigManager>(), 2000, 50000, "auto", 1, 0,
            static_cast<int>(argv.size()), argv.data(), std::set<std::string>{"KIT-A", "KIT-B"}, params);
    }

    ~Server() {
        handler.reset();
        rmdir(dataPath.c_str());
    }

    std::string dataPath;
    std::vector<std::string> texts;
    std::vector<const char*> argv;
    Quarro::ServerParams params;
    std::unique_ptr<BasecallService::SocketDataHandler> handler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server server;
    std::unique_ptr<IpcTools::Message> request;
    try {
        request = std::make_unique<IpcTools::Message>(zmq::message_t(data, size));
    } catch (const std::exception&) {
        return 0;  // the socket base answers these itself
    }
    IpcTools::Message reply;
    server.handler->HandleRequest(*request, reply);
    if (reply.Empty()) {
        std::abort();  // every request gets an answer
    }
    return 0;
}

#pragma once
// What the two halves of the request handler share (SocketDataHandler.cpp:
// clients, configurations and the service; SocketDataHandlerReads.cpp: the
// read exchange). Internal to the server.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/TimeUtils.h"
#include "common/logger/Log.h"
#include "ipc/Message.h"
#include "pipeline/ReadHolder.h"

namespace BasecallService::detail {

// Names and kits a peer sends appear in the log at most this long.
constexpr std::size_t kMaxLoggedText = 128;

// A request that fails a handler's checks: answered "bad_request" with its
// text, never a stop of the service.
class BadRequest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline std::string ForLog(const std::string& text) {
    if (text.size() <= kMaxLoggedText) {
        return Common::logging::EscapeForLog(text);
    }
    return Common::logging::EscapeForLog(text.substr(0, kMaxLoggedText)) + "...";
}

inline std::uint16_t SenderId(const IpcTools::Message& request) {
    return static_cast<std::uint16_t>(request.ClientId() & 0xffff);
}

inline std::uint16_t ClientOf(const AsyncCaller::ReadHolder& read) {
    return static_cast<std::uint16_t>(read.GetClientId() & 0xffff);
}

inline std::int64_t NowMs() { return Common::GetSteadyTimeMs(); }

}  // namespace BasecallService::detail

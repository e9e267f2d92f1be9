#pragma once
// The command and reply words of the basecall service protocol. They are
// the wire format: both spellings of the unknown-client reply, and the
// space in "none available", are part of it.

namespace IpcTools::Words {

// Commands.
inline constexpr char kGetConfigs[] = "get_configs";
inline constexpr char kLoadConfig[] = "load_config";
inline constexpr char kConnect[] = "connect";
inline constexpr char kPassRead1d[] = "pass_read_1d";
inline constexpr char kGetCalledRead[] = "get_called_read";
inline constexpr char kGetCalledBlock[] = "get_called_block";
inline constexpr char kGetStatistics[] = "get_statistics";
inline constexpr char kDisconnect[] = "disconnect";
inline constexpr char kTerminate[] = "terminate";

// Replies.
inline constexpr char kConfigs[] = "configs";
inline constexpr char kLoadingConfig[] = "loading_config";
inline constexpr char kConnected[] = "connected";
inline constexpr char kConnectionRefusedConfig[] = "connection_refused_config";
inline constexpr char kConnectionRefusedBarcodeKit[] = "connection_refused_barcode_kit";
inline constexpr char kReadAccepted[] = "read_accepted";
inline constexpr char kNotReady[] = "not_ready";
inline constexpr char kBadRequest[] = "bad_request";
// Answers "pass_read_1d", "get_called_read" and "disconnect".
inline constexpr char kClientNotRecognised[] = "client_not_recognised";
// Answers "get_called_block" only.
inline constexpr char kClientNotRecognized[] = "client_not_recognized";
inline constexpr char kCalled1dRead[] = "called_1d_read";
inline constexpr char kNoneAvailable[] = "none available";
inline constexpr char kNonePending[] = "none_pending";
inline constexpr char kStatistics[] = "statistics";
inline constexpr char kDisconnected[] = "disconnected";
inline constexpr char kShuttingDown[] = "shutting_down";
// Made by the client in place of a reply that fails to parse; never sent.
inline constexpr char kBadReply[] = "bad_reply";

// The text of the General "bad_request" that answers an unknown request.
inline constexpr char kUnrecognizedRequestText[] = "Unrecognized or improperly formatted request message.";

}  // namespace IpcTools::Words

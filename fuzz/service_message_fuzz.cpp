// fuzz-links: ipc
// Parses arbitrary bytes as one received basecall service frame and, when
// they make a message, walks every accessor of its kind and every payload
// reader. Every input must end in values or a clean exception, never in a
// read outside the frame.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <zmq.hpp>

#include "ipc/CalledRead1dMessageData.h"
#include "ipc/Message.h"
#include "ipc/RawRead1dMessageData.h"
#include "ipc/ServicePayloads.h"

namespace {

// Folds bytes into a value the optimiser cannot drop, so that every byte of
// a view is really read.
volatile std::uint64_t g_sink;

void Touch(const IpcTools::ByteView& view) {
    std::uint64_t sum = 0;
    for (std::uint8_t byte : view) {
        sum += byte;
    }
    g_sink = g_sink + sum + view.size();
}

void Touch(std::string_view text) {
    std::uint64_t sum = 0;
    for (char c : text) {
        sum += static_cast<unsigned char>(c);
    }
    g_sink = g_sink + sum + text.size();
}

void TouchReadHead(const IpcTools::ReadMessageData& view) {
    g_sink = g_sink + view.NumSamples() + view.TotalSamples() + view.Priority() + view.ReadTag() +
             view.BlockIndex() + view.BlockCount() + view.SignalOffset() +
             static_cast<std::uint64_t>(view.SignalScale() != 0.0f) + view.ReadId().size();
}

template <typename Reader>
void TryReader(Reader&& reader) {
    try {
        reader();
    } catch (const std::exception&) {
    }
}

void WalkGeneral(const IpcTools::Message& message) {
    const IpcTools::GeneralMessageData view(message);
    Touch(IpcTools::ByteView(view.Data(), view.DataSize()));
    TryReader([&] { Touch(IpcTools::ReadPayloadText(message)); });
    TryReader([&] {
        const auto registration = IpcTools::ReadRegistration(message);
        Touch(registration.config_name);
        Touch(registration.barcode_kits);
    });
    TryReader([&] { g_sink = g_sink + IpcTools::ReadLoadConfigResult(message); });
    TryReader([&] {
        for (const auto& config : IpcTools::ReadConfigList(message)) {
            Touch(config.name);
            Touch(config.model_type);
            g_sink = g_sink + config.stride + config.label_length;
        }
    });
    TryReader([&] {
        const auto request = IpcTools::ReadCallRequest(message);
        g_sink = g_sink + request.events_wanted + request.posteriors_wanted;
    });
    TryReader([&] { g_sink = g_sink + IpcTools::ReadBlockRequest(message); });
    TryReader([&] {
        const auto statistics = IpcTools::ReadStatistics(message);
        g_sink = g_sink + statistics.reads_received + statistics.clients.size();
        for (const auto& client : statistics.clients) {
            g_sink = g_sink + client.client_id + client.reads_waiting + client.called_reads_waiting;
        }
    });
}

void WalkCalledRead(const IpcTools::Message& message) {
    const IpcTools::CalledRead1dMessageData view(message);
    TouchReadHead(view);
    const auto values = view.Values();
    g_sink = g_sink + values.stride + values.template_start + values.label_length + view.NumEvents() +
             view.TotalEvents() + view.NumBases() + view.TotalBases() + view.NumStates() +
             view.Sections().barcoding_length;
    Touch(view.Trace());
    Touch(view.Posteriors());
    Touch(view.Moves());
    Touch(view.ModBaseProbs());
    Touch(view.Barcoding());
    Touch(view.Alphabet());
    Touch(view.ModBaseNames());
    Touch(view.Sequence());
    Touch(view.Qualities());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<IpcTools::Message> parsed;
    try {
        parsed = std::make_unique<IpcTools::Message>(zmq::message_t(data, size));
    } catch (const std::exception&) {
        return 0;
    }
    const IpcTools::Message& message = *parsed;
    try {
        Touch(message.Command());
        g_sink = g_sink + message.ClientId() + message.DataSize();
        switch (message.Type()) {
        case IpcTools::MessageType::Simple:
            IpcTools::SimpleMessageData{message};
            break;
        case IpcTools::MessageType::General:
            WalkGeneral(message);
            break;
        case IpcTools::MessageType::RawRead1d: {
            const IpcTools::RawRead1dMessageData view(message);
            TouchReadHead(view);
            Touch(view.SampleBytes());
            break;
        }
        case IpcTools::MessageType::CalledRead1d:
            WalkCalledRead(message);
            break;
        }
    } catch (const std::exception&) {
        // Views and readers may refuse what the parse let through, like a text
        // without its NUL; that is a clean refusal.
    }
    // A byte copy of a parsed message, as sent again, must parse again.
    IpcTools::Message copy(static_cast<const IpcTools::MessageData&>(message));
    zmq::message_t frame;
    if (!copy.TakeZmqMessage(frame)) {
        __builtin_trap();
    }
    try {
        IpcTools::Message again(std::move(frame));
    } catch (const std::exception&) {
        __builtin_trap();
    }
    return 0;
}

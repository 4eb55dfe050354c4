#pragma once

#include "Rtc/Common.h"
#include "SctpTransport.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rtc {

// How a data channel is created. Only channels negotiated out of band with an explicit
// id are offered (no DCEP); the channel is reliable and ordered.
struct DataChannelInit {
    bool negotiated = false;
    std::optional<std::uint16_t> id;
    std::string protocol;
};

// One pre-negotiated data channel over its SCTP transport. The label and protocol stay
// local: a negotiated channel never sends them.
class DataChannel {
public:
    // Throws std::invalid_argument unless `init` is negotiated with an id below 1024
    // (the number of streams each side opens).
    static void CheckInit(const DataChannelInit& init);

    // Throws std::invalid_argument as CheckInit, or when the transport is missing or runs
    // another stream than the id.
    DataChannel(std::shared_ptr<SctpTransport> transport, std::string label, DataChannelInit init);

    std::optional<std::uint16_t> id() const { return mInit.id; }
    const std::string& label() const { return mLabel; }
    const std::string& protocol() const { return mInit.protocol; }

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onMessage(std::function<void(binary)> binaryCallback,
                   std::function<void(std::string)> stringCallback);

    bool isOpen() const { return mTransport->isOpen(); }
    bool isClosed() const { return mTransport->isClosed(); }
    std::size_t bufferedAmount() const { return mTransport->bufferedAmount(); }
    std::size_t maxMessageSize() const { return mTransport->maxMessageSize(); }

    // true when sent now, false when queued; throws std::runtime_error when the channel
    // is closed or the message is larger than maxMessageSize().
    bool send(binary message) { return mTransport->send(std::move(message)); }
    bool send(const byte* data, std::size_t size) { return send(binary(data, data + size)); }
    void close() { mTransport->close(); }

private:
    std::shared_ptr<SctpTransport> mTransport;
    std::string mLabel;
    DataChannelInit mInit;
};

}  // namespace rtc

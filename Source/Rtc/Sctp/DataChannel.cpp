// One pre-negotiated data channel over its SCTP transport.
#include "DataChannel.h"

#include <stdexcept>

namespace rtc {

namespace {

// Validates the channel's id and ties it to the stream of its transport, then passes callback
// registration straight on. The channel keeps no callbacks or open state of its own. Stream ids
// start at 0, so 1023 is the highest accepted.
constexpr std::uint16_t kStreamLimit = 1024;

}  // namespace

void DataChannel::CheckInit(const DataChannelInit& init)
{
    if (!init.negotiated || !init.id) {
        throw std::invalid_argument("only negotiated data channels with an id are supported");
    }
    if (*init.id >= kStreamLimit) {
        throw std::invalid_argument("data channel id out of range");
    }
}

DataChannel::DataChannel(std::shared_ptr<SctpTransport> transport, std::string label,
                         DataChannelInit init)
    : mTransport(std::move(transport)), mLabel(std::move(label)), mInit(std::move(init))
{
    // Must come first: the next check dereferences the optional id, which CheckInit has shown to
    // be set.
    CheckInit(mInit);
    if (!mTransport || mTransport->stream() != *mInit.id) {
        throw std::invalid_argument("data channel id does not match its transport");
    }
}

void DataChannel::onOpen(std::function<void()> callback)
{
    // Stored in the transport, so a second registration replaces the first.
    mTransport->onOpen(std::move(callback));
}

void DataChannel::onClosed(std::function<void()> callback)
{
    mTransport->onClosed(std::move(callback));
}

void DataChannel::onMessage(std::function<void(binary)> binaryCallback,
                            std::function<void(std::string)> stringCallback)
{
    mTransport->onMessage(std::move(binaryCallback), std::move(stringCallback));
}

}  // namespace rtc

#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Rtc/Common.h"
#include "FrameInfo.h"

namespace rtc {

// One datagram or one picture inside a media-handler chain. Binary is RTP (or, at the
// ends of the chain, a whole picture); Control is RTCP.
struct Message : binary {
    enum Type { Binary, Control };

    explicit Message(std::size_t size = 0, Type messageType = Binary) : binary(size), type(messageType) {}
    Message(binary data, Type messageType) : binary(std::move(data)), type(messageType) {}

    Type type = Binary;
    std::shared_ptr<FrameInfo> frameInfo;
};

using message_ptr = std::shared_ptr<Message>;
using message_vector = std::vector<message_ptr>;
using message_callback = std::function<void(message_ptr)>;

message_ptr make_message(std::size_t size, Message::Type type = Message::Binary,
                         std::shared_ptr<FrameInfo> frameInfo = nullptr);
message_ptr make_message(binary data, Message::Type type = Message::Binary,
                         std::shared_ptr<FrameInfo> frameInfo = nullptr);
message_ptr make_message(const std::byte* begin, const std::byte* end, Message::Type type = Message::Binary,
                         std::shared_ptr<FrameInfo> frameInfo = nullptr);

}  // namespace rtc

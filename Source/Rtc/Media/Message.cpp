// Makes the messages that travel through a media-handler chain.
#include "Message.h"

namespace rtc {

// Builds shared messages and attaches the optional frame info, which the Message constructors
// leave null. The pointer-range form copies the bytes from begin up to end into a new buffer and
// hands it to the overload that moves its data in.
message_ptr make_message(std::size_t size, Message::Type type, std::shared_ptr<FrameInfo> frameInfo) {
    auto message = std::make_shared<Message>(size, type);
    message->frameInfo = std::move(frameInfo);
    return message;
}

message_ptr make_message(binary data, Message::Type type, std::shared_ptr<FrameInfo> frameInfo) {
    auto message = std::make_shared<Message>(std::move(data), type);
    message->frameInfo = std::move(frameInfo);
    return message;
}

message_ptr make_message(const std::byte* begin, const std::byte* end, Message::Type type,
                         std::shared_ptr<FrameInfo> frameInfo) {
    return make_message(binary(begin, end), type, std::move(frameInfo));
}

}  // namespace rtc

#pragma once

#include <cstddef>
#include <cstdint>

#include "Rtc/Media/Message.h"

namespace FuzzSupport {

// Cuts fuzz input into messages: each record is one flag byte (bit 0: Control), a
// 16-bit big-endian length and that many bytes; a short last record takes what is left.
inline rtc::message_vector SplitMessages(const uint8_t* data, std::size_t size) {
    rtc::message_vector messages;
    std::size_t offset = 0;
    while (size - offset >= 3) {
        const bool control = data[offset] & 1;
        std::size_t length = (static_cast<std::size_t>(data[offset + 1]) << 8) | data[offset + 2];
        offset += 3;
        if (length > size - offset) length = size - offset;
        const auto* begin = reinterpret_cast<const std::byte*>(data + offset);
        messages.push_back(
            rtc::make_message(begin, begin + length, control ? rtc::Message::Control : rtc::Message::Binary));
        offset += length;
    }
    return messages;
}

}  // namespace FuzzSupport

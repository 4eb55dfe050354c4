/*
 * Lays out an RTP packet from fields that a test sets: the fixed 12-byte header, then CSRC
 * entries, extension, payload and padding, with multi-byte numbers high byte first. Message()
 * hands the same bytes to the rtc library, and the free Bytes() turns number literals into byte
 * vectors.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "Rtc/Media/Message.h"

namespace TestSupport {

// Builds RTP packets byte by byte for tests, independent of the code under test.
struct RtpPacketBuilder {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0x11223344;
    uint8_t payloadType = 96;
    bool marker = false;
    uint8_t csrcCount = 0;
    uint16_t extensionWords = 0;  // with the extension bit set when > 0 or `extension`
    bool extension = false;
    uint8_t padding = 0;          // padding bytes, the last one holding the count
    std::vector<std::byte> payload;

    std::vector<std::byte> Bytes() const {
        std::vector<std::byte> out;
        auto put8 = [&](unsigned v) { out.push_back(static_cast<std::byte>(v & 0xFF)); };
        auto put16 = [&](unsigned v) { put8(v >> 8); put8(v); };
        auto put32 = [&](uint32_t v) { put16(v >> 16); put16(v & 0xFFFF); };
        const bool hasExtension = extension || extensionWords > 0;
        // The top two bits hold RTP version 2. With padding, an extension and 2 CSRCs the byte is
        // 0x80 | 0x20 | 0x10 | 0x02 = 0xB2. Keep csrcCount at 15 or less: the header has four bits
        // for it, but the loop below writes csrcCount entries.
        put8(0x80 | (padding ? 0x20 : 0) | (hasExtension ? 0x10 : 0) | (csrcCount & 0x0F));
        put8((marker ? 0x80 : 0) | (payloadType & 0x7F));
        put16(sequence);
        put32(timestamp);
        put32(ssrc);
        for (unsigned i = 0; i < csrcCount; ++i) put32(0xC0000000u + i);
        if (hasExtension) {
            put16(0xBEDE);
            // The length counts 32-bit words after this four-byte extension header, so 2 is
            // followed by 8 bytes and 0 is an empty extension.
            put16(extensionWords);
            for (unsigned i = 0; i < extensionWords * 4u; ++i) put8(0xEE);
        }
        out.insert(out.end(), payload.begin(), payload.end());
        // The count includes its own byte: padding 4 gives 0 0 0 4, and padding 1 gives just 1.
        for (unsigned i = 1; i < padding; ++i) put8(0);
        if (padding) put8(padding);
        return out;
    }

    rtc::message_ptr Message() const { return rtc::make_message(Bytes()); }
};

inline std::vector<std::byte> Bytes(std::initializer_list<unsigned> values) {
    std::vector<std::byte> out;
    for (unsigned v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

}  // namespace TestSupport

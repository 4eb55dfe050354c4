#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Protocol/Negotiation/ShareScreenConfig.h"
#include "ShareScreen/Picture/Nv12Frame.h"

namespace ShareScreen {

// The encode queue keeps this many pictures after a push; the send queue is emptied when
// it already holds kSendQueueLimit packets as a new one arrives.
inline constexpr std::size_t kEncodeQueueCapacity = 3;
inline constexpr std::size_t kSendQueueLimit = 4;

struct QueuedNv12Frame {
    Nv12Frame frame;
    std::chrono::steady_clock::time_point capturedAt;  // when the captured picture reached the engine
};

struct EncodedFramePacket {
    std::vector<std::uint8_t> data;  // Annex-B, frame marker included
    std::chrono::steady_clock::time_point encodedAt;
    std::uint32_t sequence = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t encodedBytes = 0;
    bool keyFrame = false;
    bool iFrame = false;  // the send queue's key-frame rule reads this one
};

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The source scaled down (never up) to fit the box, each side rounded down to even and at
// least 2; 0x0 when either size is invalid.
PictureSize FitWithin(std::uint32_t sourceWidth, std::uint32_t sourceHeight, std::uint32_t boxWidth,
                                  std::uint32_t boxHeight);

}  // namespace ShareScreen

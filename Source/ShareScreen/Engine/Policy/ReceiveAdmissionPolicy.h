#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "Protocol/Wire/MediaFrameHeader.h"
#include "Protocol/ShareScreenCodec.h"
#include "ShareScreen/Picture/Nv12Frame.h"
#include "ShareScreen/Codec/Parsing/PictureInspection.h"

namespace ShareScreen {

inline constexpr std::uint64_t kDecodeQueueCapacity = 4;
inline constexpr std::uint64_t kDecodeQueueKeyFrameCapacity = 32;
inline constexpr std::chrono::milliseconds kDecodeQueueKeyFrameGrace{500};
inline constexpr std::uint64_t kDecodeQueueMaxBytes = 33'554'432;

// One picture waiting for the decode worker; moved, never copied.
struct DecodeQueueEntry {
    MediaFrameHeader header;
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> parameterSets;  // empty when the picture carries none
    std::chrono::steady_clock::time_point receivedAt;
    bool keyFrame = false;
    ReceivedPicture inspected;  // what the receiver read of it on arrival

    DecodeQueueEntry() = default;
    DecodeQueueEntry(DecodeQueueEntry&&) = default;
    DecodeQueueEntry& operator=(DecodeQueueEntry&&) = default;
    DecodeQueueEntry(const DecodeQueueEntry&) = delete;
    DecodeQueueEntry& operator=(const DecodeQueueEntry&) = delete;
};

struct AdmissionDecision {
    bool accept = false;
    bool dropQueued = false;
    bool requestKeyFrame = false;
    std::uint64_t queueLimit = kDecodeQueueCapacity;
};

// Keeps the decode queue short: 4 pictures (32 for half a second after a key frame), 32 MiB
// at most, and after any overflow nothing but a key frame is taken. Not locked: the
// engine's decodeQueueMutex guards it.
struct ReceiveAdmissionPolicy {
    using TimePoint = std::chrono::steady_clock::time_point;

    bool waitingForKeyFrame = true;
    TimePoint keyFrameWindowEnd{};

    void Reset();
    AdmissionDecision Decide(bool keyFrame, std::uint64_t bytes, std::uint64_t queuedFrames,
                             std::uint64_t queuedBytes, TimePoint now);
};

// The last picture decoded while the negotiation was still on trial.
struct TrialPicture {
    Nv12Frame picture;
    ShareScreenCodec codec = ShareScreenCodec::H264;
};

// The receiver's decoder recovery state: the decode worker's alone, reset while no worker runs.
struct DecodeRecoveryState {
    bool hasDecoded = false;
    bool recoveryPending = false;
    std::uint32_t lastDecodedWidth = 0;
    std::uint32_t lastDecodedHeight = 0;
    std::uint64_t droppedSinceError = 0;
    std::vector<std::uint8_t> trackedParameterSets;
};

}  // namespace ShareScreen

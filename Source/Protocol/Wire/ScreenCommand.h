#pragma once

#include <cstdint>
#include <vector>

namespace ShareScreen {

enum class ScreenCommandKind : std::uint32_t {
    StartClient = 1,
    StopClient = 2,
    RequestStartServer = 3,
    RequestStopServer = 4,
    Ping = 5,
    Pong = 6,
    RequestStartAccepted = 7,
    RequestStartRejected = 8,
    RequestStartFailed = 9,
    RequestKeyFrame = 10,
    FrameSize = 11,
    StreamConfig = 12,
    VideoInfo = 13,
    TimeSyncRequest = 14,
    TimeSyncResponse = 15,
};

inline constexpr std::uint32_t kScreenCommandMagic = 0x514D5343;

// The 'SCRC' payload, little-endian, no padding:
//   0  magic  4  version  8  kind  12 width  16 height  20 flags  24 bitrate  28 requestId
//   32 streamConfigValue (u32)                       version 3, kind StreamConfig only
//   32 originTimeUs 40 receiveTimeUs 48 transmitTimeUs (u64)  version 4, time sync only
// So a command is exactly 32, 36 or 56 bytes. The kind is not range-checked: the engine
// ignores kinds it does not know.
struct ScreenCommand {
    std::uint32_t magic = kScreenCommandMagic;
    std::uint32_t version = 2;
    ScreenCommandKind kind = ScreenCommandKind::StartClient;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t flags = 0;
    std::uint32_t bitrate = 0;
    std::uint32_t requestId = 0;
    std::uint32_t streamConfigValue = 0;
    std::uint64_t originTimeUs = 0;
    std::uint64_t receiveTimeUs = 0;
    std::uint64_t transmitTimeUs = 0;
};

// The display name; "Unknown" for any value outside 1..15.
const char* ScreenCommandKindName(ScreenCommandKind kind);

// A version-2 command. Note the argument order: bitrate comes before flags, the reverse
// of their order on the wire.
ScreenCommand MakeScreenCommand(ScreenCommandKind kind, std::uint32_t width, std::uint32_t height,
                                std::uint32_t bitrate, std::uint32_t flags, std::uint32_t requestId);
// A version-3 StreamConfig command with flags and bitrate 0.
ScreenCommand MakeStreamConfigCommand(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t streamConfigValue, std::uint32_t requestId);
// A version-4 command of the given kind with width, height, flags and bitrate 0.
ScreenCommand MakeTimeSyncCommand(ScreenCommandKind kind, std::uint32_t requestId, std::uint64_t originTimeUs,
                                  std::uint64_t receiveTimeUs, std::uint64_t transmitTimeUs);

// Bits 0..15: the low 16 bits of `low`; bits 16..31: `high` (its upper bits fall off).
std::uint32_t PackCommandFlags(std::uint32_t low, std::uint32_t high);
std::uint32_t CommandFlagsHigh(std::uint32_t flags);

// Empty when version and kind are not an allowed pair. The magic is written as it stands.
std::vector<std::uint8_t> SerializeScreenCommand(const ScreenCommand& command);
// True only for exactly one command with the magic and an allowed version/kind pair.
// After false, `out` holds partly read fields and must not be used.
bool ParseScreenCommand(const std::vector<std::uint8_t>& bytes, ScreenCommand& out);

}  // namespace ShareScreen

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/ShareScreenCodec.h"

namespace ShareScreen {

enum class RtpV2SignalType : std::uint32_t {
    Capability = 1,
    Offer = 2,   // carries SDP
    Answer = 3,  // carries SDP
    Ready = 4,
    Failed = 5,
};

// One signal of the RTP V2 exchange on the Control connection ('SCRT' payload).
// Little-endian, a 28-byte header then the SDP without terminator:
//   0 magic 0x4B565254  4 version 2  8 type  12 sessionId high  16 sessionId low
//   20 codec  24 sdpLength (0..65536, non-zero exactly for Offer and Answer)
// The SDP holds the ICE password and the DTLS fingerprint: never log it.
struct ShareScreenRtpSignal {
    RtpV2SignalType type = RtpV2SignalType::Capability;
    std::uint64_t sessionId = 0;
    ShareScreenCodec codec = ShareScreenCodec::H264;
    std::string sdp;
};

inline constexpr std::uint32_t kRtpV2SignalMagic = 0x4B565254;
inline constexpr std::uint32_t kRtpV2SignalVersion = 2;
inline constexpr std::size_t kRtpV2SignalHeaderSize = 28;
inline constexpr std::size_t kRtpV2SignalMaxSdpSize = 65536;

// What the reader saw, for the rejection text. The header fields are printed only when
// `headerRead` is set (the input held at least 28 bytes).
struct RtpV2SignalContext {
    std::string* reason = nullptr;
    std::size_t payloadBytes = 0;
    bool headerRead = false;
    std::uint32_t magic = 0;
    std::uint32_t version = 0;
    std::uint32_t type = 0;
    std::uint64_t sessionId = 0;
    std::uint32_t codec = 0;
    std::uint32_t sdpLength = 0;
};

// "Capability", "Offer", "Answer", "Ready", "Failed", else "Unknown".
const char* RtpV2SignalTypeName(RtpV2SignalType type);
bool IsValidRtpV2SignalType(RtpV2SignalType type);

// Empty when the signal cannot be framed (type, codec, SDP size or SDP presence).
std::vector<std::uint8_t> SerializeRtpV2Signal(const ShareScreenRtpSignal& signal);

// Resets `out` and clears `*reason` on entry. On failure writes the rejection text to
// `*reason` when given; holds only numbers and fixed words, never SDP text.
bool ParseRtpV2Signal(const std::vector<std::uint8_t>& bytes, ShareScreenRtpSignal& out,
                      std::string* reason = nullptr);

// Writes "<reasonName> payloadBytes=N[ magic=... sdpBytes=N]" into context.reason when set;
// always false.
bool RejectRtpV2Signal(const char* reasonName, const RtpV2SignalContext& context);

}  // namespace ShareScreen

// The RTP V2 signaling record on the Control connection.
#include "RtpV2Signal.h"

#include "Protocol/ByteOrder.h"

namespace ShareScreen {
namespace {

// Writes and reads the signaling record: a fixed header followed by SDP text for some types.
// SerializeRtpV2Signal and ParseRtpV2Signal enforce the same rules on type, codec, SDP size and
// SDP presence, the last through CarriesSdp. While parsing, the raw header values gather in an
// RtpV2SignalContext, and each failure leaves through RejectRtpV2Signal, which turns them into a
// diagnostic text if the caller asked for one.
bool CarriesSdp(RtpV2SignalType type) {
    return type == RtpV2SignalType::Offer || type == RtpV2SignalType::Answer;
}

}  // namespace

const char* RtpV2SignalTypeName(RtpV2SignalType type) {
    switch (type) {
        case RtpV2SignalType::Capability:
            return "Capability";
        case RtpV2SignalType::Offer:
            return "Offer";
        case RtpV2SignalType::Answer:
            return "Answer";
        case RtpV2SignalType::Ready:
            return "Ready";
        case RtpV2SignalType::Failed:
            return "Failed";
    }
    return "Unknown";
}

bool IsValidRtpV2SignalType(RtpV2SignalType type) {
    const auto value = static_cast<std::uint32_t>(type);
    // Relies on the enumerators running from 1 to 5 without gaps; a new type needs the upper bound
    // raised as well.
    return value >= 1 && value <= 5;
}

std::vector<std::uint8_t> SerializeRtpV2Signal(const ShareScreenRtpSignal& signal) {
    // The last test is true when presence is wrong either way: an Offer with empty SDP gives true
    // == true, a Ready with SDP gives false == false.
    if (!IsValidRtpV2SignalType(signal.type) || !IsValidShareScreenCodec(signal.codec) ||
        signal.sdp.size() > kRtpV2SignalMaxSdpSize || CarriesSdp(signal.type) == signal.sdp.empty()) {
        return {};
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kRtpV2SignalHeaderSize + signal.sdp.size());
    AppendHostU32(bytes, kRtpV2SignalMagic);
    AppendHostU32(bytes, kRtpV2SignalVersion);
    AppendHostU32(bytes, static_cast<std::uint32_t>(signal.type));
    AppendHostU32(bytes, static_cast<std::uint32_t>(signal.sessionId >> 32));
    AppendHostU32(bytes, static_cast<std::uint32_t>(signal.sessionId));
    AppendHostU32(bytes, static_cast<std::uint32_t>(signal.codec));
    // The cast loses nothing, since the size was capped at 65536 above.
    AppendHostU32(bytes, static_cast<std::uint32_t>(signal.sdp.size()));
    bytes.insert(bytes.end(), signal.sdp.begin(), signal.sdp.end());
    return bytes;
}

bool ParseRtpV2Signal(const std::vector<std::uint8_t>& bytes, ShareScreenRtpSignal& out,
                      std::string* reason) {
    out = ShareScreenRtpSignal{};
    if (reason != nullptr) {
        reason->clear();
    }
    RtpV2SignalContext context;
    context.reason = reason;
    context.payloadBytes = bytes.size();

    std::size_t offset = 0;
    std::uint32_t high = 0, low = 0;
    // Reading stops at the first field that does not fit. headerRead is then still false, so the
    // rejection text leaves out the partly read header.
    if (!ReadHostU32(bytes, offset, context.magic) || !ReadHostU32(bytes, offset, context.version) ||
        !ReadHostU32(bytes, offset, context.type) || !ReadHostU32(bytes, offset, high) ||
        !ReadHostU32(bytes, offset, low) || !ReadHostU32(bytes, offset, context.codec) ||
        !ReadHostU32(bytes, offset, context.sdpLength)) {
        return RejectRtpV2Signal("truncated-header", context);
    }
    context.headerRead = true;
    context.sessionId = (static_cast<std::uint64_t>(high) << 32) | low;

    // Casting before validation is well defined because the enum has a fixed underlying type; the
    // checks below decide whether the value is known.
    const auto type = static_cast<RtpV2SignalType>(context.type);
    const auto codec = static_cast<ShareScreenCodec>(context.codec);
    if (context.magic != kRtpV2SignalMagic) {
        return RejectRtpV2Signal("invalid-magic", context);
    }
    if (context.version != kRtpV2SignalVersion) {
        return RejectRtpV2Signal("unsupported-version", context);
    }
    if (!IsValidRtpV2SignalType(type)) {
        return RejectRtpV2Signal("unsupported-type", context);
    }
    if (!IsValidShareScreenCodec(codec)) {
        return RejectRtpV2Signal("unsupported-codec", context);
    }
    // Tested before the total size, so a declared length of 70000 is reported as oversized whether
    // or not that many bytes arrived.
    if (context.sdpLength > kRtpV2SignalMaxSdpSize) {
        return RejectRtpV2Signal("oversized-sdp", context);
    }
    // The size must match exactly: sdpLength 100 needs 128 bytes in all, and trailing bytes fail
    // just as missing ones do.
    if (bytes.size() != kRtpV2SignalHeaderSize + static_cast<std::size_t>(context.sdpLength)) {
        return RejectRtpV2Signal("sdp-length-mismatch", context);
    }
    out.type = type;
    out.sessionId = context.sessionId;
    out.codec = codec;
    out.sdp.assign(bytes.begin() + kRtpV2SignalHeaderSize, bytes.end());
    // By now `out` is filled, so after this rejection it still holds the refused signal; only the
    // return value tells the caller not to use it.
    if (CarriesSdp(type) == out.sdp.empty()) {
        return RejectRtpV2Signal("unexpected-sdp-presence", context);
    }
    return true;
}

// The constant false result lets the parser reject in a single return statement. The context is
// const, but the string its pointer refers to can still be written.
bool RejectRtpV2Signal(const char* reasonName, const RtpV2SignalContext& context) {
    if (context.reason == nullptr) {
        return false;
    }
    std::string& text = *context.reason;
    text = reasonName;
    text += " payloadBytes=" + std::to_string(context.payloadBytes);
    if (context.headerRead) {
        text += " magic=" + std::to_string(context.magic);
        text += " version=" + std::to_string(context.version);
        text += " expectedVersion=2 type=" + std::to_string(context.type);
        text += " session=" + std::to_string(context.sessionId);
        text += " codec=" + std::to_string(context.codec);
        text += "(";
        // The codec may be an unknown number here, since earlier checks such as the magic reject
        // before it is validated.
        text += ShareScreenCodecName(static_cast<ShareScreenCodec>(context.codec));
        text += ") expectedCodec=1(H264)";
        text += " sdpBytes=" + std::to_string(context.sdpLength);
    }
    return false;
}

}  // namespace ShareScreen

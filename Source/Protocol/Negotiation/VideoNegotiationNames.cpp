// The names of the video negotiation's message types, operations and codecs, and JSON member reads.
#include <stdexcept>

#include "VideoNegotiationJson.h"

namespace ShareScreen {

// Translates the negotiation's enum values to the words used in the JSON text and back, and
// supplies the checked member reads that the message reader is built from. Bad input is reported
// by throwing instead of by a result, so the parsing half must run beneath a catch, as it does in
// ParseVideoNegotiationMessage. The words are written out separately in each direction, so a new
// codec or operation has to be added to both.
const char* VideoNegotiationMessageTypeName(VideoNegotiationMessageType type) {
    switch (type) {
        case VideoNegotiationMessageType::VideoCapabilities: return "VideoCapabilities";
        case VideoNegotiationMessageType::VideoOffer: return "VideoOffer";
        case VideoNegotiationMessageType::VideoAccept: return "VideoAccept";
        case VideoNegotiationMessageType::VideoReject: return "VideoReject";
        case VideoNegotiationMessageType::VideoProbeReady: return "VideoProbeReady";
        case VideoNegotiationMessageType::VideoReady: return "VideoReady";
        case VideoNegotiationMessageType::VideoCommit: return "VideoCommit";
        case VideoNegotiationMessageType::VideoCommitAck: return "VideoCommitAck";
        case VideoNegotiationMessageType::VideoAbort: return "VideoAbort";
    }
    return "Unknown";
}

const char* VideoNegotiationOperationName(VideoNegotiationOperation operation) {
    return operation == VideoNegotiationOperation::Mirror ? "mirror" : "extend";
}

const char* ShareScreenCodecJsonName(ShareScreenCodec codec) {
    return codec == ShareScreenCodec::H265 ? "h265" : "h264";
}

// The match is exact and case-sensitive. A third word, the empty string included, throws and does
// not fall back to a default codec.
ShareScreenCodec ParseCodecName(std::string_view name) {
    if (name == "h264") return ShareScreenCodec::H264;
    RequireSchema(name == "h265");
    return ShareScreenCodec::H265;
}

VideoNegotiationOperation ParseOperationName(std::string_view name) {
    if (name == "extend") return VideoNegotiationOperation::Extend;
    RequireSchema(name == "mirror");
    return VideoNegotiationOperation::Mirror;
}

// The limit passed in is the largest value that the cast to 32 bits keeps whole.
std::uint32_t JsonUint32(const JsonValue& value) { return static_cast<std::uint32_t>(value.AsUint64(0xFFFFFFFFu)); }

std::uint32_t JsonUint32Member(const JsonValue& object, std::string_view key) { return JsonUint32(object.At(key)); }

std::string JsonStringMember(const JsonValue& object, std::string_view key) {
    return object.At(key).AsString(kMaxVideoNegotiationStringBytes);
}

void RequireSchema(bool condition) {
    if (!condition) throw std::runtime_error("invalid_schema");
}

// The writer sends this object and the reader compares a received one with it, so a change here
// alters what is sent and what is accepted together.
JsonValue Bt709LimitedColorJson() {
    return JsonValue::FromObject({
        {"primaries", JsonValue::FromString("bt709")},
        {"transfer", JsonValue::FromString("bt709")},
        {"matrix", JsonValue::FromString("bt709")},
        {"range", JsonValue::FromString("limited")},
    });
}

}  // namespace ShareScreen

// Reads and checks the JSON messages of the video negotiation.
#include <exception>
#include <limits>
#include <string_view>

#include "ShareScreenConfig.h"
#include "VideoNegotiationJson.h"

namespace ShareScreen {

namespace {

// Turns a peer's bytes into a VideoNegotiationMessage or refuses them with a reason. ReadMessage
// checks the members common to all messages first, then lets the type decide which body to read:
// capabilities, a stream configuration or a decoded-frame count. Each body reader fills a local
// struct and tests it with RequireSchema, whose exception ends the whole parse from any depth.
// ParseVideoNegotiationMessage catches that exception, so the negotiator can rely on the ranges
// and nonzero ids enforced here.
constexpr std::uint32_t kMaxSide = 16384;
constexpr std::uint32_t kMaxFps = 240;
constexpr std::uint32_t kMaxAlignment = 256;
constexpr std::uint32_t kOnlyBitDepth = 8;
// An offer whose maximum is above this is refused. It must not drop below the default
// bitrateMaximum of VideoStreamConfiguration, which has the same value.
constexpr std::uint32_t kMaxBitrate = 400000000;
constexpr double kMinBackingScale = 1.0;
constexpr double kMaxBackingScale = 8.0;

// ParseTypeName recognises only the types listed here. A new enumerator left out would be written
// by name but refused on reading.
constexpr VideoNegotiationMessageType kAllTypes[] = {
    VideoNegotiationMessageType::VideoCapabilities, VideoNegotiationMessageType::VideoOffer,
    VideoNegotiationMessageType::VideoAccept,       VideoNegotiationMessageType::VideoReject,
    VideoNegotiationMessageType::VideoProbeReady,   VideoNegotiationMessageType::VideoReady,
    VideoNegotiationMessageType::VideoCommit,       VideoNegotiationMessageType::VideoCommitAck,
    VideoNegotiationMessageType::VideoAbort,
};

bool IsValidChroma(std::string_view chroma) { return chroma == "420" || chroma == "422" || chroma == "444"; }

bool InRange(std::uint32_t value, std::uint32_t min, std::uint32_t max) { return value >= min && value <= max; }

// Compares with the names the writer uses, so both directions share one table. An unmatched name
// throws inside RequireSchema; the return after it only satisfies the compiler.
VideoNegotiationMessageType ParseTypeName(std::string_view name) {
    for (const VideoNegotiationMessageType type : kAllTypes) {
        if (name == VideoNegotiationMessageTypeName(type)) return type;
    }
    RequireSchema(false);
    return VideoNegotiationMessageType::VideoCapabilities;
}

// An absent key reads as an empty string, which mirrors the writer leaving out empty ids and
// reasons. ReadMessage decides afterwards whether an empty id is allowed.
std::string OptionalString(const JsonValue& object, std::string_view key) {
    const JsonValue* value = object.Find(key);
    return value == nullptr ? std::string() : value->AsString(kMaxVideoNegotiationStringBytes);
}

VideoCapabilityDirection ParseDirectionName(std::string_view name) {
    if (name == "encode") return VideoCapabilityDirection::Encode;
    RequireSchema(name == "decode");
    return VideoCapabilityDirection::Decode;
}

// Unknown transport names are passed over, so a peer may list others without being refused. An
// empty array is accepted and leaves both flags false.
void ReadTransports(const JsonValue& transports, VideoCapabilities& caps) {
    RequireSchema(transports.kind == JsonValue::Kind::Array);
    // The defaults do not apply here: a transport counts only when it is listed.
    caps.webrtcRtpV2 = false;
    caps.tcpMediaV1 = false;
    for (const JsonValue& item : transports.items) {
        RequireSchema(item.kind == JsonValue::Kind::String);
        if (item.text == "tcp-media-v1") caps.tcpMediaV1 = true;
        if (item.text == "webrtc-rtp-v2") caps.webrtcRtpV2 = true;
    }
}

// The request id is handed in because ReadMessage has already read it from the root and refused 0.
VideoCapabilities ReadCapabilities(const JsonValue& root, std::uint32_t requestId) {
    VideoCapabilities caps;
    caps.requestId = requestId;
    caps.capabilitiesRevision = JsonUint32Member(root, "capabilitiesRevision");
    caps.direction = ParseDirectionName(JsonStringMember(root, "direction"));
    caps.operation = ParseOperationName(JsonStringMember(root, "operation"));

    const JsonValue& display = root.At("display");
    caps.pixelWidth = JsonUint32Member(display, "pixelWidth");
    caps.pixelHeight = JsonUint32Member(display, "pixelHeight");
    caps.logicalWidth = JsonUint32Member(display, "logicalWidth");
    caps.logicalHeight = JsonUint32Member(display, "logicalHeight");
    const double backingScale = display.At("backingScale").AsDouble();

    ReadTransports(root.At("transports"), caps);

    const JsonValue& formats = root.At("formats");
    // The count is tested before the loop, so an overlong list is refused without converting any
    // entry.
    RequireSchema(formats.kind == JsonValue::Kind::Array && formats.items.size() <= kMaxVideoNegotiationFormats);
    for (const JsonValue& format : formats.items) caps.formats.push_back(VideoFormatCapabilityFromJson(format));

    RequireSchema(caps.capabilitiesRevision != 0);
    RequireSchema(IsValidResolution(caps.pixelWidth, caps.pixelHeight));
    // The negotiator depends on this: it takes an empty remote format list to mean that the peer
    // has not answered yet.
    RequireSchema(!caps.formats.empty());
    // Checked on the double so that the narrowing below is always in range.
    RequireSchema(backingScale >= kMinBackingScale && backingScale <= kMaxBackingScale);
    caps.backingScale = static_cast<float>(backingScale);
    return caps;
}

VideoNegotiationMessage ReadMessage(const std::vector<std::uint8_t>& bytes) {
    // The size is tested before parsing, so the parser is given at most 0x40000 = 262,144 bytes. A
    // text of exactly that length is still accepted, as in the writer.
    RequireSchema(!bytes.empty() && bytes.size() <= kMaxVideoNegotiationMessageBytes);
    const JsonValue root =
        ParseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

    VideoNegotiationMessage message;
    RequireSchema(JsonUint32Member(root, "negotiationVersion") == 1);
    message.requestId = JsonUint32Member(root, "requestId");
    message.streamEpoch = JsonUint32Member(root, "streamEpoch");
    RequireSchema(message.requestId != 0);
    message.type = ParseTypeName(JsonStringMember(root, "type"));
    message.negotiationId = OptionalString(root, "negotiationId");
    message.reason = OptionalString(root, "reason");

    // Capabilities return before the epoch and id check because they are exchanged before an offer
    // exists: the negotiator sends them with epoch 0 and no negotiation id.
    if (message.type == VideoNegotiationMessageType::VideoCapabilities) {
        message.capabilities = ReadCapabilities(root, message.requestId);
        return message;
    }
    // The remaining types all refer to one offer. Refusing epoch 0 lets the negotiator use 0 in
    // its selected configuration for "no offer yet".
    RequireSchema(message.streamEpoch != 0 && !message.negotiationId.empty());
    if (message.type == VideoNegotiationMessageType::VideoOffer ||
        message.type == VideoNegotiationMessageType::VideoCommit) {
        message.configuration = VideoStreamConfigurationFromJson(root);
        // The configuration reader leaves the ids at their defaults. They are copied in because
        // the receiver keeps this struct as its selected offer and matches later messages by its
        // epoch and id.
        message.configuration.requestId = message.requestId;
        message.configuration.streamEpoch = message.streamEpoch;
        message.configuration.negotiationId = message.negotiationId;
    } else if (message.type == VideoNegotiationMessageType::VideoReady) {
        message.decodedFrames = JsonUint32Member(root.At("probeResult"), "decodedFrames");
    }
    return message;
}

}  // namespace

// Reads all the members first and checks the ranges afterwards, so a failed check discards the
// local struct and nothing partial is returned.
VideoFormatCapability VideoFormatCapabilityFromJson(const JsonValue& value) {
    VideoFormatCapability format;
    format.capabilityId = JsonStringMember(value, "capabilityId");
    format.codec = ParseCodecName(JsonStringMember(value, "codec"));
    format.profile = JsonStringMember(value, "profile");
    format.chroma = JsonStringMember(value, "chroma");
    format.bitDepth = JsonUint32Member(value, "bitDepth");
    format.backend = JsonStringMember(value, "backend");
    format.verification = JsonStringMember(value, "verification");

    const JsonValue& modes = value.At("modes");
    RequireSchema(modes.kind == JsonValue::Kind::Array && !modes.items.empty());
    // Only the first mode counts; later ones are ignored. The check above guarantees that front()
    // has an element to return.
    const JsonValue& mode = modes.items.front();
    format.maxWidth = JsonUint32Member(mode, "maxWidth");
    format.maxHeight = JsonUint32Member(mode, "maxHeight");
    format.maxFps = JsonUint32Member(mode, "maxFps");
    format.widthAlignment = JsonUint32Member(mode, "widthAlignment");
    format.heightAlignment = JsonUint32Member(mode, "heightAlignment");
    // A missing limit is derived from the other three: 1920 x 1080 at 60 fps gives 124,416,000.
    // The first factor is widened because 16384 x 16384 x 240 = 64,424,509,440 does not fit in 32
    // bits. Oversized values may wrap the product, but the range checks below then throw. An
    // explicit 0 is kept and means no limit.
    const JsonValue* pixelsPerSecond = mode.Find("maxPixelsPerSecond");
    format.maxPixelsPerSecond = pixelsPerSecond != nullptr
                                    ? pixelsPerSecond->AsUint64(std::numeric_limits<std::uint64_t>::max())
                                    : std::uint64_t{format.maxWidth} * format.maxHeight * format.maxFps;

    RequireSchema(InRange(format.maxWidth, 1, kMaxSide) && InRange(format.maxHeight, 1, kMaxSide));
    RequireSchema(InRange(format.maxFps, 1, kMaxFps));
    // An alignment of 0 is refused here, although FormatAdmitsConfiguration would count it as 1.
    RequireSchema(InRange(format.widthAlignment, 1, kMaxAlignment) &&
                  InRange(format.heightAlignment, 1, kMaxAlignment));
    RequireSchema(format.bitDepth == kOnlyBitDepth);
    RequireSchema(IsValidChroma(format.chroma));
    RequireSchema(format.backend == "hardware");
    return format;
}

// Leaves requestId, streamEpoch and negotiationId unset; ReadMessage fills them in. The value
// passed in is the message root, because the configuration's members lie directly in it.
VideoStreamConfiguration VideoStreamConfigurationFromJson(const JsonValue& value) {
    VideoStreamConfiguration config;
    const JsonValue& format = value.At("format");
    const JsonValue& bitrates = value.At("bitrateBps");
    config.operation = ParseOperationName(JsonStringMember(value, "operation"));
    config.codec = ParseCodecName(JsonStringMember(format, "codec"));
    config.profile = JsonStringMember(format, "profile");
    config.chroma = JsonStringMember(format, "chroma");
    config.bitDepth = JsonUint32Member(format, "bitDepth");
    config.transport = JsonStringMember(value, "transport");
    config.width = JsonUint32Member(value, "width");
    config.height = JsonUint32Member(value, "height");
    config.fps = JsonUint32Member(value, "fps");
    config.bitrateInitial = JsonUint32Member(bitrates, "initial");
    config.bitrateMinimum = JsonUint32Member(bitrates, "minimum");
    config.bitrateMaximum = JsonUint32Member(bitrates, "maximum");
    // The logical size and hiDPI are optional; when absent they keep the struct's defaults of 0
    // and false.
    if (const JsonValue* logicalWidth = value.Find("logicalWidth")) config.logicalWidth = JsonUint32(*logicalWidth);
    if (const JsonValue* logicalHeight = value.Find("logicalHeight")) config.logicalHeight = JsonUint32(*logicalHeight);
    if (const JsonValue* hiDPI = value.Find("hiDPI")) config.hiDPI = hiDPI->AsBool();

    // Members with a single permitted value are checked but not stored. The writer sends the same
    // fixed values, so a change has to be made on both sides.
    RequireSchema(JsonStringMember(value, "encoderBackend") == "hardware");
    RequireSchema(JsonStringMember(value, "requiredDecoderBackend") == "hardware");
    RequireSchema(format.At("color") == Bt709LimitedColorJson());
    RequireSchema(!value.At("allowFrameReordering").AsBool());
    RequireSchema(JsonStringMember(value, "resolutionPolicy") == "fixed-for-epoch");
    RequireSchema(IsValidResolution(config.width, config.height));
    RequireSchema(InRange(config.fps, 1, kMaxFps));
    RequireSchema(config.bitDepth == kOnlyBitDepth);
    RequireSchema(IsValidChroma(config.chroma));
    // An unknown name is an error here, unlike in a capability list, because this is the one
    // transport the stream will use.
    RequireSchema(config.transport == "tcp-media-v1" || config.transport == "webrtc-rtp-v2");
    RequireSchema(config.bitrateMinimum != 0);
    // Together with the check above this gives 0 < minimum <= initial <= maximum <= 400,000,000.
    // For example, 20,000,000 / 60,000,000 / 400,000,000 passes, while an initial rate of
    // 10,000,000 with that minimum is refused.
    RequireSchema(config.bitrateMinimum <= config.bitrateInitial && config.bitrateInitial <= config.bitrateMaximum &&
                  config.bitrateMaximum <= kMaxBitrate);
    return config;
}

bool ParseVideoNegotiationMessage(const std::vector<std::uint8_t>& bytes, VideoNegotiationMessage& out,
                                  std::string* reason) {
    try {
        VideoNegotiationMessage message = ReadMessage(bytes);
        // Reached only when the whole message has been read, which is what keeps `out` unchanged
        // on failure.
        out = std::move(message);
        return true;
    } catch (const std::exception& error) {
        if (reason != nullptr) *reason = error.what();
        return false;
    }
}

}  // namespace ShareScreen

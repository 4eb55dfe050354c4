// Writes the JSON messages of the video negotiation.
#include <charconv>
#include <exception>

#include "VideoNegotiationJson.h"

namespace ShareScreen {

namespace {

// Every format advertises the same bit-rate range.
constexpr std::uint64_t kAdvertisedMinimumBitrate = 20000000;
constexpr std::uint64_t kAdvertisedMaximumBitrate = 400000000;
// Fixed stream parameters every configuration carries.
constexpr std::uint64_t kMaximumKeyFrameIntervalMs = 5000;
// Only announced to the peer: the reader does not take the probe object, and the negotiator counts
// against its own kProbeFrames. The two values have to be kept equal by hand.
constexpr std::uint64_t kProbeMinimumDecodedFrames = 4;
// Separate from the negotiator's kProbeTimeout of 20 seconds, which is the deadline that ends a
// probe there.
constexpr std::uint64_t kProbeDecodeTimeoutMs = 3000;

JsonValue String(std::string text) { return JsonValue::FromString(std::move(text)); }
JsonValue Number(std::uint64_t value) { return JsonValue::FromUint64(value); }

// Six decimals of fixed-point text; to_chars ignores the locale, so the separator is a dot.
JsonValue FixedSixDecimals(float value) {
    // The longest finite float needs a sign, 39 digits, the dot and 6 decimals, 47 characters in
    // all. It therefore fits, and the result's error code needs no check.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    JsonValue number;
    number.kind = JsonValue::Kind::Number;
    // Assigned by range because to_chars writes no terminating zero. A scale of 1.5 becomes
    // 1.500000.
    number.text.assign(buffer, result.ptr);
    return number;
}

// With both flags false the array is empty but still present, since the reader requires the
// member. The order has no effect on this reader, which only sets flags.
JsonValue TransportsToJson(const VideoCapabilities& caps) {
    std::vector<JsonValue> transports;
    if (caps.webrtcRtpV2) transports.push_back(String("webrtc-rtp-v2"));
    if (caps.tcpMediaV1) transports.push_back(String("tcp-media-v1"));
    return JsonValue::FromArray(std::move(transports));
}

// Adds the body straight into the message root, beside the type and ids. The struct's own
// requestId is left out because MessageToJson has already written the message's.
void AddCapabilities(const VideoCapabilities& caps, std::map<std::string, JsonValue>& root) {
    std::vector<JsonValue> formats;
    formats.reserve(caps.formats.size());
    for (const VideoFormatCapability& format : caps.formats) formats.push_back(VideoFormatCapabilityToJson(format));
    root["capabilitiesRevision"] = Number(caps.capabilitiesRevision);
    root["direction"] = String(caps.direction != VideoCapabilityDirection::Encode ? "decode" : "encode");
    root["operation"] = String(VideoNegotiationOperationName(caps.operation));
    root["transports"] = TransportsToJson(caps);
    root["formats"] = JsonValue::FromArray(std::move(formats));
    root["display"] = JsonValue::FromObject({
        {"pixelWidth", Number(caps.pixelWidth)},
        {"pixelHeight", Number(caps.pixelHeight)},
        {"logicalWidth", Number(caps.logicalWidth)},
        {"logicalHeight", Number(caps.logicalHeight)},
        {"backingScale", FixedSixDecimals(caps.backingScale)},
    });
}

// Writes the members common to all messages, then the body that belongs to the type. The members
// are stored in a map, so the order of the assignments does not affect the text.
JsonValue MessageToJson(const VideoNegotiationMessage& message) {
    JsonValue root;
    root.kind = JsonValue::Kind::Object;
    auto& members = root.members;
    members["type"] = String(VideoNegotiationMessageTypeName(message.type));
    members["negotiationVersion"] = Number(1);
    members["requestId"] = Number(message.requestId);
    members["streamEpoch"] = Number(message.streamEpoch);
    // An empty id or reason is left out instead of being written as "". The reader turns a missing
    // one back into an empty string, so nothing is lost.
    if (!message.negotiationId.empty()) members["negotiationId"] = String(message.negotiationId);
    if (!message.reason.empty()) members["reason"] = String(message.reason);

    switch (message.type) {
        case VideoNegotiationMessageType::VideoCapabilities:
            AddCapabilities(message.capabilities, members);
            break;
        case VideoNegotiationMessageType::VideoOffer:
        case VideoNegotiationMessageType::VideoCommit:
            // Merges the configuration into the root, where the reader expects it; none of its
            // keys equals one set above, so nothing is overwritten. The loop binds directly to a
            // data member of the temporary, which keeps the temporary alive until the loop ends.
            // Fetching the members through a function that returns a reference would not do so.
            for (auto& [key, value] : VideoStreamConfigurationToJson(message.configuration).members) {
                members[key] = std::move(value);
            }
            break;
        case VideoNegotiationMessageType::VideoReady:
            members["probeResult"] = JsonValue::FromObject({{"decodedFrames", Number(message.decodedFrames)}});
            break;
        // The other types are fully described by the members already written: an accept, for
        // example, only has to name its offer by epoch and id.
        default:
            break;
    }
    return root;
}

}  // namespace

// Puts the limits into a single mode because the reader uses only the first one. The per-frame
// pixel count, the bit-rate range and the colour list are for the peer's information; this reader
// does not take them back.
JsonValue VideoFormatCapabilityToJson(const VideoFormatCapability& format) {
    // Widened before multiplying, so the product of any two 32-bit sides fits.
    const std::uint64_t pixelsPerFrame = std::uint64_t{format.maxWidth} * format.maxHeight;
    const JsonValue mode = JsonValue::FromObject({
        {"maxWidth", Number(format.maxWidth)},
        {"maxHeight", Number(format.maxHeight)},
        {"maxFps", Number(format.maxFps)},
        {"maxPixelsPerFrame", Number(pixelsPerFrame)},
        {"maxPixelsPerSecond", Number(format.maxPixelsPerSecond)},
        {"widthAlignment", Number(format.widthAlignment)},
        {"heightAlignment", Number(format.heightAlignment)},
    });
    return JsonValue::FromObject({
        {"capabilityId", String(format.capabilityId)},
        {"codec", String(ShareScreenCodecJsonName(format.codec))},
        {"profile", String(format.profile)},
        {"chroma", String(format.chroma)},
        {"bitDepth", Number(format.bitDepth)},
        {"backend", String(format.backend)},
        {"verification", String(format.verification)},
        {"modes", JsonValue::FromArray({mode})},
        {"bitrateRangeBps", JsonValue::FromObject({{"minimum", Number(kAdvertisedMinimumBitrate)},
                                                   {"maximum", Number(kAdvertisedMaximumBitrate)}})},
        {"supportedColorDescriptions", JsonValue::FromArray({Bt709LimitedColorJson()})},
    });
}

// The backends, the colour, the resolution policy and the disabled frame reordering must be
// exactly these values, or the reader refuses the message. It does not look at level, tier,
// key-frame interval and probe. The ids are added by MessageToJson.
JsonValue VideoStreamConfigurationToJson(const VideoStreamConfiguration& config) {
    return JsonValue::FromObject({
        {"operation", String(VideoNegotiationOperationName(config.operation))},
        {"format", JsonValue::FromObject({
                       {"codec", String(ShareScreenCodecJsonName(config.codec))},
                       {"profile", String(config.profile)},
                       {"chroma", String(config.chroma)},
                       {"bitDepth", Number(config.bitDepth)},
                       {"level", String("auto")},
                       {"tier", String("main")},
                       {"color", Bt709LimitedColorJson()},
                   })},
        {"encoderBackend", String("hardware")},
        {"requiredDecoderBackend", String("hardware")},
        {"transport", String(config.transport)},
        {"resolutionPolicy", String("fixed-for-epoch")},
        {"width", Number(config.width)},
        {"height", Number(config.height)},
        {"logicalWidth", Number(config.logicalWidth)},
        {"logicalHeight", Number(config.logicalHeight)},
        {"fps", Number(config.fps)},
        {"hiDPI", JsonValue::FromBool(config.hiDPI)},
        {"bitrateBps", JsonValue::FromObject({
                           {"initial", Number(config.bitrateInitial)},
                           {"minimum", Number(config.bitrateMinimum)},
                           {"maximum", Number(config.bitrateMaximum)},
                       })},
        {"maximumKeyFrameIntervalMs", Number(kMaximumKeyFrameIntervalMs)},
        {"allowFrameReordering", JsonValue::FromBool(false)},
        {"probe", JsonValue::FromObject({
                      {"minimumDecodedFrames", Number(kProbeMinimumDecodedFrames)},
                      {"decodeTimeoutMs", Number(kProbeDecodeTimeoutMs)},
                  })},
    });
}

// The empty result can serve as the failure signal because the text of a message object always has
// at least its braces.
std::vector<std::uint8_t> SerializeVideoNegotiationMessage(const VideoNegotiationMessage& message) {
    std::string text;
    try {
        text = WriteJson(MessageToJson(message));
    } catch (const std::exception&) {
        // Only a string that is not UTF-8 gets here; such a message is not sent.
        return {};
    }
    // The same inclusive limit as the reader's, so a text that passes here is not refused by the
    // peer's reader for its length.
    if (text.size() > kMaxVideoNegotiationMessageBytes) return {};
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace ShareScreen

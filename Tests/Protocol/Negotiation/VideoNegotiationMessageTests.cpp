// The video negotiation's JSON messages written, read back and refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Json/JsonValue.h"
#include "Protocol/Negotiation/VideoNegotiationJson.h"
#include "VideoNegotiationFixtures.h"

namespace ShareScreen {
namespace {

using Testing::MakeCapabilities;
using Testing::MakeConfiguration;
using Testing::MakeFormat;
using Type = VideoNegotiationMessageType;

// Reported for text that does not parse, for a required member that is absent and for a number
// that does not fit its type. The other reason covers values that can be read but break a rule of
// the protocol. Both strings are compared exactly, so they must match what the reader reports.
const char kInvalidJson[] = "Invalid JSON value/schema";
const char kInvalidSchema[] = "invalid_schema";

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string Text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Picks values that mostly differ from what a fresh struct holds, such as alignment 16 x 8 instead
// of 2 x 2 and profile "main444" instead of "main". A member lost by the writer or the reader then
// shows up as a difference in the round trip.
VideoCapabilities RichCapabilities() {
    VideoFormatCapability h265 = MakeFormat(ShareScreenCodec::H265, "444", 3840, 2160, 60);
    h265.profile = "main444";
    // Equals 3840 x 2160 x 60. The second format leaves this field at 0, and the 0 has to survive
    // the trip as well, because the reader derives a rate only when the member is absent.
    h265.maxPixelsPerSecond = 497664000;
    h265.widthAlignment = 16;
    h265.heightAlignment = 8;
    h265.verification = "probe";
    VideoCapabilities caps = MakeCapabilities(VideoCapabilityDirection::Decode,
                                              {h265, MakeFormat(ShareScreenCodec::H264, "420", 1920, 1080, 30)}, 99,
                                              VideoNegotiationOperation::Mirror);
    caps.capabilitiesRevision = 3;
    caps.logicalWidth = 1280;
    caps.logicalHeight = 720;
    // The pixel size is 2560 x 1440, exactly twice the logical size, yet the scale is 2.5. The
    // round trip passes with this mix, so the scale is carried as sent and not computed from the
    // two sizes.
    caps.backingScale = 2.5f;
    caps.webrtcRtpV2 = true;
    caps.tcpMediaV1 = false;
    return caps;
}

// Fills in what the reader demands of each type and leaves the rest at the defaults. Capabilities
// come before an offer exists, so they carry epoch 0 and no negotiation id; the other types get
// epoch 2 and an id, since the reader refuses an accept that lacks either.
VideoNegotiationMessage MakeMessage(Type type) {
    VideoNegotiationMessage message;
    message.type = type;
    message.requestId = 99;
    message.streamEpoch = type == Type::VideoCapabilities ? 0 : 2;
    if (type != Type::VideoCapabilities) message.negotiationId = "windows-5-2";
    if (type == Type::VideoCapabilities) message.capabilities = RichCapabilities();
    // The configuration brings its own request id 7, epoch 1 and id "windows-1-1", which differ on
    // purpose from the message's 99, 2 and "windows-5-2". The round-trip test uses the difference
    // to see which set wins.
    if (type == Type::VideoOffer || type == Type::VideoCommit) message.configuration = MakeConfiguration();
    if (type == Type::VideoReady) message.decodedFrames = 4;
    if (type == Type::VideoAbort || type == Type::VideoReject) message.reason = "unsupported_profile";
    return message;
}

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. After a
// failed parse the caller therefore goes on with a default message, and the printed reason and
// text explain the mismatches that follow.
VideoNegotiationMessage RoundTrip(const VideoNegotiationMessage& message) {
    const std::vector<std::uint8_t> bytes = SerializeVideoNegotiationMessage(message);
    EXPECT_FALSE(bytes.empty());
    VideoNegotiationMessage read;
    std::string reason;
    EXPECT_TRUE(ParseVideoNegotiationMessage(bytes, read, &reason)) << reason << "\n" << Text(bytes);
    return read;
}

void ExpectSameFormat(const VideoFormatCapability& a, const VideoFormatCapability& b) {
    EXPECT_EQ(a.capabilityId, b.capabilityId);
    EXPECT_EQ(a.codec, b.codec);
    EXPECT_EQ(a.profile, b.profile);
    EXPECT_EQ(a.chroma, b.chroma);
    EXPECT_EQ(a.bitDepth, b.bitDepth);
    EXPECT_EQ(a.backend, b.backend);
    EXPECT_EQ(a.verification, b.verification);
    EXPECT_EQ(a.maxWidth, b.maxWidth);
    EXPECT_EQ(a.maxHeight, b.maxHeight);
    EXPECT_EQ(a.maxFps, b.maxFps);
    EXPECT_EQ(a.maxPixelsPerSecond, b.maxPixelsPerSecond);
    EXPECT_EQ(a.widthAlignment, b.widthAlignment);
    EXPECT_EQ(a.heightAlignment, b.heightAlignment);
}

// Leaves out the request id, which the caller compares with the id of the enclosing message
// instead.
void ExpectSameCapabilities(const VideoCapabilities& a, const VideoCapabilities& b) {
    EXPECT_EQ(a.capabilitiesRevision, b.capabilitiesRevision);
    EXPECT_EQ(a.operation, b.operation);
    EXPECT_EQ(a.direction, b.direction);
    EXPECT_EQ(a.pixelWidth, b.pixelWidth);
    EXPECT_EQ(a.pixelHeight, b.pixelHeight);
    EXPECT_EQ(a.logicalWidth, b.logicalWidth);
    EXPECT_EQ(a.logicalHeight, b.logicalHeight);
    // The scale travels as decimal text with six places, so the check allows for rounding rather
    // than asking for the same bits.
    EXPECT_NEAR(a.backingScale, b.backingScale, 1e-6);
    EXPECT_EQ(a.webrtcRtpV2, b.webrtcRtpV2);
    EXPECT_EQ(a.tcpMediaV1, b.tcpMediaV1);
    // Must stay an ASSERT: it leaves this function before the loop below could index past the end
    // of the shorter list.
    ASSERT_EQ(a.formats.size(), b.formats.size());
    for (std::size_t i = 0; i < a.formats.size(); ++i) ExpectSameFormat(a.formats[i], b.formats[i]);
}

// Compares the common fields for each type, including those the type does not use, which have to
// come back at their defaults. The larger bodies are compared only for the types that carry them.
TEST(VideoNegotiationMessage, EveryTypeRoundTrips) {
    for (const Type type : {Type::VideoCapabilities, Type::VideoOffer, Type::VideoAccept, Type::VideoReject,
                            Type::VideoProbeReady, Type::VideoReady, Type::VideoCommit, Type::VideoCommitAck,
                            Type::VideoAbort}) {
        SCOPED_TRACE(VideoNegotiationMessageTypeName(type));
        const VideoNegotiationMessage sent = MakeMessage(type);
        const VideoNegotiationMessage read = RoundTrip(sent);
        EXPECT_EQ(read.type, type);
        EXPECT_EQ(read.requestId, sent.requestId);
        EXPECT_EQ(read.streamEpoch, sent.streamEpoch);
        EXPECT_EQ(read.negotiationId, sent.negotiationId);
        EXPECT_EQ(read.reason, sent.reason);
        EXPECT_EQ(read.decodedFrames, sent.decodedFrames);
        if (type == Type::VideoCapabilities) {
            ExpectSameCapabilities(read.capabilities, sent.capabilities);
            EXPECT_EQ(read.capabilities.requestId, sent.requestId);
        }
        if (type == Type::VideoOffer || type == Type::VideoCommit) {
            // The reader copies the identity of the message into the configuration, so the values
            // sent inside it are not what comes back: request id 7 becomes 99, epoch 1 becomes 2
            // and "windows-1-1" becomes "windows-5-2".
            VideoStreamConfiguration expected = sent.configuration;
            expected.requestId = sent.requestId;
            expected.streamEpoch = sent.streamEpoch;
            expected.negotiationId = sent.negotiationId;
            EXPECT_EQ(read.configuration, expected);
        }
    }
}

// Compares the whole text byte for byte, which pins key order, spacing and the default values at
// once. Keys are sorted by byte value at every level, so a new member belongs at its sorted place
// here. The id in the output is the message's "n1", not the "windows-1-1" held by the
// configuration.
TEST(VideoNegotiationMessage, OfferGoldenText) {
    VideoNegotiationMessage offer;
    offer.type = Type::VideoOffer;
    offer.requestId = 7;
    offer.streamEpoch = 1;
    offer.negotiationId = "n1";
    offer.configuration = MakeConfiguration();
    EXPECT_EQ(Text(SerializeVideoNegotiationMessage(offer)),
              R"({"allowFrameReordering":false,)"
              R"("bitrateBps":{"initial":80000000,"maximum":400000000,"minimum":20000000},)"
              R"("encoderBackend":"hardware",)"
              R"("format":{"bitDepth":8,"chroma":"444","codec":"h265",)"
              R"("color":{"matrix":"bt709","primaries":"bt709","range":"limited","transfer":"bt709"},)"
              R"("level":"auto","profile":"main","tier":"main"},)"
              R"("fps":60,"height":1440,"hiDPI":false,"logicalHeight":1440,"logicalWidth":2560,)"
              R"("maximumKeyFrameIntervalMs":5000,"negotiationId":"n1","negotiationVersion":1,)"
              R"("operation":"extend","probe":{"decodeTimeoutMs":3000,"minimumDecodedFrames":4},)"
              R"("requestId":7,"requiredDecoderBackend":"hardware","resolutionPolicy":"fixed-for-epoch",)"
              R"("streamEpoch":1,"transport":"webrtc-rtp-v2","type":"VideoOffer","width":2560})");
}

// Searches the text for fragments instead of reading it back, because the first message sets no
// formats and the reader refuses an empty list.
TEST(VideoNegotiationMessage, CapabilitiesText) {
    VideoNegotiationMessage message;
    message.requestId = 1;
    message.capabilities.tcpMediaV1 = false;
    std::string text = Text(SerializeVideoNegotiationMessage(message));
    // A whole number still gets six decimals, so a scale of 1 is written as 1.000000.
    EXPECT_NE(text.find(R"("backingScale":1.000000)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("transports":[])"), std::string::npos) << text;
    // An unset id or reason is left out altogether rather than written as an empty string.
    EXPECT_EQ(text.find("negotiationId"), std::string::npos);
    EXPECT_EQ(text.find("reason"), std::string::npos);

    message.capabilities.tcpMediaV1 = true;
    message.capabilities.webrtcRtpV2 = true;
    message.capabilities.formats = {MakeFormat(ShareScreenCodec::H264, "420", 1920, 1080, 60)};
    text = Text(SerializeVideoNegotiationMessage(message));
    // The order in the list is set by the writer, with RTP first, and does not depend on which
    // flag was assigned first.
    EXPECT_NE(text.find(R"("transports":["webrtc-rtp-v2","tcp-media-v1"])"), std::string::npos) << text;
    // The size limits go into a single entry of "modes". The writer works out maxPixelsPerFrame
    // itself, 1920 x 1080 = 2073600, whereas an unset maxPixelsPerSecond is written as a plain 0.
    EXPECT_NE(text.find(R"("formats":[{"backend":"hardware","bitDepth":8,)"
                        R"("bitrateRangeBps":{"maximum":400000000,"minimum":20000000},)"
                        R"("capabilityId":"h264-420","chroma":"420","codec":"h264",)"
                        R"("modes":[{"heightAlignment":2,"maxFps":60,"maxHeight":1080,"maxPixelsPerFrame":2073600,)"
                        R"("maxPixelsPerSecond":0,"maxWidth":1920,"widthAlignment":2}],"profile":"main",)"
                        R"("supportedColorDescriptions":[{"matrix":"bt709","primaries":"bt709","range":"limited",)"
                        R"("transfer":"bt709"}],"verification":"session-tested"}])"),
              std::string::npos)
        << text;
}

TEST(VideoNegotiationMessage, WriterRefusesOversizedOrUnwritableMessages) {
    VideoNegotiationMessage message = MakeMessage(Type::VideoAbort);
    // The reason alone is 0x40000 = 262144 bytes, so with the rest of the JSON around it the
    // message goes past that size. The writer signals refusal by returning no bytes, which is what
    // callers have to test for.
    message.reason = std::string(0x40000, 'r');
    EXPECT_TRUE(SerializeVideoNegotiationMessage(message).empty());
    // These two bytes are an overlong encoding of the NUL character, which is not valid UTF-8 and
    // so cannot be put into JSON text.
    message.reason = "\xC0\x80";
    EXPECT_TRUE(SerializeVideoNegotiationMessage(message).empty());
}

// A JSON edit applied to a valid message's text before it is read.
struct Rejection {
    const char* name;
    Type base;
    // Works on the parsed tree, so it can produce messages that the writer would not build from a
    // struct.
    std::function<void(JsonValue&)> edit;
    const char* reason;
};

// Throws if the key is missing, so a row that reaches into a renamed member stops with an
// exception. Plain members[key] would add a new member and leave the real one unedited.
JsonValue& Member(JsonValue& object, const char* key) { return object.members.at(key); }
// Keeps the number as text, which lets rows hold values that no target type can store, such as
// 4294967296 for a 32-bit id or 1e400 for a double.
JsonValue Num(const char* text) {
    JsonValue value;
    value.kind = JsonValue::Kind::Number;
    value.text = text;
    return value;
}

// The entries are identical, down to the capability id. The reader accepts 64 such copies, so
// repeats are allowed and the count alone decides between 64 and 65.
std::vector<JsonValue> ManyFormats(std::size_t count) {
    const JsonValue format = VideoFormatCapabilityToJson(MakeFormat(ShareScreenCodec::H264, "420"));
    return std::vector<JsonValue>(count, format);
}

// Each row changes one thing in a valid message, so the reason can be traced to that change. Many
// rows sit one step past a limit: 65 formats where 64 pass, a reason of 1025 bytes, or a minimum
// of 80000001 above the initial 80000000. Erasing the negotiation id gives the schema reason,
// unlike other missing members, because the id is optional in the JSON itself and required only by
// some types.
const Rejection kRejections[] = {
    {"version 2", Type::VideoAccept, [](JsonValue& m) { m.members["negotiationVersion"] = Num("2"); }, kInvalidSchema},
    {"version missing", Type::VideoAccept, [](JsonValue& m) { m.members.erase("negotiationVersion"); }, kInvalidJson},
    {"request id 0", Type::VideoAccept, [](JsonValue& m) { m.members["requestId"] = Num("0"); }, kInvalidSchema},
    {"request id 2^32", Type::VideoAccept, [](JsonValue& m) { m.members["requestId"] = Num("4294967296"); },
     kInvalidJson},
    {"request id text", Type::VideoAccept,
     [](JsonValue& m) { m.members["requestId"] = JsonValue::FromString("7"); }, kInvalidJson},
    {"unknown type", Type::VideoAccept,
     [](JsonValue& m) { m.members["type"] = JsonValue::FromString("Unknown"); }, kInvalidSchema},
    {"accept without id", Type::VideoAccept, [](JsonValue& m) { m.members.erase("negotiationId"); },
     kInvalidSchema},
    {"accept at epoch 0", Type::VideoAccept, [](JsonValue& m) { m.members["streamEpoch"] = Num("0"); },
     kInvalidSchema},
    {"1025-byte reason", Type::VideoAbort,
     [](JsonValue& m) { m.members["reason"] = JsonValue::FromString(std::string(1025, 'r')); }, kInvalidJson},
    {"65 formats", Type::VideoCapabilities,
     [](JsonValue& m) { m.members["formats"] = JsonValue::FromArray(ManyFormats(65)); }, kInvalidSchema},
    {"no formats", Type::VideoCapabilities,
     [](JsonValue& m) { m.members["formats"] = JsonValue::FromArray({}); }, kInvalidSchema},
    {"direction", Type::VideoCapabilities,
     [](JsonValue& m) { m.members["direction"] = JsonValue::FromString("both"); }, kInvalidSchema},
    {"transport not a string", Type::VideoCapabilities,
     [](JsonValue& m) { m.members["transports"] = JsonValue::FromArray({Num("1")}); }, kInvalidSchema},
    {"revision 0", Type::VideoCapabilities, [](JsonValue& m) { m.members["capabilitiesRevision"] = Num("0"); },
     kInvalidSchema},
    {"pixel width 1", Type::VideoCapabilities,
     [](JsonValue& m) { Member(m, "display").members["pixelWidth"] = Num("1"); }, kInvalidSchema},
    {"backing scale 0.5", Type::VideoCapabilities,
     [](JsonValue& m) { Member(m, "display").members["backingScale"] = Num("0.5"); }, kInvalidSchema},
    {"backing scale 8.000001", Type::VideoCapabilities,
     [](JsonValue& m) { Member(m, "display").members["backingScale"] = Num("8.000001"); }, kInvalidSchema},
    {"backing scale 1e400", Type::VideoCapabilities,
     [](JsonValue& m) { Member(m, "display").members["backingScale"] = Num("1e400"); }, kInvalidJson},
    {"format codec", Type::VideoCapabilities,
     [](JsonValue& m) { Member(m, "formats").items[0].members["codec"] = JsonValue::FromString("av1"); },
     kInvalidSchema},
    {"format backend", Type::VideoCapabilities,
     [](JsonValue& m) { Member(m, "formats").items[0].members["backend"] = JsonValue::FromString("software"); },
     kInvalidSchema},
    {"format modes empty", Type::VideoCapabilities,
     [](JsonValue& m) { Member(m, "formats").items[0].members["modes"] = JsonValue::FromArray({}); },
     kInvalidSchema},
    {"format alignment 0", Type::VideoCapabilities,
     [](JsonValue& m) { Member(Member(m, "formats").items[0], "modes").items[0].members["widthAlignment"] = Num("0"); },
     kInvalidSchema},
    {"colour range full", Type::VideoOffer,
     [](JsonValue& m) { Member(Member(m, "format"), "color").members["range"] = JsonValue::FromString("full"); },
     kInvalidSchema},
    {"frame reordering", Type::VideoOffer,
     [](JsonValue& m) { m.members["allowFrameReordering"] = JsonValue::FromBool(true); }, kInvalidSchema},
    {"minimum above initial", Type::VideoOffer,
     [](JsonValue& m) { Member(m, "bitrateBps").members["minimum"] = Num("80000001"); }, kInvalidSchema},
    {"maximum 400000001", Type::VideoOffer,
     [](JsonValue& m) { Member(m, "bitrateBps").members["maximum"] = Num("400000001"); }, kInvalidSchema},
    {"transport", Type::VideoCommit,
     [](JsonValue& m) { m.members["transport"] = JsonValue::FromString("udp"); }, kInvalidSchema},
    {"resolution policy", Type::VideoCommit,
     [](JsonValue& m) { m.members["resolutionPolicy"] = JsonValue::FromString("adaptive"); }, kInvalidSchema},
    {"fps 241", Type::VideoOffer, [](JsonValue& m) { m.members["fps"] = Num("241"); }, kInvalidSchema},
    {"width missing", Type::VideoOffer, [](JsonValue& m) { m.members.erase("width"); }, kInvalidJson},
    {"probe result missing", Type::VideoReady, [](JsonValue& m) { m.members.erase("probeResult"); }, kInvalidJson},
};

TEST(VideoNegotiationMessage, RejectionsCarryTheirReason) {
    for (const Rejection& row : kRejections) {
        SCOPED_TRACE(row.name);
        JsonValue json = ParseJson(Text(SerializeVideoNegotiationMessage(MakeMessage(row.base))));
        row.edit(json);
        // Starts from a type that no row uses as its base, so a reader that wrote into the output
        // before it had checked everything would be caught by the type check below.
        VideoNegotiationMessage out = MakeMessage(Type::VideoCommitAck);
        std::string reason;
        EXPECT_FALSE(ParseVideoNegotiationMessage(Bytes(WriteJson(json)), out, &reason));
        EXPECT_EQ(reason, row.reason);
        EXPECT_EQ(out.type, Type::VideoCommitAck);  // untouched on failure
        EXPECT_EQ(out.negotiationId, "windows-5-2");
    }
}

// The payloads here fail before any member is looked at: no bytes, too many bytes, text that is
// cut off, and JSON that is not an object.
TEST(VideoNegotiationMessage, RejectsBadPayloads) {
    VideoNegotiationMessage out;
    std::string reason;
    EXPECT_FALSE(ParseVideoNegotiationMessage({}, out, &reason));
    EXPECT_EQ(reason, kInvalidSchema);
    // One byte more than 0x40000. Blanks are not valid JSON either, yet the schema reason is
    // expected, so the size has to be checked before the text reaches the parser.
    EXPECT_FALSE(ParseVideoNegotiationMessage(std::vector<std::uint8_t>(0x40001, ' '), out, &reason));
    EXPECT_EQ(reason, kInvalidSchema);
    EXPECT_FALSE(ParseVideoNegotiationMessage(Bytes("{\"type\":"), out, &reason));
    EXPECT_EQ(reason, kInvalidJson);
    // The reason pointer is optional, and a refusal must work without it.
    EXPECT_FALSE(ParseVideoNegotiationMessage(Bytes("[1]"), out, nullptr));
}

TEST(VideoNegotiationMessage, AcceptsTheLimitsAndOptionalMembers) {
    JsonValue caps = ParseJson(Text(SerializeVideoNegotiationMessage(MakeMessage(Type::VideoCapabilities))));
    caps.members["formats"] = JsonValue::FromArray(ManyFormats(64));
    caps.members["negotiationId"] = JsonValue::FromString(std::string(1024, 'n'));
    // Transport names the reader does not know are skipped, which lets a peer list newer ones. An
    // entry that is not a string is still refused, as the rejection table shows.
    caps.members["transports"] = JsonValue::FromArray({JsonValue::FromString("quic"), JsonValue::FromString("x")});
    VideoNegotiationMessage out;
    std::string reason;
    ASSERT_TRUE(ParseVideoNegotiationMessage(Bytes(WriteJson(caps)), out, &reason)) << reason;
    EXPECT_EQ(out.capabilities.formats.size(), 64u);
    EXPECT_EQ(out.negotiationId.size(), 1024u);
    EXPECT_EQ(out.streamEpoch, 0u);
    // Only listed transports count, whatever the defaults.
    EXPECT_FALSE(out.capabilities.tcpMediaV1);
    EXPECT_FALSE(out.capabilities.webrtcRtpV2);
}

TEST(VideoNegotiationMessage, FormatReadsTheFirstModeAndDerivesPixelRate) {
    JsonValue format = VideoFormatCapabilityToJson(MakeFormat(ShareScreenCodec::H265, "422", 1920, 1080, 30));
    JsonValue& modes = format.members.at("modes");
    // With the member gone the reader has to derive the rate from size and frame rate: 1920 x 1080
    // x 30 = 62208000.
    modes.items[0].members.erase("maxPixelsPerSecond");
    // The second mode is much smaller, 64 x 64 at 1 fps, so reading the last mode or merging the
    // two would change the values checked below.
    modes.items.push_back(VideoFormatCapabilityToJson(MakeFormat(ShareScreenCodec::H265, "422", 64, 64, 1))
                              .members.at("modes")
                              .items[0]);
    const VideoFormatCapability read = VideoFormatCapabilityFromJson(ParseJson(WriteJson(format)));
    EXPECT_EQ(read.maxWidth, 1920u);
    EXPECT_EQ(read.maxFps, 30u);
    EXPECT_EQ(read.maxPixelsPerSecond, 1920ull * 1080 * 30);
}

// A missing logical size reads as 0 and is not filled in from width and height. Width itself is
// required, as the "width missing" row shows.
TEST(VideoNegotiationMessage, ConfigurationOptionalMembersKeepDefaults) {
    JsonValue offer = ParseJson(Text(SerializeVideoNegotiationMessage(MakeMessage(Type::VideoOffer))));
    offer.members.erase("logicalWidth");
    offer.members.erase("logicalHeight");
    offer.members.erase("hiDPI");
    VideoNegotiationMessage out;
    ASSERT_TRUE(ParseVideoNegotiationMessage(Bytes(WriteJson(offer)), out, nullptr));
    EXPECT_EQ(out.configuration.logicalWidth, 0u);
    EXPECT_EQ(out.configuration.logicalHeight, 0u);
    EXPECT_FALSE(out.configuration.hiDPI);
    EXPECT_EQ(out.configuration.width, 2560u);
}

TEST(VideoNegotiationMessage, Names) {
    // Numbers outside the known names must still give a printable string, since these functions
    // feed logs and JSON. Each has its own fallback: "Unknown" for a type, "extend" for an
    // operation.
    EXPECT_STREQ(VideoNegotiationMessageTypeName(static_cast<Type>(9)), "Unknown");
    EXPECT_STREQ(VideoNegotiationOperationName(static_cast<VideoNegotiationOperation>(5)), "extend");
    EXPECT_STREQ(ShareScreenCodecJsonName(static_cast<ShareScreenCodec>(0)), "h264");
    EXPECT_EQ(ParseCodecName("h265"), ShareScreenCodec::H265);
    EXPECT_EQ(ParseOperationName("mirror"), VideoNegotiationOperation::Mirror);
    // Parsing is case-sensitive and has no fallback: it throws, in contrast to the functions that
    // turn a value into a name.
    EXPECT_THROW(ParseCodecName("H264"), std::runtime_error);
}

}  // namespace
}  // namespace ShareScreen

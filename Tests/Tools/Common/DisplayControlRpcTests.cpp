/*
 * Pins the wire format of the display control protocol byte by byte. The Encode functions build
 * whole frames, SplitFrame cuts a frame into its body, and the Decode functions read that body.
 * The same handwritten tables check both directions, so an encoder and a decoder that changed
 * together would still fail. Damaged bodies made from these tables must be refused with a fixed
 * code. Lengths, opnums, numbers and tokens are little-endian, and the length counts the body
 * without its own four bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Common/DisplayControlRpc.h"
#include "Common/RpcStatus.h"

namespace {

using namespace DisplayControlRpc;
using Bytes = std::vector<std::uint8_t>;

// The interface id goes out in the order of its text, unlike the integers: c05eff9b is sent as c0
// 5e ff 9b, not with 9b first. The length is 16 bytes of id plus two 2-byte version numbers, 20 in
// all.
const Bytes kHelloFrame = {
    0x14, 0x00, 0x00, 0x00,                          // length 20
    0xc0, 0x5e, 0xff, 0x9b, 0x29, 0xe5, 0x4a, 0x76,  // interface c05eff9b-29e5-4a76-
    0x9b, 0xfe, 0x80, 0x98, 0x90, 0x76, 0x80, 0x7e,  //           9bfe-80989076807e
    0x01, 0x00,                                      // major 1
    0x00, 0x00,                                      // minor 0
};

const Bytes kOpenFrame = {
    0x04, 0x00, 0x00, 0x00,  // length 4
    0x00, 0x00, 0x00, 0x00,  // opnum 0 OpenDisplaySession
};

const Bytes kCloseFrame = {
    0x0c, 0x00, 0x00, 0x00,                          // length 12
    0x01, 0x00, 0x00, 0x00,                          // opnum 1 CloseDisplaySession
    0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01,  // token 0x0123456789abcdef
};

const Bytes kOpenWithModeFrame = {
    0x10, 0x00, 0x00, 0x00,  // length 16
    0x02, 0x00, 0x00, 0x00,  // opnum 2 OpenDisplaySessionWithMode
    0x80, 0x07, 0x00, 0x00,  // width 1920
    0x38, 0x04, 0x00, 0x00,  // height 1080
    0x3c, 0x00, 0x00, 0x00,  // refresh rate 60
};

// A reply has no opnum, so the receiver must know from context that a reply is what it reads.
// Status 1168 is 0x490, hence 90 04 00 00.
const Bytes kReplyFrame = {
    0x0c, 0x00, 0x00, 0x00,                          // length 12
    0x90, 0x04, 0x00, 0x00,                          // status 1168
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // token 0x0102030405060708
};

// The body of a whole frame.
std::span<const std::uint8_t> BodyOf(const Bytes& frame) {
    std::span<const std::uint8_t> body;
    std::size_t used = 0;
    EXPECT_EQ(SplitFrame(frame, body, used), 0u);
    // The count covers the length field as well as the body, so a reader can step over it to the
    // next frame.
    EXPECT_EQ(used, frame.size());
    return body;
}

TEST(DisplayControlRpcFrames, EncodeToTheByteTables) {
    EXPECT_EQ(EncodeHello({}), kHelloFrame);
    // The mode and the token are left out of this frame: opnum 0 has a body of 4 bytes whatever
    // the request holds.
    EXPECT_EQ(EncodeRequest({Opnum::OpenDisplaySession, {}, 0}), kOpenFrame);
    EXPECT_EQ(EncodeRequest({Opnum::CloseDisplaySession, {}, 0x0123456789abcdefULL}), kCloseFrame);
    EXPECT_EQ(EncodeRequest({Opnum::OpenDisplaySessionWithMode, {1920, 1080, 60}, 0}), kOpenWithModeFrame);
    EXPECT_EQ(EncodeReply({1168, 0x0102030405060708ULL}), kReplyFrame);
}

TEST(DisplayControlRpcFrames, DecodeTheByteTables) {
    EXPECT_EQ(DecodeHello(BodyOf(kHelloFrame)), 0u);

    Request request;
    ASSERT_EQ(DecodeRequest(BodyOf(kOpenFrame), request), 0u);
    EXPECT_EQ(request.opnum, Opnum::OpenDisplaySession);
    // A plain open carries no mode, so the decoded request must show the default one.
    EXPECT_EQ(request.mode, (DisplayControl::DisplayMode{1920, 1080, 60}));

    ASSERT_EQ(DecodeRequest(BodyOf(kCloseFrame), request), 0u);
    EXPECT_EQ(request.opnum, Opnum::CloseDisplaySession);
    EXPECT_EQ(request.session, 0x0123456789abcdefULL);

    ASSERT_EQ(DecodeRequest(BodyOf(kOpenWithModeFrame), request), 0u);
    EXPECT_EQ(request.opnum, Opnum::OpenDisplaySessionWithMode);
    EXPECT_EQ(request.mode, (DisplayControl::DisplayMode{1920, 1080, 60}));

    Reply reply;
    ASSERT_EQ(DecodeReply(BodyOf(kReplyFrame), reply), 0u);
    EXPECT_EQ(reply.status, 1168u);
    EXPECT_EQ(reply.session, 0x0102030405060708ULL);
}

TEST(DisplayControlRpcFrames, RoundTripKeepsNegativeAndExtremeValues) {
    // As display modes, a width of -2 and a height of 16386 are invalid, yet the frame functions
    // must carry them unchanged. Checking the mode is a separate step.
    const Request sent{Opnum::OpenDisplaySessionWithMode, {-2, 16386, 2147483647}, 0};
    Request request;
    // The encoded frame is a temporary and BodyOf returns a span that owns nothing, so the
    // decoding has to happen within this one expression.
    ASSERT_EQ(DecodeRequest(BodyOf(EncodeRequest(sent)), request), 0u);
    EXPECT_EQ(request.mode, sent.mode);

    Reply reply;
    ASSERT_EQ(DecodeReply(BodyOf(EncodeReply({0xFFFFFFFFu, ~0ULL})), reply), 0u);
    EXPECT_EQ(reply.status, 0xFFFFFFFFu);
    EXPECT_EQ(reply.session, ~0ULL);
}

enum class Reader { Hello, Request, Reply };

// One body that its decoder must refuse. It is given without the length field, because the Decode
// functions start after it.
struct RefusedBody {
    std::string name;
    Reader reader;
    Bytes body;
    std::uint32_t status;
};

// A frame with its length field made from the body.
Bytes Body(const Bytes& frame, int dropLast = 0, std::initializer_list<std::uint8_t> extra = {}) {
    // Skips the 4 length bytes and cuts dropLast bytes from the end. The 16-byte kCloseFrame with
    // dropLast 1 gives 11 bytes, one fewer than a close needs.
    Bytes body(frame.begin() + 4, frame.end() - dropLast);
    body.insert(body.end(), extra);
    return body;
}

// The body is a copy, so the shared tables stay as they are. The index counts from the start of
// the body, not of the frame, and must lie inside it.
Bytes WithByte(Bytes body, std::size_t index, std::uint8_t value) {
    body[index] = value;
    return body;
}

class DisplayControlRpcRefused : public testing::TestWithParam<RefusedBody> {};

TEST_P(DisplayControlRpcRefused, WithTheTablesCode) {
    const RefusedBody& refused = GetParam();
    Request request;
    // No row carries 77 in this place or in the reply's status, so a decoder that wrote to either
    // before refusing would show up below.
    request.session = 77;
    Reply reply;
    reply.status = 77;
    std::uint32_t status = 0;
    switch (refused.reader) {
        case Reader::Hello:
            status = DecodeHello(refused.body);
            break;
        case Reader::Request:
            status = DecodeRequest(refused.body, request);
            break;
        case Reader::Reply:
            status = DecodeReply(refused.body, reply);
            break;
    }
    EXPECT_EQ(status, refused.status);
    EXPECT_EQ(request.session, 77u) << "a refused request leaves its output alone";
    EXPECT_EQ(reply.status, 77u) << "a refused reply leaves its output alone";
}

// In a hello, index 15 is the last byte of the interface id, 16 the low byte of the major version
// and 18 that of the minor one. A wrong size gives 1728, a foreign interface or version 1717 and
// an unknown opnum 1745. RequestOpnumHighBit is 0x80000002, which would pass for opnum 2 if only
// the low byte were read.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DisplayControlRpcRefused,
    testing::Values(
        RefusedBody{"HelloWrongInterface", Reader::Hello, WithByte(Body(kHelloFrame), 15, 0x7f), 1717},
        RefusedBody{"HelloVersion2", Reader::Hello, WithByte(Body(kHelloFrame), 16, 2), 1717},
        RefusedBody{"HelloMinor1", Reader::Hello, WithByte(Body(kHelloFrame), 18, 1), 1717},
        RefusedBody{"HelloShort", Reader::Hello, Body(kHelloFrame, 1), 1728},
        RefusedBody{"HelloLong", Reader::Hello, Body(kHelloFrame, 0, {0}), 1728},
        RefusedBody{"RequestEmpty", Reader::Request, {}, 1728},
        RefusedBody{"RequestOpnumShort", Reader::Request, {2, 0, 0}, 1728},
        RefusedBody{"RequestOpnum3", Reader::Request, {3, 0, 0, 0}, 1745},
        RefusedBody{"RequestOpnumHighBit", Reader::Request, {2, 0, 0, 0x80}, 1745},
        RefusedBody{"OpenWithExtraByte", Reader::Request, Body(kOpenFrame, 0, {0}), 1728},
        RefusedBody{"CloseShort", Reader::Request, Body(kCloseFrame, 1), 1728},
        RefusedBody{"CloseLong", Reader::Request, Body(kCloseFrame, 0, {0}), 1728},
        RefusedBody{"OpenWithModeShort", Reader::Request, Body(kOpenWithModeFrame, 1), 1728},
        RefusedBody{"OpenWithModeLong", Reader::Request, Body(kOpenWithModeFrame, 0, {0}), 1728},
        RefusedBody{"ReplyShort", Reader::Reply, Body(kReplyFrame, 1), 1728},
        RefusedBody{"ReplyLong", Reader::Reply, Body(kReplyFrame, 0, {0}), 1728}),
    [](const testing::TestParamInfo<RefusedBody>& param) { return param.param.name; });

TEST(DisplayControlRpcFrames, SplitFrameRefusesOversizeAndCutFrames) {
    std::span<const std::uint8_t> body;
    std::size_t used = 99;
    // 1020 bytes of body make a frame of 1024 in all, the largest allowed.
    Bytes largest = {0xfc, 0x03, 0x00, 0x00};
    largest.resize(4 + 1020);
    EXPECT_EQ(SplitFrame(largest, body, used), 0u);
    EXPECT_EQ(used, largest.size());

    // The frame is complete, so only its size can be the reason for the refusal.
    Bytes oversize = {0x01, 0x04, 0x00, 0x00};  // length 1025
    oversize.resize(4 + 1025);
    EXPECT_EQ(SplitFrame(oversize, body, used), 1728u);
    const Bytes justOver = {0xfd, 0x03, 0x00, 0x00};  // length 1021: 1025 in all
    EXPECT_EQ(SplitFrame(justOver, body, used), 1728u);

    // The length still says 16 but only 15 bytes follow. The next frame is shorter still, with
    // three bytes where the length alone needs four.
    const Bytes cut(kOpenWithModeFrame.begin(), kOpenWithModeFrame.end() - 1);
    EXPECT_EQ(SplitFrame(cut, body, used), 1728u);
    EXPECT_EQ(SplitFrame(Bytes{0x04, 0x00, 0x00}, body, used), 1728u);
    // The value is still 1024 from the one split that succeeded.
    EXPECT_EQ(used, largest.size()) << "a refused frame leaves `used` alone";
}

TEST(DisplayControlRpcFrames, EndpointPathIsTheRootOwnedFolderUnlessAbsolute) {
    EXPECT_EQ(EndpointPath(kEndpointName), "/run/PondrellScreen/PondrellScreen.DisplayControl.v1");
    // An absolute path comes back unchanged; only a bare name is placed under the fixed folder.
    EXPECT_EQ(EndpointPath("/tmp/test/helper.sock"), "/tmp/test/helper.sock");
}

}  // namespace

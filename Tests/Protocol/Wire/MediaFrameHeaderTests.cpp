// The media frame header, byte by byte, and what the reader refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Protocol/Wire/MediaFrameHeader.h"

namespace ShareScreen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pins the 32-byte media frame header and the rules on both sides of it. Headers come from
// MakeMediaFrameHeader, go through SerializeMediaFrame with a picture, and the bytes are compared
// or handed to ParseMediaFrame. The writer signals refusal with an empty vector, the reader with
// false. The refusal tables start from a valid frame and spoil it, so a row points at the rule it
// exercises. The codec helpers are checked at the end for values just outside the valid range too.
const Bytes kPicture = {0x00, 0x00, 0x00, 0x01, 0x65, 0xAA};

TEST(MediaFrame, WritesLittleEndianHeaderThenPicture) {
    const Bytes bytes = SerializeMediaFrame(
        MakeMediaFrameHeader(ShareScreenCodec::H265, 0x01020304, 1920, 1080, kPicture.size(), true),
        kPicture);
    const Bytes expected = {
        0x53, 0x53, 0x4D, 0x51,  // magic
        0x01, 0x00, 0x00, 0x00,  // version
        0x02, 0x00, 0x00, 0x00,  // codec H.265
        0x04, 0x03, 0x02, 0x01,  // sequence
        0x80, 0x07, 0x00, 0x00,  // width 1920
        0x38, 0x04, 0x00, 0x00,  // height 1080
        0x06, 0x00, 0x00, 0x00,  // payloadLength
        0x01, 0x00, 0x00, 0x00,  // keyFrame
        0x00, 0x00, 0x00, 0x01, 0x65, 0xAA,
    };
    EXPECT_EQ(bytes, expected);

    MediaFrameHeader header;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // ASSERT stops the test here on failure, since the outputs below mean nothing after a failed
    // parse.
    ASSERT_TRUE(ParseMediaFrame(bytes, header, data, size));
    // The reader returns a pointer into the input just past the header, not a copy, so the input
    // buffer must outlive any use of data.
    EXPECT_EQ(data, bytes.data() + 32);
    EXPECT_EQ(size, kPicture.size());
    EXPECT_EQ(header.codec, 2u);
    EXPECT_EQ(header.sequence, 0x01020304u);
    EXPECT_EQ(header.width, 1920u);
    EXPECT_EQ(header.height, 1080u);
    EXPECT_EQ(header.keyFrame, 1u);
}

TEST(MediaFrame, WriterRefusesInvalidHeaders) {
    // Builds a valid 64x64 H.264 header announcing 6 payload bytes, then lets the caller's lambda
    // spoil one field.
    auto with = [](auto change) {
        MediaFrameHeader header =
            MakeMediaFrameHeader(ShareScreenCodec::H264, 1, 64, 64, kPicture.size(), false);
        change(header);
        return header;
    };
    using H = MediaFrameHeader;
    // The row with length 0 pairs it with an empty payload, so the two sizes agree and only the
    // ban on empty pictures can refuse it.
    const struct {
        const char* what;
        H header;
        Bytes payload;
    } refused[] = {
        {"payload one byte longer", with([](H&) {}), Bytes(kPicture.size() + 1, 1)},
        {"payload one byte shorter", with([](H&) {}), Bytes(kPicture.size() - 1, 1)},
        {"length 0 with empty payload", with([](H& h) { h.payloadLength = 0; }), Bytes{}},
        {"width 0", with([](H& h) { h.width = 0; }), kPicture},
        {"height 0", with([](H& h) { h.height = 0; }), kPicture},
        {"keyFrame 2", with([](H& h) { h.keyFrame = 2; }), kPicture},
        {"codec 0", with([](H& h) { h.codec = 0; }), kPicture},
        {"codec 3", with([](H& h) { h.codec = 3; }), kPicture},
        {"magic", with([](H& h) { h.magic = 0; }), kPicture},
        {"version 2", with([](H& h) { h.version = 2; }), kPicture},
    };
    for (const auto& c : refused) {
        EXPECT_TRUE(SerializeMediaFrame(c.header, c.payload).empty()) << c.what;
    }
}

// The low 32 bits of 0x100000005 are 5. Plain truncation would announce 5 bytes and match the
// 5-byte payload below, so the frame would be written; clamping to 0xFFFFFFFF makes the sizes
// disagree.
TEST(MediaFrame, LengthAboveFourGigabytesIsClampedThenRefused) {
    const MediaFrameHeader header =
        MakeMediaFrameHeader(ShareScreenCodec::H264, 0, 2, 2, 0x100000005ull, false);
    EXPECT_EQ(header.payloadLength, 0xFFFFFFFFu);
    EXPECT_TRUE(SerializeMediaFrame(header, Bytes(5, 0)).empty());
}

TEST(MediaFrame, ReaderRejections) {
    const Bytes valid = SerializeMediaFrame(
        MakeMediaFrameHeader(ShareScreenCodec::H264, 1, 64, 64, kPicture.size(), false), kPicture);
    // Copies the valid frame and overwrites one byte. One byte is enough to zero a field here
    // because the values are small and little-endian: width 64 sits entirely in byte 16.
    auto changed = [&valid](std::size_t index, std::uint8_t value) {
        Bytes bytes = valid;
        bytes[index] = value;
        return bytes;
    };
    Bytes longer = valid;
    longer.push_back(0);
    Bytes header32(valid.begin(), valid.begin() + 32);
    // With the length cleared, 32 bytes is exactly header plus payload, so the size check alone
    // would let this through.
    header32[24] = 0;  // payloadLength 0
    Bytes hugeLength = valid;
    hugeLength[27] = 0xFF;  // 0xFF000006: 32 + length must not wrap
    const struct {
        const char* what;
        Bytes bytes;
    } rejected[] = {
        {"31 bytes", Bytes(valid.begin(), valid.begin() + 31)},
        {"32 bytes, length 0", header32},
        {"32 bytes as written", Bytes(valid.begin(), valid.begin() + 32)},
        {"one trailing byte", longer},
        {"one byte short", Bytes(valid.begin(), valid.end() - 1)},
        {"keyFrame 2", changed(28, 2)},
        {"codec 0", changed(8, 0)},
        {"codec 3", changed(8, 3)},
        {"width 0", changed(16, 0)},
        {"height 0", changed(20, 0)},
        {"version 2", changed(4, 2)},
        {"magic", changed(0, 0x54)},
        {"huge length", hugeLength},
    };
    for (const auto& c : rejected) {
        MediaFrameHeader header;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        EXPECT_FALSE(ParseMediaFrame(c.bytes, header, data, size)) << c.what;
        // A failed parse must leave the caller's pointer null, so a caller can't pick up a
        // position inside a refused frame.
        EXPECT_EQ(data, nullptr) << c.what;
    }
}

TEST(ShareScreenCodec, NamesAndValidity) {
    const struct {
        std::uint32_t value;
        const char* name;
        bool valid;
    } cases[] = {{0, "Unknown", false}, {1, "H264", true}, {2, "H265", true}, {3, "Unknown", false}};
    for (const auto& c : cases) {
        EXPECT_STREQ(ShareScreenCodecName(static_cast<ShareScreenCodec>(c.value)), c.name);
        EXPECT_EQ(IsValidShareScreenCodec(static_cast<ShareScreenCodec>(c.value)), c.valid);
    }
}

}  // namespace
}  // namespace ShareScreen

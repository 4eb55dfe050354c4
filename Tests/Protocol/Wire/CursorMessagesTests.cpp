// The cursor state and image records, byte by byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "Protocol/ByteOrder.h"
#include "Protocol/Wire/CursorMessages.h"

namespace ShareScreen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Signature, then an IHDR chunk stating the size, padded with zeros to `size` bytes. The
// messages look only at the signature and IHDR, never decode.
Bytes FakePng(std::uint32_t width, std::uint32_t height, std::size_t size = 64) {
    // The offsets used by the tests below follow from this order: signature at 0, chunk length at
    // 8, type at 12, width at 16, height at 20.
    Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    AppendBigEndianU32(png, 13);
    AppendBigEndianU32(png, 0x49484452);  // "IHDR"
    AppendBigEndianU32(png, width);
    AppendBigEndianU32(png, height);
    png.resize(std::max(size, png.size()), 0);
    return png;
}

// Starting point for the image tests: it satisfies the writer's rules, so a test that changes one
// field knows what caused a refusal. The PNG must state the same 64 x 48 as pixelWidth and
// pixelHeight.
ShareScreenCursorImage ValidImage() {
    ShareScreenCursorImage image;
    image.revision = 3;
    image.pixelWidth = 64;
    image.pixelHeight = 48;
    image.logicalWidth = 32.0f;
    image.logicalHeight = 24.0f;
    image.hotspotX = 1.5f;
    image.hotspotY = 2.25f;
    image.png = FakePng(64, 48);
    return image;
}

std::uint32_t WordAt(const Bytes& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    EXPECT_TRUE(ReadBigEndianU32(bytes, offset, value));
    return value;
}

// Overwrites four bytes in place, highest first, and leaves the length alone. std::copy checks no
// bounds, so offset + 4 must not exceed the size.
void SetWord(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    Bytes word;
    AppendBigEndianU32(word, value);
    std::copy(word.begin(), word.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

TEST(CursorState, WritesMillionthsClampedAndRefusesNonFinite) {
    // The initializer order is sequence, x, y, visible, while on the wire visible comes before x.
    // Positions are sent in millionths: 0.5 becomes 500000 = 0x07A120.
    const Bytes bytes = SerializeCursorState({7, 0.5f, 1.25f, true});
    const Bytes expected = {
        0x4B, 0x56, 0x43, 0x52,  // "KVCR"
        0x00, 0x00, 0x00, 0x01,  // version
        0x00, 0x00, 0x00, 0x07,  // sequence
        0x00, 0x00, 0x00, 0x01,  // visible
        0x00, 0x07, 0xA1, 0x20,  // x 500000
        0x00, 0x0F, 0x42, 0x40,  // y 1000000 (clamped)
    };
    EXPECT_EQ(bytes, expected);
    // Finite values out of range are clamped, as 1.25 above and -3 below, but NaN and infinity
    // give an empty vector, the sign of refusal.
    EXPECT_TRUE(SerializeCursorState({1, std::nanf(""), 0.5f, true}).empty());
    EXPECT_TRUE(SerializeCursorState({1, 0.5f, std::numeric_limits<float>::infinity(), true}).empty());
    EXPECT_EQ(WordAt(SerializeCursorState({1, -3.0f, 0.0f, false}), 16), 0u);
}

TEST(CursorState, RoundingHalvesToEven) {
    // Binary fractions whose scaled value is exactly x.5.
    EXPECT_EQ(ToThousandths(0.0625f), 62u);       // 62.5
    // A tie goes to the even neighbour: 187.5 goes up to 188, while 62.5 above goes down to 62.
    // Adding a half and truncating would give 63 there.
    EXPECT_EQ(ToThousandths(0.1875f), 188u);      // 187.5
    EXPECT_EQ(ToMillionths(0.0078125f), 7812u);   // 7812.5
    EXPECT_EQ(ToMillionths(0.0234375f), 23438u);  // 23437.5
    EXPECT_EQ(ToMillionths(1.0f), 1000000u);
    // NaN converts to 0, a legal position, so SerializeCursorState cannot rely on the converted
    // value to refuse it.
    EXPECT_EQ(ToMillionths(std::nanf("")), 0u);
    EXPECT_EQ(ToThousandths(512.0f), 512000u);
}

TEST(CursorState, ReadingAcceptsOnlyValidMessages) {
    const Bytes valid = SerializeCursorState({9, 0.25f, 0.75f, true});
    // Works on a copy and replaces one word, so each case breaks a single rule and valid stays
    // usable.
    auto changed = [&valid](std::size_t offset, std::uint32_t value) {
        Bytes bytes = valid;
        SetWord(bytes, offset, value);
        return bytes;
    };
    Bytes longer = valid;
    longer.push_back(0);
    const struct {
        const char* what;
        Bytes bytes;
    } rejected[] = {
        {"sequence 0", changed(8, 0)},
        {"visible 2", changed(12, 2)},
        {"x 1000001", changed(16, 1000001)},
        {"y 1000001", changed(20, 1000001)},
        {"image tag", changed(0, kCursorImageTag)},
        {"version 2", changed(4, 2)},
        {"25 bytes", longer},
        {"23 bytes", Bytes(valid.begin(), valid.end() - 1)},
    };
    for (const auto& c : rejected) {
        // The 42 must survive: a failed parse leaves the sequence as the caller had it.
        ShareScreenCursorState out{42, 0.1f, 0.2f, false};
        EXPECT_FALSE(ParseCursorState(c.bytes, out)) << c.what;
        EXPECT_EQ(out.sequence, 42u) << c.what;
    }
    ShareScreenCursorState out;
    ASSERT_TRUE(ParseCursorState(valid, out));
    EXPECT_EQ(out.sequence, 9u);
    EXPECT_FLOAT_EQ(out.x, 0.25f);
    EXPECT_FLOAT_EQ(out.y, 0.75f);
    EXPECT_TRUE(out.visible);
}

TEST(CursorImage, RoundTrip) {
    const ShareScreenCursorImage image = ValidImage();
    const Bytes bytes = SerializeCursorImage(image);
    // 40 is ten 32-bit words: tag, version, revision, pixel size, logical size, hotspot and PNG
    // length; the PNG follows. Logical size and hotspot travel as thousandths, 1.5 as 1500, so
    // these values come back exactly.
    ASSERT_EQ(bytes.size(), 40u + image.png.size());
    EXPECT_EQ(WordAt(bytes, 0), kCursorImageTag);
    EXPECT_EQ(WordAt(bytes, 20), 32000u);
    EXPECT_EQ(WordAt(bytes, 28), 1500u);
    EXPECT_EQ(WordAt(bytes, 32), 2250u);
    EXPECT_EQ(WordAt(bytes, 36), image.png.size());
    ShareScreenCursorImage out;
    ASSERT_TRUE(ParseCursorImage(bytes, out));
    EXPECT_EQ(out.revision, 3u);
    EXPECT_EQ(out.pixelWidth, 64u);
    EXPECT_EQ(out.pixelHeight, 48u);
    EXPECT_FLOAT_EQ(out.logicalWidth, 32.0f);
    EXPECT_FLOAT_EQ(out.logicalHeight, 24.0f);
    EXPECT_FLOAT_EQ(out.hotspotX, 1.5f);
    EXPECT_FLOAT_EQ(out.hotspotY, 2.25f);
    EXPECT_EQ(out.png, image.png);
}

TEST(CursorImage, WriterLimits) {
    auto with = [](auto change) {
        ShareScreenCursorImage image = ValidImage();
        change(image);
        return image;
    };
    using Image = ShareScreenCursorImage;
    // Cases that could break two rules adjust a second field to isolate one: width 513 brings a
    // PNG that also says 513, and logical width 0 moves hotspotX to 0. A hotspot may lie on the
    // edge, from 0 to the logical size inclusive. Index 11 is the low byte of the chunk length,
    // and cutting the PNG to 20 bytes ends it after the width, before the height.
    const struct {
        const char* what;
        Image image;
        bool written;
    } cases[] = {
        {"hotspot on the far edge", with([](Image& i) { i.hotspotX = 32.0f; }), true},
        {"hotspot past the edge", with([](Image& i) { i.hotspotX = 32.001f; }), false},
        {"negative hotspot", with([](Image& i) { i.hotspotY = -0.001f; }), false},
        {"NaN hotspot", with([](Image& i) { i.hotspotY = std::nanf(""); }), false},
        {"revision 0", with([](Image& i) { i.revision = 0; }), false},
        {"pixel width 513", with([](Image& i) { i.pixelWidth = 513, i.png = FakePng(513, 48); }), false},
        {"pixel width 512", with([](Image& i) { i.pixelWidth = 512, i.png = FakePng(512, 48); }), true},
        {"logical width 0", with([](Image& i) { i.logicalWidth = 0.0f, i.hotspotX = 0.0f; }), false},
        {"logical height 512.5", with([](Image& i) { i.logicalHeight = 512.5f; }), false},
        {"logical infinite", with([](Image& i) { i.logicalWidth = std::numeric_limits<float>::infinity(); }),
         false},
        {"empty PNG", with([](Image& i) { i.png.clear(); }), false},
        {"no signature", with([](Image& i) { i.png[1] = 'Q'; }), false},
        {"IHDR width differs", with([](Image& i) { i.png = FakePng(65, 48); }), false},
        {"IHDR height differs", with([](Image& i) { i.png = FakePng(64, 60000); }), false},
        {"first chunk not IHDR", with([](Image& i) { i.png[12] = 'X'; }), false},
        {"IHDR length not 13", with([](Image& i) { i.png[11] = 14; }), false},
        {"PNG cut inside IHDR", with([](Image& i) { i.png.resize(20); }), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!SerializeCursorImage(c.image).empty(), c.written) << c.what;
    }
}

TEST(CursorImage, PngSizeLimitsForWritingAndReading) {
    ShareScreenCursorImage image = ValidImage();
    image.png = FakePng(64, 48, kCursorImageMaxSentPngSize);
    // 0x80000 is 524288; less the 40-byte header that leaves 524248 for the PNG.
    ASSERT_EQ(kCursorImageMaxSentPngSize, 524248u);
    const Bytes largest = SerializeCursorImage(image);
    ASSERT_EQ(largest.size(), 0x80000u);  // fits one data-channel payload exactly
    ShareScreenCursorImage out;
    EXPECT_TRUE(ParseCursorImage(largest, out));
    EXPECT_EQ(out.png.size(), 524248u);

    // One byte over the sending limit, which the writer refuses although the reader below takes
    // more.
    image.png.push_back(0);
    EXPECT_TRUE(SerializeCursorImage(image).empty());

    // A peer may still send up to 0x80000 PNG bytes (over TCP media).
    Bytes fromPeer(largest.begin(), largest.begin() + 40);
    const Bytes png = FakePng(64, 48, 0x80000);
    // The header copied from largest still states 524248, so its length word must be changed to
    // match the PNG appended next.
    SetWord(fromPeer, 36, 0x80000);
    fromPeer.insert(fromPeer.end(), png.begin(), png.end());
    ASSERT_TRUE(ParseCursorImage(fromPeer, out));
    EXPECT_EQ(out.png.size(), 0x80000u);

    // Data and length word grow together, so they agree and the refusal has to come from the size
    // limit.
    fromPeer.push_back(0);
    SetWord(fromPeer, 36, 0x80001);
    EXPECT_FALSE(ParseCursorImage(fromPeer, out));
}

TEST(CursorImage, ReaderRejections) {
    const Bytes valid = SerializeCursorImage(ValidImage());
    auto changed = [&valid](std::size_t offset, std::uint32_t value) {
        Bytes bytes = valid;
        SetWord(bytes, offset, value);
        return bytes;
    };
    // The header still says 64 PNG bytes, but 63 follow.
    const Bytes shortPng(valid.begin(), valid.end() - 1);
    Bytes badSignature = valid;
    badSignature[40] = 0x88;
    Bytes bombIhdr = valid;
    // Message offsets of the IHDR width and height: 40 for the header plus 16 and 20 inside the
    // PNG. The message itself keeps saying 64 x 48, so the two disagree.
    SetWord(bombIhdr, 40 + 16, 60000);
    SetWord(bombIhdr, 40 + 20, 60000);
    Bytes length100 = Bytes(valid.begin(), valid.begin() + 40);
    SetWord(length100, 36, 100);
    const Bytes png99 = FakePng(64, 48, 99);
    length100.insert(length100.end(), png99.begin(), png99.end());

    // Logical sizes and hotspots are changed in thousandths: 512001 is one step above 512.0, and
    // 32001 and 24001 are one step beyond the 32.0 x 24.0 image.
    const struct {
        const char* what;
        Bytes bytes;
    } rejected[] = {
        {"39 bytes", Bytes(valid.begin(), valid.begin() + 39)},
        {"state tag", changed(0, kCursorStateTag)},
        {"version 0", changed(4, 0)},
        {"revision 0", changed(8, 0)},
        {"pixel width 0", changed(12, 0)},
        {"pixel height 513", changed(16, 513)},
        {"logical width 0", changed(20, 0)},
        {"logical height 512.001", changed(24, 512001)},
        {"hotspot x beyond width", changed(28, 32001)},
        {"hotspot y beyond height", changed(32, 24001)},
        {"PNG length 0", changed(36, 0)},
        {"one PNG byte missing", shortPng},
        {"length 100 with 99 bytes", length100},
        {"bad signature", badSignature},
        {"IHDR claims 60000 x 60000", bombIhdr},
    };
    for (const auto& c : rejected) {
        ShareScreenCursorImage out;
        // A failed parse must leave the output alone, so 77 stays and no PNG bytes appear.
        out.revision = 77;
        EXPECT_FALSE(ParseCursorImage(c.bytes, out)) << c.what;
        EXPECT_EQ(out.revision, 77u) << c.what;
        EXPECT_TRUE(out.png.empty()) << c.what;
    }
    ShareScreenCursorImage out;
    EXPECT_TRUE(ParseCursorImage(changed(24, 512000), out));  // 512.0 exactly is allowed
}

TEST(CursorMessages, EachReaderRejectsTheOther) {
    const Bytes state = SerializeCursorState({1, 0.5f, 0.5f, true});
    const Bytes image = SerializeCursorImage(ValidImage());
    ShareScreenCursorState stateOut;
    ShareScreenCursorImage imageOut;
    // Tags and lengths both differ: the state is 24 bytes, below the 40-byte image header, and
    // this image is 40 + 64 = 104, not 24.
    EXPECT_FALSE(ParseCursorImage(state, imageOut));
    EXPECT_FALSE(ParseCursorState(image, stateOut));
    const Bytes png = FakePng(1, 1);
    EXPECT_TRUE(HasPngSignature(png));
    // Seven bytes match but the signature has eight, so a short input must fail instead of being
    // read past its end.
    EXPECT_FALSE(HasPngSignature(Bytes(png.begin(), png.begin() + 7)));
}

}  // namespace
}  // namespace ShareScreen

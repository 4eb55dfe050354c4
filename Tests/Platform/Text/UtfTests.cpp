/*
 * Checks the conversion between UTF-8 and wide strings in both directions. A table of byte strings
 * drives the decoder through well-formed input and through ill-formed input that must turn into
 * U+FFFD, and two plain tests cover the encoder and the round trip. The literals above U+FFFF need
 * a 32-bit wchar_t, so that one element holds one code point.
 */
#include <gtest/gtest.h>

#include "Platform/Text/Utf.h"

namespace {

using Platform::Text::Utf8ToWide;
using Platform::Text::WideToUtf8;

struct DecodeCase {
    const char* name;
    std::string utf8;
    std::wstring wide;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is printed by its name and
// not as a dump of its bytes.
void PrintTo(const DecodeCase& testCase, std::ostream* out) { *out << testCase.name; }

class Utf8ToWideTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8ToWideTest, DecodesAndReplacesEachIllFormedSubpart) {
    EXPECT_EQ(Utf8ToWide(GetParam().utf8), GetParam().wide);
}

// EmbeddedNul passes lengths because a bare literal would stop at the NUL. "\xFF" "a" is split
// because a hex escape swallows the hex digits after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToWideTest,
    ::testing::Values(
        DecodeCase{"Empty", "", L""},
        DecodeCase{"Ascii", "Logs", L"Logs"},
        DecodeCase{"TwoByte", "\xC3\xA9", L"\x00E9"},
        DecodeCase{"ThreeByte", "\xE2\x82\xAC", L"\x20AC"},
        DecodeCase{"FourByte", "\xF0\x9F\x98\x80", L"\x1F600"},
        DecodeCase{"EmbeddedNul", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        // Overlong NUL: C0 is never a lead byte, 80 is a stray continuation.
        DecodeCase{"Overlong", "\xC0\x80", L"\xFFFD\xFFFD"},
        DecodeCase{"OverlongThreeByte", "\xE0\x80\xAF", L"\xFFFD\xFFFD\xFFFD"},
        DecodeCase{"Surrogate", "\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},
        DecodeCase{"AboveMaximum", "\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},
        DecodeCase{"InvalidLead", "\xFF" "a", L"\xFFFD" L"a"},
        // A truncated sequence is one maximal subpart: one replacement, next byte kept.
        DecodeCase{"TruncatedThenAscii", "\xE2\x82" "A", L"\xFFFD" L"A"},
        DecodeCase{"TruncatedAtEnd", "x\xF0\x9F\x98", L"x\xFFFD"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(WideToUtf8, EncodesCodePointsAndReplacesInvalidOnes) {
    EXPECT_EQ(WideToUtf8(L""), "");
    EXPECT_EQ(WideToUtf8(L"a\x00E9\x20AC\x1F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
    EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0x10FFFF))), "\xF4\x8F\xBF\xBF");
}

TEST(WideToUtf8, RoundTripsEveryScalarValueBoundary) {
    // The values stand on both sides of the steps in encoded length (7F/80, 7FF/800, FFFF/10000)
    // and of the surrogate gap D800 to DFFF.
    for (const char32_t cp : {0x0U, 0x7FU, 0x80U, 0x7FFU, 0x800U, 0xD7FFU, 0xE000U, 0xFFFFU, 0x10000U, 0x10FFFFU}) {
        const std::wstring wide(1, static_cast<wchar_t>(cp));
        EXPECT_EQ(Utf8ToWide(WideToUtf8(wide)), wide) << std::hex << static_cast<unsigned>(cp);
    }
}

}  // namespace

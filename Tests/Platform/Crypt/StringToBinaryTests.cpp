/*
 * Checks base64 decoding through CryptStringToBinaryA, which is called twice as callers do: with a
 * null buffer to learn the length, then with a buffer to get the data. A table of texts drives one
 * parameterized test that runs both calls on each row. A separate test covers refusals that come
 * from the other arguments and not from the text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Crypt/StringToBinary.h"

namespace {

using Platform::Crypt::CRYPT_STRING_BASE64;
using Platform::Crypt::CryptStringToBinaryA;

struct DecodeCase {
    std::string text;
    bool valid;
    std::string bytes;  // expected output when valid
};

class Base64Decode : public testing::TestWithParam<DecodeCase> {};

// The length call and the data call agree, and bad text fails both.
TEST_P(Base64Decode, LengthThenData) {
    const DecodeCase& c = GetParam();
    // No row decodes to 0xDEAD bytes, so this value shows whether the call wrote a length.
    std::uint32_t length = 0xDEAD;
    ASSERT_EQ(CryptStringToBinaryA(c.text, CRYPT_STRING_BASE64, nullptr, &length), c.valid);
    if (!c.valid) {
        EXPECT_EQ(length, 0xDEADu) << "a failed length call leaves the size alone";
        std::vector<std::uint8_t> buffer(64, 0xAA);
        std::uint32_t size = 64;
        EXPECT_FALSE(CryptStringToBinaryA(c.text, CRYPT_STRING_BASE64, buffer.data(), &size));
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0xAA)) << "nothing is written on failure";
        return;
    }
    ASSERT_EQ(length, c.bytes.size());
    // The three spare bytes make the size differ on the way in and out: for "TWFu" it goes in as 6
    // and must come back as 3. They also keep buffer[size] in range when the text is empty.
    std::vector<std::uint8_t> buffer(length + 3, 0xAA);
    std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
    ASSERT_TRUE(CryptStringToBinaryA(c.text, CRYPT_STRING_BASE64, buffer.data(), &size));
    ASSERT_EQ(size, length);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + size), c.bytes);
    EXPECT_EQ(buffer[size], 0xAA) << "no byte past the decoded length";
}

// Worked row: "+/+/" holds the values 62, 63, 62, 63, whose 24 bits regroup into fb ff bf. Rows
// with a NUL inside pass an explicit length to std::string, because a plain literal would end at
// the first NUL.
INSTANTIATE_TEST_SUITE_P(Table, Base64Decode,
                         testing::Values(DecodeCase{"", true, ""},         //
                                         DecodeCase{"TWFu", true, "Man"},  // full group
                                         DecodeCase{"TWE=", true, "Ma"},   // one padding
                                         DecodeCase{"TQ==", true, "M"},    // two paddings
                                         DecodeCase{"AAAAAQ==", true,
                                                    std::string("\0\0\0\1", 4)},       // start code
                                         DecodeCase{"+/+/", true, "\xfb\xff\xbf"},     // last two letters
                                         DecodeCase{"TW\r\nFu TQ==\t", true, "ManM"},  // skipped blanks
                                         DecodeCase{"TWF", false, ""},       // not a multiple of four
                                         DecodeCase{"TQ=", false, ""},       // short padding
                                         DecodeCase{"T===", false, ""},      // padding too early
                                         DecodeCase{"=AAA", false, ""},      // padding first
                                         DecodeCase{"TQ=a", false, ""},      // letter after padding
                                         DecodeCase{"TQ==TWFu", false, ""},  // group after the end
                                         DecodeCase{"TW-u", false, ""},      // URL alphabet
                                         DecodeCase{std::string("TW\0u", 4), false, ""}));  // NUL inside

TEST(Base64DecodeCall, RefusesSmallBufferOtherFlagsAndNullSize) {
    // "TWFu" decodes to three bytes, one more than fits here; neither the buffer nor the size may
    // change.
    std::uint8_t buffer[2] = {0xAA, 0xAA};
    std::uint32_t size = 2;
    EXPECT_FALSE(CryptStringToBinaryA("TWFu", CRYPT_STRING_BASE64, buffer, &size));
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_EQ(size, 2u);
    EXPECT_FALSE(CryptStringToBinaryA("TWFu", 0x0 /* base64 with header */, nullptr, &size));
    EXPECT_FALSE(CryptStringToBinaryA("TWFu", 0x4 /* hex */, nullptr, &size));
    EXPECT_FALSE(CryptStringToBinaryA("TWFu", CRYPT_STRING_BASE64, nullptr, nullptr));
}

}  // namespace

// Tests of escaping text for the tray's JSON bodies.
#include <gtest/gtest.h>

#include <string>

#include "App/Web/JsonEscape.h"

namespace {

// Runs pairs of input and expected text through the JSON escaping and compares them byte for byte.
struct EscapeCase {
    std::string input;
    std::string expected;
};

class JsonEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscapeTest, EscapesControlBytesQuoteAndBackslashOnly) {
    EXPECT_EQ(Screen::JsonEscape(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonEscapeTest,
    ::testing::Values(EscapeCase{"", ""}, EscapeCase{"1.2.3", "1.2.3"}, EscapeCase{"a\x01z", "a\\u0001z"},
                      EscapeCase{"\x0B", "\\u000b"}, EscapeCase{"\x1F", "\\u001f"},
                      EscapeCase{std::string(1, '\0'), "\\u0000"}, EscapeCase{"say \"hi\"", "say \\\"hi\\\""},
                      EscapeCase{"C:\\dir", "C:\\\\dir"}, EscapeCase{"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
                      EscapeCase{"\x7F", "\x7F"}, EscapeCase{"/", "/"},
                      EscapeCase{"gr\xC3\xBC\xC3\x9F \xF0\x9F\x99\x82", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x99\x82"},
                      EscapeCase{"\xFF\xC3", "\xFF\xC3"}));

}  // namespace

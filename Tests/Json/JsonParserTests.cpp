/*
 * Feeds ParseJson text at and just past the edges of what it accepts, then checks the kind, text
 * and children of the resulting tree. Rejected text goes through ExpectInvalid, which also pins
 * the error message, so a failure with other wording does not pass. Where the written form
 * matters, the tree goes back through WriteJson.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Json/JsonValue.h"

namespace {

// The failure recorded when nothing is thrown does not stop the test, so a loop goes on to its
// remaining cases. An exception that is not a runtime_error leaves this helper and fails the whole
// test.
void ExpectInvalid(std::string_view text) {
    try {
        ParseJson(text);
        ADD_FAILURE() << "parsed: " << testing::PrintToString(std::string(text));
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid JSON value/schema");
    }
}

// Nested(2, "1") gives [[1]]. The depth must not be negative, because the cast to size_t would
// turn it into a huge length.
std::string Nested(int depth, const std::string& innermost) {
    return std::string(static_cast<std::size_t>(depth), '[') + innermost +
           std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonParser, SizeLimitIsExact) {
    // A string literal padded to the exact size: two quotes plus the filler.
    const std::string atLimit = "\"" + std::string(262142, 'x') + "\"";
    ASSERT_EQ(atLimit.size(), 262144u);
    EXPECT_EQ(ParseJson(atLimit).text.size(), 262142u);

    // A trailing space is otherwise legal, so only the size, now 262145 bytes, can cause this
    // rejection.
    ExpectInvalid(atLimit + " ");
}

TEST(JsonParser, DepthLimitIsSixteenBelowTheTop) {
    // Seventeen brackets put the outermost array at level 0 and the innermost at level 16, which
    // the loop reaches in 16 steps.
    const JsonValue deepest = ParseJson(Nested(17, ""));
    const JsonValue* level = &deepest;
    for (int i = 0; i < 16; ++i) {
        // This must stop the test on a mismatch, since the next line indexes the first item.
        ASSERT_EQ(level->items.size(), 1u);
        level = &level->items[0];
    }
    EXPECT_EQ(level->kind, JsonValue::Kind::Array);
    EXPECT_TRUE(level->items.empty());

    // A value inside the seventeenth array would stand at level 17, so a plain number counts
    // towards the depth just as a container does.
    ExpectInvalid(Nested(17, "1"));
    ExpectInvalid(Nested(17, "{}"));
    ExpectInvalid(std::string(100000, '['));
}

TEST(JsonParser, NumbersKeepTheirSourceText) {
    // The 30-digit number fits no 64-bit integer and survives only because the digits stay text.
    for (const char* text : {"1.50E+3", "-0", "0", "-12.5e-7", "123456789012345678901234567890", "0.0e0"}) {
        const JsonValue value = ParseJson(text);
        EXPECT_EQ(value.kind, JsonValue::Kind::Number) << text;
        EXPECT_EQ(value.text, text);
        EXPECT_EQ(WriteJson(value), text);
    }
}

TEST(JsonParser, RejectsNumbersOutsideTheGrammar) {
    for (const char* text : {"01", "1.", ".5", "-", "+1", "1e", "1e+", "-01", "1.e3", "0x10", "--1", "1E-",
                             "Infinity", "NaN", "-a"}) {
        SCOPED_TRACE(text);
        ExpectInvalid(text);
    }
}

TEST(JsonParser, ResolvesEscapes) {
    struct Case {
        const char* json;
        std::string bytes;
    };
    // The surrogate pair gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98 80 in
    // UTF-8. The zero byte needs the count constructor, because a plain literal would end at it.
    const Case cases[] = {
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("a\u00e9\u20ac")", "a\xC3\xA9\xE2\x82\xAC"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\x08\x0C\x0A\x0D\x09"},
        {"\"\xC3\xA9\"", "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const JsonValue value = ParseJson(c.json);
        EXPECT_EQ(value.kind, JsonValue::Kind::String);
        EXPECT_EQ(value.text, c.bytes);
    }
}

TEST(JsonParser, RejectsBadStringsAndUtf8) {
    for (const char* text : {
             R"("\ud83d")",        // high surrogate alone
             R"("\ude00")",        // low surrogate alone
             R"("\ud83dx")",       // high surrogate followed by a plain byte
             R"("\ud83d\u0041")",  // high surrogate followed by a non-surrogate escape
             R"("\ud83d\ud83d")",  // two high surrogates
             "\"a\tb\"",           // raw tab
             "\"\x01\"",           // raw control byte
             R"("\x41")",          // unknown escape
             R"("\u12")",          // short \u
             R"("\u12G4")",        // bad hex digit
             "\"abc",              // unterminated
             "\"\\",               // escape at the end
         }) {
        SCOPED_TRACE(text);
        ExpectInvalid(text);
    }
    // Malformed UTF-8 throws wherever it stands, also outside a string.
    for (const std::string bytes : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\xFF", "\x80"}) {
        // The lone C3 is followed here by a quote, next by a space and last by the end of the
        // input, so its missing second byte is tested in each of those places.
        ExpectInvalid("\"" + bytes + "\"");
        ExpectInvalid(" " + bytes + " 1");
        ExpectInvalid("[1] " + bytes);
    }
}

TEST(JsonParser, RejectsBadStructure) {
    for (const char* text : {
             "",
             "   ",
             R"({"a":1,"a":2})",  // duplicate key
             "[1,]",
             R"({"a":1,})",
             "truex",
             "nul",
             "1 2",
             "{} {}",
             "[1 2]",
             R"({"a" 1})",
             R"({a:1})",
             "{1:2}",
             "[",
             "{",
             "]",
             "True",
             "[,1]",
         }) {
        SCOPED_TRACE(text);
        ExpectInvalid(text);
    }
}

TEST(JsonParser, AcceptsWhitespaceAroundEveryToken) {
    EXPECT_EQ(ParseJson("true \t\r\n"), JsonValue::FromBool(true));

    const JsonValue value = ParseJson(" \n{ \"b\" : [ 1 , null , false ] ,\t\"a\" : { } }\r\n");
    EXPECT_EQ(value.kind, JsonValue::Kind::Object);
    // The keys come out sorted, so "a" precedes "b" although the input has them the other way
    // round.
    EXPECT_EQ(WriteJson(value), R"({"a":{},"b":[1,null,false]})");
    EXPECT_EQ(value.At("b").items.at(1).text, "null");
}

}  // namespace

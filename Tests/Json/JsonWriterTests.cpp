/*
 * Checks the exact bytes that WriteJson and QuoteJsonString produce, and that invalid UTF-8 makes
 * them throw instead of reaching the output. The escape cases also parse the quoted text again to
 * show that no byte is lost.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Json/JsonValue.h"

namespace {

TEST(JsonWriter, CompactWithSortedKeys) {
    const JsonValue value = JsonValue::FromObject({
        {"b", JsonValue::FromArray({JsonValue::FromUint64(1), JsonValue(), JsonValue::FromBool(false)})},
        {"a", JsonValue::FromObject({})},
        {"B", JsonValue::FromString("x")},
    });
    // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61).
    EXPECT_EQ(WriteJson(value), R"({"B":"x","a":{},"b":[1,null,false]})");
    EXPECT_EQ(WriteJson(JsonValue::FromArray({})), "[]");
}

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControlBytes) {
    struct Case {
        std::string bytes;
        const char* quoted;
    };
    const Case cases[] = {
        {"a\nb", R"("a\u000ab")"},
        {"\t", R"("\u0009")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {std::string(1, '\0'), R"("\u0000")"},
        {"\x1F\x7F", "\"\\u001f\x7F\""},
        {"/\xC3\xA9", "\"/\xC3\xA9\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QuoteJsonString(c.bytes), c.quoted);
        EXPECT_EQ(WriteJson(JsonValue::FromString(c.bytes)), c.quoted);
        EXPECT_EQ(ParseJson(c.quoted).text, c.bytes);
    }
}

TEST(JsonWriter, RejectsInvalidUtf8InStringsAndKeys) {
    const std::string bad = "\xC0\x80";
    // The bad bytes stand in a plain string, in a key, and behind a valid array item.
    for (const JsonValue& value : {JsonValue::FromString(bad),
                                   JsonValue::FromObject({{bad, JsonValue::FromUint64(1)}}),
                                   JsonValue::FromArray({JsonValue::FromString("ok"), JsonValue::FromString(bad)})}) {
        try {
            WriteJson(value);
            ADD_FAILURE() << "written";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Invalid JSON value/schema");
        }
    }
    EXPECT_THROW(QuoteJsonString("\xED\xA0\x80"), std::runtime_error);
}

}  // namespace

/*
 * Checks the typed reads, lookups, constructors and equality of JsonValue. A number is held as
 * text and converted only when read, so the range and the spelling are both judged at that point.
 * A refused read or lookup must throw the same message that the parser uses.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "Json/JsonValue.h"

namespace {

// Sets the fields directly instead of parsing, so that text the parser would refuse, such as "" or
// "1.0 ", still reaches the conversions.
JsonValue Number(const char* text) {
    JsonValue value;
    value.kind = JsonValue::Kind::Number;
    value.text = text;
    return value;
}

// Takes a callable so that the read runs inside the try block; a value passed in would have been
// read before it.
template <typename Read>
void ExpectInvalid(Read read) {
    try {
        read();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid JSON value/schema");
    }
}

TEST(JsonValue, Uint64Reads) {
    // The argument is the largest value allowed, itself included: 5 passes with a limit of 5 and
    // fails with 4.
    EXPECT_EQ(Number("5").AsUint64(5), 5u);
    EXPECT_EQ(Number("18446744073709551615").AsUint64(UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(ParseJson("0").AsUint64(0), 0u);
    ExpectInvalid([] { Number("5").AsUint64(4); });
    // Only plain digits are read as unsigned: "1e2" is refused although it equals 100, and so is
    // "-0". The 20-digit number is UINT64_MAX + 1.
    for (const char* text : {"-1", "1.0", "1e2", "-0", "18446744073709551616", ""}) {
        SCOPED_TRACE(text);
        ExpectInvalid([&] { Number(text).AsUint64(UINT64_MAX); });
    }
}

TEST(JsonValue, Int64Reads) {
    EXPECT_EQ(Number("-1").AsInt64(-1, 0), -1);
    EXPECT_EQ(Number("-9223372036854775808").AsInt64(INT64_MIN, 0), INT64_MIN);
    ExpectInvalid([] { Number("-2").AsInt64(-1, 0); });
    ExpectInvalid([] { Number("1").AsInt64(-1, 0); });
    // One below INT64_MIN, so the conversion itself must notice the overflow; a range check
    // afterwards would come too late.
    ExpectInvalid([] { Number("-9223372036854775809").AsInt64(INT64_MIN, INT64_MAX); });
    ExpectInvalid([] { Number("1.5").AsInt64(INT64_MIN, INT64_MAX); });
}

TEST(JsonValue, DoubleReads) {
    EXPECT_DOUBLE_EQ(Number("1.50E+3").AsDouble(), 1500.0);
    EXPECT_DOUBLE_EQ(Number("-0.25").AsDouble(), -0.25);
    EXPECT_DOUBLE_EQ(Number("7").AsDouble(), 7.0);
    // Overflow and underflow are both range errors of the conversion.
    for (const char* text : {"1e400", "-1e400", "1e-400", "inf", "nan", "0x10", "1.0 "}) {
        // The C library's strtod would take "inf", "nan" and "0x10", and would stop before the
        // space in "1.0 ", so these cases demand a stricter reading of the whole text.
        SCOPED_TRACE(text);
        ExpectInvalid([&] { Number(text).AsDouble(); });
    }
}

TEST(JsonValue, KindsAreNeverConverted) {
    const JsonValue stringTrue = JsonValue::FromString("true");
    const JsonValue stringFive = JsonValue::FromString("5");
    ExpectInvalid([&] { stringTrue.AsBool(); });
    ExpectInvalid([&] { stringFive.AsUint64(10); });
    ExpectInvalid([&] { stringFive.AsDouble(); });
    ExpectInvalid([] { JsonValue::FromBool(true).AsString(10); });
    ExpectInvalid([] { JsonValue::FromUint64(1).AsBool(); });

    EXPECT_TRUE(JsonValue::FromBool(true).AsBool());
    EXPECT_FALSE(ParseJson("false").AsBool());
}

TEST(JsonValue, StringLengthLimitIsInclusive) {
    const JsonValue value = JsonValue::FromString("abcd");
    EXPECT_EQ(value.AsString(4), "abcd");
    ExpectInvalid([&] { value.AsString(3); });
}

TEST(JsonValue, LookupsRequireAnObject) {
    const JsonValue object = ParseJson(R"({"a":1})");
    EXPECT_EQ(object.Find("a")->text, "1");
    EXPECT_EQ(object.Find("b"), nullptr);
    EXPECT_EQ(object.At("a").AsUint64(1), 1u);
    ExpectInvalid([&] { object.At("b"); });

    // Find returns null just for a key missing from an object. On any of these other kinds it
    // throws, so a caller cannot mistake a wrong kind for an absent key.
    for (const JsonValue& other : {JsonValue(), ParseJson("[]"), JsonValue::FromString("a"), ParseJson("null")}) {
        ExpectInvalid([&] { other.Find("a"); });
        ExpectInvalid([&] { other.At("a"); });
    }
}

TEST(JsonValue, ConstructorsAndEquality) {
    EXPECT_EQ(JsonValue::FromUint64(0).text, "0");
    EXPECT_EQ(JsonValue::FromUint64(UINT64_MAX).text, "18446744073709551615");

    // With a repeated key the first value stays, whereas the parser rejects such text outright.
    const JsonValue object = JsonValue::FromObject({{"k", JsonValue::FromUint64(1)}, {"k", JsonValue::FromUint64(2)}});
    EXPECT_EQ(object.At("k").text, "1");
    EXPECT_EQ(object.members.size(), 1u);

    // A default value differs from a parsed null, even though WriteJson writes it as null.
    EXPECT_NE(ParseJson("null"), JsonValue());
    // Numbers compare by their text, so 1.0 and 1 are unequal.
    EXPECT_NE(ParseJson("1.0"), ParseJson("1"));
    EXPECT_EQ(ParseJson("1"), JsonValue::FromUint64(1));
    EXPECT_EQ(ParseJson(R"({"a":[1,"x"]})"),
              JsonValue::FromObject(
                  {{"a", JsonValue::FromArray({JsonValue::FromUint64(1), JsonValue::FromString("x")})}}));
    EXPECT_NE(ParseJson("[1,2]"), ParseJson("[2,1]"));
}

}  // namespace

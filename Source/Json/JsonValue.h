#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A JSON tree that keeps numbers as their source text. Every failure of a lookup or a
// typed read throws std::runtime_error("Invalid JSON value/schema") (see ThrowInvalidJson).
class JsonValue {
public:
    enum class Kind : std::uint32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

    Kind kind = Kind::Null;
    // "true"/"false" for Bool, the number as written for Number, the bytes of a String,
    // "null" for a parsed null; empty otherwise.
    std::string text;
    std::vector<JsonValue> items;
    // Keys iterate in ascending byte order, which is also the order the writer uses.
    std::map<std::string, JsonValue> members;

    static JsonValue FromBool(bool value);
    static JsonValue FromUint64(std::uint64_t value);
    // The bytes are not checked here; the writer rejects invalid UTF-8.
    static JsonValue FromString(std::string value);
    static JsonValue FromArray(std::vector<JsonValue> elements);
    // When a key occurs twice the first pair is kept.
    static JsonValue FromObject(std::initializer_list<std::pair<std::string, JsonValue>> pairs);
    static JsonValue FromObject(std::vector<std::pair<std::string, JsonValue>> pairs);

    // Both require an Object. Find returns null for an absent key; At throws.
    const JsonValue* Find(std::string_view key) const;
    const JsonValue& At(std::string_view key) const;

    // Typed reads never convert between kinds.
    std::string AsString(std::size_t maxBytes) const;
    bool AsBool() const;
    std::uint64_t AsUint64(std::uint64_t max) const;
    std::int64_t AsInt64(std::int64_t min, std::int64_t max) const;
    // Any range error (overflow or underflow) and any non-finite result throws.
    double AsDouble() const;

    // Text takes part: a parsed null differs from a default value, 1.0 from 1.
    bool operator==(const JsonValue& other) const = default;
};

[[noreturn]] void ThrowInvalidJson();

// Strict parser for text from peers: at most 262,144 bytes of strict UTF-8, nesting at most
// 16 levels below the top value, no duplicate keys, no trailing data.
JsonValue ParseJson(std::string_view text);

// Compact text with keys in ascending byte order; throws when a string or key is not UTF-8.
std::string WriteJson(const JsonValue& value);

// The quoted form of a byte string; control bytes become \u00XX; throws on invalid UTF-8.
std::string QuoteJsonString(std::string_view text);

/*
 * Builds JsonValue nodes and reads them back with checks of kind and range. Scalars are stored as
 * text, and number text is converted only by the typed read, so the requested type decides what is
 * acceptable. A reader goes through Find or At to a member and then calls the typed read on it.
 */
#include "Json/JsonValue.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace {

const char kInvalidJson[] = "Invalid JSON value/schema";

// from_chars is locale-free; the whole text must be consumed without a range error.
template <typename T, typename... Format>
T ConvertWhole(const std::string& text, Format... format) {
    T result{};
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [end, ec] = std::from_chars(first, last, result, format...);
    // The end test refuses text that suits another type: as an integer, `1.0` stops at the dot and
    // `1e3` at the `e`. An unsigned read of `-1` fails through ec.
    if (ec != std::errc() || end != last) ThrowInvalidJson();
    return result;
}

}  // namespace

void ThrowInvalidJson() { throw std::runtime_error(kInvalidJson); }

JsonValue JsonValue::FromBool(bool value) {
    JsonValue result;
    result.kind = Kind::Bool;
    result.text = value ? "true" : "false";
    return result;
}

JsonValue JsonValue::FromUint64(std::uint64_t value) {
    JsonValue result;
    result.kind = Kind::Number;
    // Decimal text keeps all 64 bits, where a double would round some values above 2^53.
    result.text = std::to_string(value);
    return result;
}

JsonValue JsonValue::FromString(std::string value) {
    JsonValue result;
    result.kind = Kind::String;
    result.text = std::move(value);
    return result;
}

JsonValue JsonValue::FromArray(std::vector<JsonValue> elements) {
    JsonValue result;
    result.kind = Kind::Array;
    result.items = std::move(elements);
    return result;
}

JsonValue JsonValue::FromObject(std::initializer_list<std::pair<std::string, JsonValue>> pairs) {
    // Elements of an initializer_list are const; copying them into a vector lets the other
    // overload move from them.
    return FromObject(std::vector<std::pair<std::string, JsonValue>>(pairs));
}

JsonValue JsonValue::FromObject(std::vector<std::pair<std::string, JsonValue>> pairs) {
    JsonValue result;
    result.kind = Kind::Object;
    for (auto& [key, value] : pairs) result.members.try_emplace(std::move(key), std::move(value));
    return result;
}

// The pointer refers into this object's own map and is valid only while that entry exists.
const JsonValue* JsonValue::Find(std::string_view key) const {
    if (kind != Kind::Object) ThrowInvalidJson();
    const auto it = members.find(std::string(key));
    return it == members.end() ? nullptr : &it->second;
}

const JsonValue& JsonValue::At(std::string_view key) const {
    const JsonValue* value = Find(key);
    if (value == nullptr) ThrowInvalidJson();
    return *value;
}

std::string JsonValue::AsString(std::size_t maxBytes) const {
    // The limit counts bytes after escapes are decoded, not characters: `é` takes two.
    if (kind != Kind::String || text.size() > maxBytes) ThrowInvalidJson();
    return text;
}

bool JsonValue::AsBool() const {
    if (kind != Kind::Bool) ThrowInvalidJson();
    return text == "true";
}

std::uint64_t JsonValue::AsUint64(std::uint64_t max) const {
    if (kind != Kind::Number) ThrowInvalidJson();
    const auto value = ConvertWhole<std::uint64_t>(text, 10);
    if (value > max) ThrowInvalidJson();
    return value;
}

std::int64_t JsonValue::AsInt64(std::int64_t min, std::int64_t max) const {
    if (kind != Kind::Number) ThrowInvalidJson();
    const auto value = ConvertWhole<std::int64_t>(text, 10);
    // Both bounds are inclusive, and a number too large for 64 bits has already thrown in
    // ConvertWhole.
    if (value < min || value > max) ThrowInvalidJson();
    return value;
}

double JsonValue::AsDouble() const {
    if (kind != Kind::Number) ThrowInvalidJson();
    const auto value = ConvertWhole<double>(text, std::chars_format::general);
    // from_chars accepts `inf` and `nan`, which the parser never produces but a node filled in
    // directly could hold.
    if (!std::isfinite(value)) ThrowInvalidJson();
    return value;
}

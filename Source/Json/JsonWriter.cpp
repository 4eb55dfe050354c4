/*
 * Serialises a JsonValue tree by recursion. WriteValue chooses by kind, and the array and object
 * functions call it again for their children, all appending to one buffer owned by the public
 * function, so a throw returns no partial text. Strings and keys share WriteQuoted and thus the
 * same UTF-8 check and escaping.
 */
#include "Json/JsonValue.h"
#include "Unicode/Utf8.h"

namespace {

// Declared ahead because WriteArray and WriteObject call it and it calls them.
void WriteValue(const JsonValue& value, std::string& out);

void WriteQuoted(std::string_view text, std::string& out) {
    static const char kHex[] = "0123456789abcdef";
    if (!Unicode::IsValidUtf8(text)) ThrowInvalidJson();
    out.push_back('"');
    for (const char c : text) {
        // As a signed char, bytes from 0x80 up would be negative and pass for control characters
        // below.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20) {
            out += "\\u00";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

void WriteArray(const JsonValue& value, std::string& out) {
    out.push_back('[');
    bool first = true;
    for (const JsonValue& item : value.items) {
        // The comma goes before each item except the first, so an empty array gives `[]`.
        if (!first) out.push_back(',');
        first = false;
        WriteValue(item, out);
    }
    out.push_back(']');
}

void WriteObject(const JsonValue& value, std::string& out) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.members) {
        if (!first) out.push_back(',');
        first = false;
        WriteQuoted(key, out);
        out.push_back(':');
        WriteValue(member, out);
    }
    out.push_back('}');
}

void WriteValue(const JsonValue& value, std::string& out) {
    switch (value.kind) {
        case JsonValue::Kind::Null:
            out += "null";
            return;
        case JsonValue::Kind::Bool:
        case JsonValue::Kind::Number:
            // Copied without quotes or checks, so `1.0` stays `1.0`; a node filled in directly
            // must already hold valid JSON text here.
            out += value.text;
            return;
        case JsonValue::Kind::String:
            WriteQuoted(value.text, out);
            return;
        case JsonValue::Kind::Array:
            WriteArray(value, out);
            return;
        case JsonValue::Kind::Object:
            WriteObject(value, out);
            return;
    }
    ThrowInvalidJson();  // a kind outside the enumeration
}

}  // namespace

std::string WriteJson(const JsonValue& value) {
    std::string out;
    WriteValue(value, out);
    return out;
}

std::string QuoteJsonString(std::string_view text) {
    std::string out;
    WriteQuoted(text, out);
    return out;
}

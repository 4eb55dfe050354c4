// Escaping text for the JSON string bodies of the tray's requests.
#include "JsonEscape.h"

namespace Screen {

// Copies the text byte by byte into a new string and adds no surrounding quotes; callers such as
// SendUsageEvent write those themselves.
std::string JsonEscape(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: {
                // Plain char may be signed: without this cast a UTF-8 byte such as 0xC3 could
                // compare below 0x20 and be escaped.
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0x0F];
                } else {
                    out += c;
                }
            }
        }
    }
    return out;
}

}  // namespace Screen

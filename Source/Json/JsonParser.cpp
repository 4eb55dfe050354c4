/*
 * Turns JSON text into a JsonValue tree by recursive descent. ParseJson checks the size and the
 * UTF-8 of the whole text first, so the parser can copy string bytes without decoding them. Parser
 * then walks the text once with a single cursor, pos_, which its methods share and only move
 * forward. ParseValue picks a method by the first character, and objects and arrays call it again
 * one level deeper. A violation throws through ThrowInvalidJson, so no partial tree is returned.
 */
#include <cstddef>
#include <cstdint>

#include "Json/JsonValue.h"
#include "Unicode/Utf8.h"

namespace {

// Bounds the work and the memory spent on text from a peer.
constexpr std::size_t kMaxInputBytes = 0x40000;
// Bounds the recursion: no value lies more than this many levels below the top value.
constexpr int kMaxDepth = 16;

class Parser {
public:
    // Only a view is kept, so the text must outlive the parser; the resulting tree owns its own
    // copies.
    explicit Parser(std::string_view input) : input_(input) {}

    JsonValue ParseDocument() {
        JsonValue value = ParseValue(0);
        SkipWhitespace();
        // Rejects trailing data: in `truex` the literal ends after `true` and the `x` is left
        // over.
        if (pos_ != input_.size()) ThrowInvalidJson();
        return value;
    }

private:
    JsonValue ParseValue(int depth) {
        // The top value has depth 0, so 17 nested arrays pass when the innermost, at depth 16, is
        // empty; a value inside it would have depth 17 and throws.
        if (depth > kMaxDepth) ThrowInvalidJson();
        // A value takes at least one byte, so valid text cannot exceed this count. Empty input
        // already fails here, as 1 > 0.
        if (++valueCount_ > input_.size()) ThrowInvalidJson();
        SkipWhitespace();
        if (AtEnd()) ThrowInvalidJson();
        const char next = input_[pos_];
        if (next == '"') return JsonValue::FromString(ParseString());
        if (next == '{') return ParseObject(depth);
        if (next == '[') return ParseArray(depth);
        // A failed match leaves pos_ where it was, so ParseNumber sees the same character and
        // throws if no number starts there.
        if (JsonValue literal; TryLiteral(literal)) return literal;
        return ParseNumber();
    }

    JsonValue ParseObject(int depth) {
        ++pos_;  // '{'
        JsonValue object;
        object.kind = JsonValue::Kind::Object;
        SkipWhitespace();
        // The empty object is settled before the loop, because a comma inside the loop demands
        // another member: `{"a":1,}` throws in ParseString, which finds `}` instead of a quote.
        if (Consume('}')) return object;
        do {
            std::string key = ParseString();
            SkipWhitespace();
            if (!Consume(':')) ThrowInvalidJson();
            JsonValue member = ParseValue(depth + 1);
            if (!object.members.try_emplace(std::move(key), std::move(member)).second) ThrowInvalidJson();
            SkipWhitespace();
        } while (Consume(','));
        if (!Consume('}')) ThrowInvalidJson();
        return object;
    }

    JsonValue ParseArray(int depth) {
        ++pos_;  // '['
        JsonValue array;
        array.kind = JsonValue::Kind::Array;
        SkipWhitespace();
        // As with objects, only a bracket right after the opening one may end the array without a
        // value; in `[1,]` ParseValue meets `]` and throws.
        if (Consume(']')) return array;
        do {
            array.items.push_back(ParseValue(depth + 1));
            SkipWhitespace();
        } while (Consume(','));
        if (!Consume(']')) ThrowInvalidJson();
        return array;
    }

    // Only the letters are consumed; whatever follows is judged by the caller.
    bool TryLiteral(JsonValue& out) {
        for (const std::string_view literal : {"true", "false", "null"}) {
            // substr shortens its result at the end of the input, so a final `tru` compares
            // unequal instead of being read past the end.
            if (input_.substr(pos_, literal.size()) != literal) continue;
            pos_ += literal.size();
            out.kind = literal == "null" ? JsonValue::Kind::Null : JsonValue::Kind::Bool;
            out.text = std::string(literal);
            return true;
        }
        return false;
    }

    // Checks the grammar only and keeps the source text; conversion and range checks wait until a
    // typed read asks for a C++ type.
    JsonValue ParseNumber() {
        const std::size_t start = pos_;
        Consume('-');
        if (AtEnd()) ThrowInvalidJson();
        // A leading zero stands alone: `012` ends the number after `0`, and the caller then throws
        // on the `1`, which is no comma, closing bracket or end of input.
        if (!Consume('0')) {
            if (!IsDigit(Peek())) ThrowInvalidJson();
            SkipDigits();
        }
        if (Consume('.')) RequireDigits();
        if (Consume('e') || Consume('E')) {
            // Takes at most one sign, so `1e+-2` fails in RequireDigits at the `-`.
            if (!Consume('+')) Consume('-');
            RequireDigits();
        }
        JsonValue number;
        number.kind = JsonValue::Kind::Number;
        number.text = std::string(input_.substr(start, pos_ - start));
        return number;
    }

    // Also used for keys, hence the whitespace skip and the test for the opening quote. Bytes of
    // multi-byte characters are all 0x80 or above, so none can be mistaken for a quote or a
    // backslash.
    std::string ParseString() {
        SkipWhitespace();
        if (!Consume('"')) ThrowInvalidJson();
        std::string out;
        while (true) {
            if (AtEnd()) ThrowInvalidJson();
            const char c = input_[pos_++];
            if (c == '"') return out;
            // Control characters must be escaped. Without the cast, bytes from 0x80 up would be
            // negative where char is signed and would be rejected too.
            if (static_cast<unsigned char>(c) < 0x20) ThrowInvalidJson();
            if (c == '\\') {
                ParseEscape(out);
            } else {
                out.push_back(c);
            }
        }
    }

    // The backslash is already consumed; this appends the one decoded character.
    void ParseEscape(std::string& out) {
        if (AtEnd()) ThrowInvalidJson();
        const char c = input_[pos_++];
        switch (c) {
            case '"':
            case '/':
            case '\\':
                out.push_back(c);
                return;
            case 'b':
                out.push_back('\x08');
                return;
            case 'f':
                out.push_back('\x0C');
                return;
            case 'n':
                out.push_back('\x0A');
                return;
            case 'r':
                out.push_back('\x0D');
                return;
            case 't':
                out.push_back('\x09');
                return;
            case 'u':
                Unicode::AppendUtf8(out, ParseUnicodeEscape());
                return;
            default:
                ThrowInvalidJson();
        }
    }

    // After "\u": four hex digits, and for a high surrogate the escaped low half.
    std::uint32_t ParseUnicodeEscape() {
        const std::uint32_t first = ParseHex4();
        // A low surrogate has no meaning without a high one before it.
        if (first >= 0xDC00 && first <= 0xDFFF) ThrowInvalidJson();
        if (first < 0xD800 || first > 0xDBFF) return first;
        if (!Consume('\\') || !Consume('u')) ThrowInvalidJson();
        const std::uint32_t second = ParseHex4();
        if (second < 0xDC00 || second > 0xDFFF) ThrowInvalidJson();
        return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    }

    std::uint32_t ParseHex4() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (AtEnd()) ThrowInvalidJson();
            const char c = input_[pos_++];
            std::uint32_t digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                ThrowInvalidJson();
            }
            // Each digit shifts the earlier ones up by four bits: `00e9` runs through 0, 0, 0xE
            // and 0xE9.
            value = (value << 4) | digit;
        }
        return value;
    }

    void RequireDigits() {
        if (!IsDigit(Peek())) ThrowInvalidJson();
        SkipDigits();
    }

    void SkipDigits() {
        while (IsDigit(Peek())) ++pos_;
    }

    void SkipWhitespace() {
        while (!AtEnd()) {
            const char c = input_[pos_];
            // JSON allows just these four characters between tokens; a form feed, for example,
            // stays in place and makes the next step throw.
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
            ++pos_;
        }
    }

    // Moves on only when the character matches, so callers can probe for optional characters
    // without having to step back.
    bool Consume(char expected) {
        if (AtEnd() || input_[pos_] != expected) return false;
        ++pos_;
        return true;
    }

    static bool IsDigit(int c) { return c >= '0' && c <= '9'; }
    // -1 at the end of the input, so no digit or punctuation test matches there.
    int Peek() const { return AtEnd() ? -1 : static_cast<unsigned char>(input_[pos_]); }
    bool AtEnd() const { return pos_ >= input_.size(); }

    std::string_view input_;
    // Never exceeds input_.size(), since each advance follows a test that the character is there;
    // TryLiteral's substr would throw std::out_of_range otherwise.
    std::size_t pos_ = 0;
    std::size_t valueCount_ = 0;
};

}  // namespace

JsonValue ParseJson(std::string_view text) {
    // Tested first, so that the UTF-8 scan is bounded as well.
    if (text.size() > kMaxInputBytes) ThrowInvalidJson();
    if (!Unicode::IsValidUtf8(text)) ThrowInvalidJson();
    return Parser(text).ParseDocument();
}

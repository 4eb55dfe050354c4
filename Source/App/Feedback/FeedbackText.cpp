// The feedback dialog's toolkit-free texts, text checks and strict UTF conversions.
#include "FeedbackText.h"

#include "Platform/Text/Utf.h"
#include "Unicode/Utf8.h"

namespace Screen {

bool IsWhitespaceUnit(char16_t unit) {
    if ((unit >= 0x09 && unit <= 0x0D) || unit == 0x20 || unit == 0x85 || unit == 0xA0 || unit == 0x1680) return true;
    if (unit >= 0x2000 && unit <= 0x200A) return true;
    return unit == 0x2028 || unit == 0x2029 || unit == 0x202F || unit == 0x205F || unit == 0x3000;
}

// Moves both ends inwards over white space. No surrogate is in the set, so a pair is never split,
// and a blank text ends with first equal to end and gives an empty string.
std::u16string TrimWhitespace(std::u16string_view text) {
    std::size_t first = 0;
    std::size_t end = text.size();
    while (first < end && IsWhitespaceUnit(text[first])) ++first;
    while (end > first && IsWhitespaceUnit(text[end - 1])) --end;
    return std::u16string(text.substr(first, end - first));
}

std::string WideToUtf8Strict(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        char32_t codePoint = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // The bounds check has to come first: a high surrogate as the last unit has no partner
            // to read.
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return {};
            // For D83D DE00 the high half gives 0x3D << 10 = 0xF400 and the low half 0x200, so the
            // sum with 0x10000 is 0x1F600. The increment consumes the low half, so the loop does
            // not meet it again.
            codePoint = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // The low half of a valid pair was consumed above, so one met here stands alone.
            return {};
        }
        Unicode::AppendUtf8(out, codePoint);
    }
    return out;
}

std::u16string Utf8ToWideStrict(std::string_view text) {
    const std::wstring wide = Platform::Text::Utf8ToWide(text);
    // The converter replaces what is ill-formed; a round trip that changes the bytes found some.
    if (Platform::Text::WideToUtf8(wide) != text) return {};
    std::u16string out;
    out.reserve(wide.size());
    for (const wchar_t c : wide) {
        const auto codePoint = static_cast<char32_t>(c);
        if (codePoint >= 0x10000) {
            // The reverse of the sum in WideToUtf8Strict: 0x1F600 less 0x10000 is 0xF600, whose
            // upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(codePoint));
        }
    }
    return out;
}

namespace {

// The position just after the ':' that follows the first quoted name; npos when missing.
std::size_t AfterNameColon(const std::string& body, const std::string& name) {
    const std::size_t at = body.find("\"" + name + "\"");
    if (at == std::string::npos) return std::string::npos;
    // The added 2 steps over the quotes around the name. In {"id":"7"} the name is found at 1, the
    // search starts at 5 on the colon, and 6 is returned.
    const std::size_t colon = body.find(':', at + name.size() + 2);
    return colon == std::string::npos ? std::string::npos : colon + 1;
}

}  // namespace

bool JsonFieldIsTrue(const std::string& body, const std::string& name) {
    std::size_t at = AfterNameColon(body, name);
    if (at == std::string::npos) return false;
    at = body.find_first_not_of(" \t\r\n", at);
    // compare stops at the end of the body, so an answer cut off after "tru" does not match and
    // nothing is read past the end.
    return at != std::string::npos && body.compare(at, 4, "true") == 0;
}

std::string JsonStringField(const std::string& body, const std::string& name) {
    const std::size_t colon = AfterNameColon(body, name);
    if (colon == std::string::npos) return {};
    const std::size_t open = body.find('"', colon);
    if (open == std::string::npos) return {};
    std::string value;
    for (std::size_t i = open + 1; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '"') return value;
        if (c != '\\') {
            value.push_back(c);
            continue;
        }
        // A body that ends on a backslash has no closing quote, so it leaves the loop for the
        // empty result.
        if (++i >= body.size()) break;
        switch (body[i]) {
            case 'n': value.push_back('\n'); break;
            case 'r': value.push_back('\r'); break;
            case 't': value.push_back('\t'); break;
            // An escaped quote or backslash lands here and is added as itself, which is why an
            // escaped quote does not end the value.
            default: value.push_back(body[i]);
        }
    }
    // Reached only when the closing quote never came; the part read so far is discarded rather
    // than returned as a cut-off value.
    return {};
}

std::string FeedbackErrorMessage(const std::string& error) {
    if (error == "rate_limited") {
        return "Too many submissions. Please wait a minute and try again. Your message is still here.";
    }
    if (error == "invalid_message") return "Please enter a message of up to 4,000 characters.";
    if (error == "invalid_email") return "Please check your email address, or leave it blank.";
    if (error == "submission_conflict") return "Please try sending again. Your message is still here.";
    // An unknown code ends here, and so does the empty string that JsonStringField gives when the
    // answer has no error field.
    return std::string("Your message could not be sent. Please try again or email ") + FeedbackSupportAddress() + ".";
}

// The length is printed without a thousands separator, so 4001 gives "4001 / 4,000". The limit is
// spelled out here and does not follow kFeedbackMessageLimit.
std::string FeedbackCounterText(std::size_t length) { return std::to_string(length) + " / 4,000"; }

const char* FeedbackSupportAddress() { return PONDRELL_SUPPORT_ADDRESS; }

const char* FeedbackExampleAddress() { return PONDRELL_EXAMPLE_ADDRESS; }

}  // namespace Screen

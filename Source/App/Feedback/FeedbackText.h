#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Toolkit-free pieces of the feedback dialog: text checks, strict UTF conversions, the
// answer scanning and the status texts. Lengths are in UTF-16 units, as the dialog's text
// boxes count them.
namespace Screen {

inline constexpr std::size_t kFeedbackMessageLimit = 4000;     // what may be sent
inline constexpr std::size_t kFeedbackMessageBoxLimit = 4001;  // one more, so the counter can turn red
inline constexpr std::size_t kFeedbackEmailLimit = 254;        // longest address (RFC 5321 path)
inline constexpr std::size_t kFeedbackEmailBoxLimit = 255;

// True for the white-space characters of Unicode (tab to carriage return, space, U+0085,
// no-break space and the separators), the set the dialog's toolkit trims.
bool IsWhitespaceUnit(char16_t unit);
std::u16string TrimWhitespace(std::u16string_view text);

// Strict conversions: a lone surrogate or an ill-formed UTF-8 sequence gives "".
std::string WideToUtf8Strict(std::u16string_view text);
std::u16string Utf8ToWideStrict(std::string_view text);

// Answer scanning without a JSON parser. JsonFieldIsTrue: the first quoted name anywhere,
// then the next ':', then (after spaces, tabs, CR and LF) the four letters "true".
// JsonStringField: the quoted name, the next ':', the next '"', then the text up to the
// next unescaped '"' (\n, \r, \t decoded; a backslash before any other character gives
// that character); empty when any piece is missing.
bool JsonFieldIsTrue(const std::string& body, const std::string& name);
std::string JsonStringField(const std::string& body, const std::string& name);

// The status text for an error code of the service (the generic text names the support
// address).
std::string FeedbackErrorMessage(const std::string& error);

// "n / 4,000" for a message of n units.
std::string FeedbackCounterText(std::size_t length);

// The support address of the generic error text and the example address shown in the
// empty e-mail box (build settings).
const char* FeedbackSupportAddress();
const char* FeedbackExampleAddress();

}  // namespace Screen

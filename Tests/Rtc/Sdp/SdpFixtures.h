/*
 * Holds the local transport values that the SDP tests pass in and then expect in the text, with
 * helpers that turn SDP text into lines and back.
 */
#pragma once

#include <string>
#include <vector>

#include "Rtc/Sdp/OfferAnswer.h"

namespace rtc::test {

inline const std::string kUfrag = "Uf7q";
// Includes / and +, the two characters ICE allows besides letters and digits.
inline const std::string kPwd = "Pw9x/Pw9x+Pw9xPw9xPw9xPw9x";
inline const std::string kFingerprint =
    "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9";

inline LocalTransport OurTransport() {
    return LocalTransport{.iceUfrag = kUfrag,
                          .icePwd = kPwd,
                          .fingerprint = kFingerprint,
                          .candidate = Candidate("a=candidate:1 1 UDP 2015363327 ::1 50000 typ host"),
                          .maxMessageSize = 524304};
}

// A final line without eol is kept, and a final eol adds no empty line: "a\r\nb" and "a\r\nb\r\n"
// both give two lines.
inline std::vector<std::string> SplitLines(const std::string& text, const std::string& eol = "\r\n") {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find(eol, pos);
        if (end == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + eol.size();
    }
    return lines;
}

inline std::string JoinLines(const std::vector<std::string>& lines, const std::string& eol = "\r\n") {
    std::string text;
    for (const auto& line : lines) text += line + eol;
    return text;
}

}  // namespace rtc::test

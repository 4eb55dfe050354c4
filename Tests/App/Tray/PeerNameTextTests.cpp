// The filter a peer's advertised name passes before a box or a menu shows it.
#include <gtest/gtest.h>

#include <string>

#include "App/Tray/PeerNameText.h"

namespace {

using Screen::PeerNameText;

// The count is in whole copies of the text, not bytes, so a two-byte or four-byte character is
// repeated intact. A count of zero gives an empty string.
std::string Repeat(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

TEST(PeerNameTextTest, InvisibleAndReorderingCharactersBecomeSpaces) {
    struct Case {
        const char* what;
        std::string name;
        std::string shown;
    };
    // Each replaced code point becomes one space, so "\r\n" turns into two. Where a letter that is
    // also a hex digit follows a \x escape, the literal is split, or the escape would swallow it.
    // In the ill-formed row C3 lacks its second byte and becomes one U+FFFD while "(" is kept, and
    // the three bytes ED A0 80 give one U+FFFD each.
    const Case cases[] = {
        {"plain", "Meeting Room TV", "Meeting Room TV"},
        {"markup is left to the plain-text display", "<b>x</b><span style='color:white'>",
         "<b>x</b><span style='color:white'>"},
        {"other scripts and emoji", "会議室 📺 Café", "会議室 📺 Café"},
        {"empty", "", ""},
        {"C0, DEL and C1 (NEL)", "a\tb\r\nc\x7F" "d\u0085e\u009Bf", "a b  c d e f"},
        {"line and paragraph separators", "Desk\u2028asks\u2029now", "Desk asks now"},
        {"right-to-left override and isolates", "\u202Egnp.exe \u2066x\u2069 \u202Ay\u202C", " gnp.exe  x   y "},
        {"marks, joiners, soft hyphen, BOM", "a\u200Eb\u200Fc\u200Bd\u200De\u00ADf\uFEFFg\u061Ch",
         "a b c d e f g h"},
        {"format characters beyond the BMP (tags, Egyptian joiners)", "x\U000E0041\U000E007Fy\U0001343Fz",
         "x  y z"},
        {"quotes cannot close the quotes the name is shown in", "Desk\" at fe80::2", "Desk' at fe80::2"},
        {"ill-formed UTF-8", "a\xC3(b\xFF" "c\xED\xA0\x80", "a\uFFFD(b\uFFFDc\uFFFD\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PeerNameText(c.name), c.shown);
    }
}

TEST(PeerNameTextTest, LongNamesAreCutByCodePointsWithAnEllipsis) {
    ASSERT_EQ(Screen::kPeerNameShownLength, 64u);
    EXPECT_EQ(PeerNameText(Repeat("a", 64)), Repeat("a", 64)) << "64 fit";
    // The ellipsis counts towards the limit: 65 letters become 63 plus one ellipsis, 64 in all.
    EXPECT_EQ(PeerNameText(Repeat("a", 65)), Repeat("a", 63) + "\u2026");
    // Two bytes each: counted as code points, never cut inside one.
    EXPECT_EQ(PeerNameText(Repeat("é", 100)), Repeat("é", 63) + "\u2026");
    // These are 64 code points but 256 bytes, so a limit counted in bytes would cut this name.
    EXPECT_EQ(PeerNameText(Repeat("📺", 64)), Repeat("📺", 64));
    // Replaced characters count as the spaces they became.
    EXPECT_EQ(PeerNameText(Repeat("\u202E", 70)), Repeat(" ", 63) + "\u2026");
}

}  // namespace

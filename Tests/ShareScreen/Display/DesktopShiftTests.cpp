// What goes along when a layout change moves a monitor: the windows and the pointer on it, and
// the strips its panels reserve, which stay where their panels are.
#include "ShareScreen/Display/DesktopShift.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Platform::Display::DesktopWindow;
using Platform::Display::PointerPlace;
using Platform::Display::ReservedStrip;
using ShareScreen::AreaShift;
using ShareScreen::StripScreen;

// The end value the older strip form uses for "to the end of the edge", paired with a start of 0.
constexpr std::uint32_t kWhole = ~0U;

// Writes each strip as its id and then its values, with "; " between strips. No strips give "",
// which is how the table says that nothing changes.
std::string Text(const std::vector<ReservedStrip>& strips) {
    std::string text;
    for (const ReservedStrip& strip : strips) {
        text += (text.empty() ? "" : "; ") + std::to_string(strip.id);
        for (const std::uint32_t value : strip.values) text += " " + std::to_string(value);
    }
    return text;
}

// Areas include their left edge and exclude their right one: x = 3839 is still on the second
// monitor, 3840 is not. Window 2 has its centre at 1800 + 200 = 2000 and so goes with the second.
// Each window moves once: the first lands at 2020, inside the second area, and is not shifted
// again.
TEST(DesktopShift, WindowsAndThePointerGoWithTheAreaTheirCentreIsOn) {
    const std::vector<AreaShift> shifts = {{{0, 0, 1920, 1080}, 1920, 0}, {{1920, 0, 1920, 1080}, 1920, 0}};
    const std::vector<DesktopWindow> windows = {
        {1, 100, 100, 400, 300},     // on the first
        {2, 1800, 100, 400, 300},    // across both, its centre on the second
        {3, 3900, 100, 400, 300},    // on a monitor that stays
        {4, -300, 100, 400, 300},    // its centre on no monitor
    };
    const std::vector<DesktopWindow> moved = ShareScreen::WindowsAlong(windows, shifts);
    ASSERT_EQ(moved.size(), 2U);
    EXPECT_EQ(moved[0].id, 1U);
    EXPECT_EQ(moved[0].x, 2020);
    EXPECT_EQ(moved[1].id, 2U);
    EXPECT_EQ(moved[1].x, 3720);
    EXPECT_EQ(moved[1].width, 400U);

    EXPECT_EQ(ShareScreen::PointerAlong({960, 540}, shifts), (PointerPlace{2880, 540}));
    EXPECT_EQ(ShareScreen::PointerAlong({3839, 1079}, shifts), (PointerPlace{5759, 1079}));
    EXPECT_EQ(ShareScreen::PointerAlong({3840, 540}, shifts), std::nullopt);
}

// The twelve values are the depths reserved at the left, right, top and bottom of the whole
// screen, then a start and end along each of those edges in the same order. Ends are inclusive, so
// a tray 24 wide at 0 spans 0 to 23.
struct StripCase {
    const char* name;
    ReservedStrip strip;
    DesktopWindow panel;
    std::vector<AreaShift> shifts;
    StripScreen before;
    StripScreen after;
    // The strip's new values, or "" when it stays as it is.
    std::string expected;
};

// One monitor at 0, which an Extend Left moves right by 1920; the virtual display at 0.
const StripScreen kOne{1920, 1080, {{0, 0, 1920, 1080}}};
// The first area is the virtual display, which takes the place the monitor had. A strip that would
// reach over it must not be written.
const StripScreen kOneMovedRight{3840, 1080, {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}};
const std::vector<AreaShift> kPrimaryRight{{{0, 0, 1920, 1080}, 1920, 0}};
// Two monitors; an Extend Right moves the second one on by 1920.
const StripScreen kTwo{3840, 1080, {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}};
const StripScreen kTwoSecondMoved{5760, 1080, {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}, {3840, 0, 1920, 1080}}};
const std::vector<AreaShift> kSecondRight{{{1920, 0, 1920, 1080}, 1920, 0}};

// Depths count from the edge of the whole screen, not of the monitor. A left dock of 48 on a
// monitor moved to 1920 needs 1920 + 48 = 1968, which is only possible when no other monitor lies
// in between. On a screen grown from 1080 to 1440 lines, a bottom strip of 32 becomes 32 + 360 =
// 392. At the right edge the screen grew by the same 1920 as the monitor moved, so 48 still fits.
// The older form cannot limit its range, so a deeper strip would cover the neighbour too.
const StripCase kStripCases[] = {
    {"a tray along the bottom, its strip as wide as it",
     {7, {0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 23}, true}, {7, 0, 1048, 24, 32}, kPrimaryRight, kOne, kOneMovedRight,
     "7 0 0 0 32 0 0 0 0 0 0 1920 1943"},
    {"a panel along the whole bottom",
     {7, {0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 1919}, true}, {7, 0, 1048, 1920, 32}, kPrimaryRight, kOne, kOneMovedRight,
     "7 0 0 0 32 0 0 0 0 0 0 1920 3839"},
    {"a panel along the top of the moved second monitor",
     {7, {0, 0, 28, 0, 0, 0, 0, 0, 1920, 3839, 0, 0}, true}, {7, 1920, 0, 1920, 28}, kSecondRight, kTwo,
     kTwoSecondMoved, "7 0 0 28 0 0 0 0 0 3840 5759 0 0"},
    {"a panel along the right of the moved rightmost monitor: the edge moved as far",
     {7, {0, 48, 0, 0, 0, 0, 0, 1079, 0, 0, 0, 0}, true}, {7, 3792, 0, 48, 1080}, kSecondRight, kTwo, kTwoSecondMoved,
     ""},
    {"a panel on a monitor that stays", {7, {0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 1919}, true}, {7, 0, 1048, 1920, 32},
     kSecondRight, kTwo, kTwoSecondMoved, ""},
    {"a dock along the left of the moved primary would reach over the virtual display",
     {7, {48, 0, 0, 0, 0, 1079, 0, 0, 0, 0, 0, 0}, true}, {7, 0, 0, 48, 1080}, kPrimaryRight, kOne, kOneMovedRight,
     ""},
    {"a dock along the left of a monitor that moves on from the screen's left edge",
     {7, {48, 0, 0, 0, 0, 1079, 0, 0, 0, 0, 0, 0}, true}, {7, 0, 0, 48, 1080}, {{{0, 0, 1920, 1080}, 1920, 0}},
     {1920, 1080, {{0, 0, 1920, 1080}}}, {3840, 1080, {{1920, 0, 1920, 1080}}}, "7 1968 0 0 0 0 1079 0 0 0 0 0 0"},
    {"a taller screen: the bottom strip follows the bottom edge",
     {7, {0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 1919}, true}, {7, 0, 1048, 1920, 32}, {}, kOne,
     {4480, 1440, {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}}}, "7 0 0 0 392 0 0 0 0 0 0 0 1919"},
    {"the older form reserves the whole edge, which the move does not change",
     {7, {0, 0, 0, 32, 0, kWhole, 0, kWhole, 0, kWhole, 0, kWhole}, false}, {7, 0, 1048, 1920, 32}, kPrimaryRight, kOne,
     kOneMovedRight, ""},
    {"the older form along the bottom of a taller screen would reach over the virtual display",
     {7, {0, 0, 0, 32, 0, kWhole, 0, kWhole, 0, kWhole, 0, kWhole}, false}, {7, 0, 1048, 1920, 32}, {}, kOne,
     {4480, 1440, {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}}}, ""},
    {"a strip of a window that is not listed", {8, {0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 23}, true},
     {7, 0, 1048, 24, 32}, kPrimaryRight, kOne, kOneMovedRight, ""},
};

TEST(DesktopShift, APanelsStripStaysWhereThePanelIs) {
    for (const StripCase& c : kStripCases) {
        SCOPED_TRACE(c.name);
        // Strips are matched to panels by window id, which is why strip 8 beside panel 7 yields
        // nothing.
        EXPECT_EQ(Text(ShareScreen::StripsAlong({c.strip}, {c.panel}, c.shifts, c.before, c.after)), c.expected);
    }
    // And back: the undo's shift gives the strip its old values.
    const ReservedStrip tray{7, {0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 23}, true};
    const std::vector<ReservedStrip> there =
        ShareScreen::StripsAlong({tray}, {{7, 0, 1048, 24, 32}}, kPrimaryRight, kOne, kOneMovedRight);
    ASSERT_EQ(there.size(), 1U);
    // The undo takes the panel at its moved place, the opposite shift and the two screens swapped.
    // The range 1920 to 1943 loses 1920 and is 0 to 23 again.
    const std::vector<ReservedStrip> back = ShareScreen::StripsAlong(
        there, {{7, 1920, 1048, 24, 32}}, {{{1920, 0, 1920, 1080}, -1920, 0}}, kOneMovedRight, kOne);
    EXPECT_EQ(Text(back), Text({tray}));
}

}  // namespace

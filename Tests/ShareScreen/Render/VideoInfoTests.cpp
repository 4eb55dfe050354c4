/*
 * Checks the text of the video information panel, its placement, and the place of the cursor
 * picture over a letterboxed video. The text tests feed a record and a made-up time to
 * FormatVideoInfoText, whose VideoInfoTextCache carries the last text and the picture count from
 * call to call, so the order and times of the calls decide what comes back. The layout tests
 * replace the font with a fixed width per byte, which lets every expected rectangle be worked out
 * by hand. No test reads the real clock or opens a window.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ShareScreen/Render/RenderCursorQuad.h"
#include "ShareScreen/Render/VideoInfo.h"
#include "ShareScreen/Render/VideoInfoLayout.h"

namespace ShareScreen {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A fixed time keeps the results repeatable. It must lie well over 61 s after the epoch, because a
// case below subtracts 61,000,000 us from it in unsigned arithmetic.
const TimePoint kStart{std::chrono::seconds(5000)};

// Gives the time as microseconds since the steady clock's epoch, the unit in which the record's
// timestamps are compared with the current time.
std::int64_t Us(TimePoint time) {
    return std::chrono::duration_cast<microseconds>(time.time_since_epoch()).count();
}

// Searches for the label right after a line feed, so a label in the middle of a line does not
// match; the first line has no line feed before it and is tested with starts_with.
std::wstring Line(const std::wstring& text, const std::wstring& label) {
    const auto at = text.find(L"\n" + label);
    const auto from = at == std::wstring::npos ? (text.starts_with(label) ? 0 : std::wstring::npos) : at + 1;
    // Returning a marker makes the comparison fail with the label in its message, where substr
    // would throw on npos.
    if (from == std::wstring::npos) return L"<missing " + label + L">";
    // On the last line find gives npos, and the huge count that results is cut by substr to the
    // rest of the text.
    return text.substr(from, text.find(L'\n', from) - from);
}

// A record whose delays are known at kStart: capture 31.0 ms, receive 12.4 ms.
VideoInfo Record() {
    // At kStart the clock reads 5,000,000,000 us, so capture is 4,999,969,000 and receive
    // 4,999,981,400. The tests change single fields of this record and rely on the rest to give
    // valid delays.
    VideoInfo record;
    record.captureTimeUs = static_cast<std::uint64_t>(Us(kStart) - 31000);
    record.receiveTimeUs = record.captureTimeUs + 12400;
    // Without this both delays read N/A, whatever the timestamps say.
    record.clockOffsetValid = true;
    record.keyFrameBytes = 84250;
    return record;
}

// Each case spoils or changes one field and looks at one line only. The limits are tested from
// both sides: a capture delay of exactly 60 s is still shown while 61 s and -3 ms are not, and an
// offset of -1000 us turns 31.0 ms into 30.0 ms. The KB or MB unit follows from the byte count
// before rounding, so 999,999 bytes read 1000.00 KB.
TEST(FormatVideoInfoText, ShowsEachFieldOrNotApplicable) {
    const std::uint64_t now = static_cast<std::uint64_t>(Us(kStart));
    const struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to a plain function pointer; the current
        // time comes in as an argument for the cases that set a timestamp relative to it.
        void (*edit)(VideoInfo&, std::uint64_t now);
        std::wstring label;
        std::wstring line;
    } cases[] = {
        {"no capture time (receive)", [](VideoInfo& r, std::uint64_t) { r.captureTimeUs = 0; }, L"Receive delay",
         L"Receive delay  N/A"},
        {"no capture time (capture)", [](VideoInfo& r, std::uint64_t) { r.captureTimeUs = 0; }, L"Capture delay",
         L"Capture delay  N/A"},
        {"no offset (receive)", [](VideoInfo& r, std::uint64_t) { r.clockOffsetValid = false; }, L"Receive delay",
         L"Receive delay  N/A"},
        {"no offset (capture)", [](VideoInfo& r, std::uint64_t) { r.clockOffsetValid = false; }, L"Capture delay",
         L"Capture delay  N/A"},
        {"capture delay -3 ms", [](VideoInfo& r, std::uint64_t n) { r.captureTimeUs = n + 3000; }, L"Capture delay",
         L"Capture delay  N/A"},
        {"capture delay 61 s", [](VideoInfo& r, std::uint64_t n) { r.captureTimeUs = n - 61'000'000; },
         L"Capture delay", L"Capture delay  N/A"},
        {"capture delay 60 s", [](VideoInfo& r, std::uint64_t n) { r.captureTimeUs = n - 60'000'000; },
         L"Capture delay", L"Capture delay  60000.0 ms"},
        {"offset counts", [](VideoInfo& r, std::uint64_t) { r.clockOffsetUs = -1000; }, L"Capture delay",
         L"Capture delay  30.0 ms"},
        {"received after now", [](VideoInfo& r, std::uint64_t n) { r.receiveTimeUs = n + 1; }, L"Receive delay",
         L"Receive delay  N/A"},
        {"key frame 999,999", [](VideoInfo& r, std::uint64_t) { r.keyFrameBytes = 999'999; }, L"I Frame size",
         L"I Frame size  1000.00 KB"},
        {"key frame 1,000,000", [](VideoInfo& r, std::uint64_t) { r.keyFrameBytes = 1'000'000; }, L"I Frame size",
         L"I Frame size  1.00 MB"},
        {"key frame unknown", [](VideoInfo& r, std::uint64_t) { r.keyFrameBytes = 0; }, L"I Frame size",
         L"I Frame size  N/A"},
        {"chroma 444", [](VideoInfo& r, std::uint64_t) { r.chroma = "444"; }, L"Color", L"Color       4:4:4 / 8-bit"},
        {"chroma 422", [](VideoInfo& r, std::uint64_t) { r.chroma = "422"; }, L"Color", L"Color       4:2:2 / 8-bit"},
        {"chroma empty", [](VideoInfo& r, std::uint64_t) { r.chroma = ""; }, L"Color", L"Color       4:2:0 / 8-bit"},
        {"H.265 in software", [](VideoInfo& r, std::uint64_t) { r.codec = 2; }, L"Codec", L"Codec       H.265 (SW)"},
        {"other codec", [](VideoInfo& r, std::uint64_t) { r.codec = 7; r.hardware = true; }, L"Codec",
         L"Codec       H.264 (HW)"},
    };
    for (const auto& c : cases) {
        VideoInfo record = Record();
        c.edit(record, now);
        // A fresh cache for each case makes the call build its text at once; a shared one could
        // return the text of the case before, since the time never moves on.
        VideoInfoTextCache cache;
        const auto text = FormatVideoInfoText(cache, 1, 1920, 1080, record, kStart);
        EXPECT_EQ(Line(text, c.label), c.line) << c.name;
    }
}

// Repeated sequence numbers must not raise the rate. The opening call and the loop give numbers 1
// to 29, the last call gives 30, and 30 / 0.5015 s is 59.8 FPS; counting all 60 calls would give
// 119.6.
TEST(FormatVideoInfoText, GivesTheNineLinesWithTheRateOfDistinctPictures) {
    VideoInfo record = Record();
    record.hardware = true;
    record.protocol = L"RTP (SRTP)";
    record.network = L"Wi-Fi";
    VideoInfoTextCache cache;
    // The start lies just over half a second before kStart, so the last call is the one that
    // closes the window and rebuilds the text.
    const TimePoint first = kStart - microseconds(501'500);
    const auto opening = FormatVideoInfoText(cache, 1, 1920, 1080, record, first);
    EXPECT_EQ(Line(opening, L"Refresh"), L"Refresh     N/A");
    // Thirty distinct pictures over 501.5 ms, each number given twice.
    for (std::uint64_t sequence = 1; sequence < 30; ++sequence) {
        for (int twice = 0; twice < 2; ++twice) {
            // The latest of these calls comes 290 ms after the first, inside the window, so the
            // opening text must come back unchanged.
            EXPECT_EQ(FormatVideoInfoText(cache, sequence, 1920, 1080, record, first + milliseconds(sequence * 10)),
                      opening);
        }
    }
    EXPECT_EQ(FormatVideoInfoText(cache, 30, 1920, 1080, record, kStart),
              L"Resolution  1920 x 1080\n"
              L"Codec       H.264 (HW)\n"
              L"Color       4:2:0 / 8-bit\n"
              L"Protocol    RTP (SRTP)\n"
              L"Network     Wi-Fi\n"
              L"Refresh     59.8 FPS\n"
              L"Receive delay  12.4 ms\n"
              L"Capture delay  31.0 ms\n"
              L"I Frame size  84.25 KB");
}

// Walks one cache through its life: empty, built, held, rebuilt early by a new key frame size,
// rebuilt when the half second is over, held again and reset. The steps depend on each other and
// must stay in this order.
TEST(FormatVideoInfoText, RebuildsAtMostTwiceASecondOrWhenTheKeyFrameSizeChanges) {
    VideoInfo record = Record();
    VideoInfoTextCache cache;
    // Sequence 0 stands for no new picture, so with nothing cached the text is empty.
    EXPECT_TRUE(FormatVideoInfoText(cache, 0, 1920, 1080, record, kStart).empty());
    const auto first = FormatVideoInfoText(cache, 1, 1920, 1080, record, kStart);
    // A new size alone within the window changes nothing; sequence 0 gives the cache.
    EXPECT_EQ(FormatVideoInfoText(cache, 2, 1280, 720, record, kStart + milliseconds(100)), first);
    EXPECT_EQ(FormatVideoInfoText(cache, 0, 1, 1, record, kStart + milliseconds(150)), first);
    // The early rebuild takes in the new resolution as well, but leaves the rate at N/A and does
    // not restart its window: the call at 500 ms still counts pictures 1 to 4, and 4 / 0.5 s is
    // 8.0 FPS.
    record.keyFrameBytes = 5000;
    const auto keyFrame = FormatVideoInfoText(cache, 3, 1280, 720, record, kStart + milliseconds(200));
    EXPECT_EQ(Line(keyFrame, L"I Frame size"), L"I Frame size  5.00 KB");
    EXPECT_EQ(Line(keyFrame, L"Resolution"), L"Resolution  1280 x 720");
    EXPECT_EQ(Line(keyFrame, L"Refresh"), L"Refresh     N/A");
    // Four pictures (1, 2, 3, 4) in the first 0.5 s.
    const auto later = FormatVideoInfoText(cache, 4, 1280, 720, record, kStart + milliseconds(500));
    EXPECT_EQ(Line(later, L"Refresh"), L"Refresh     8.0 FPS");
    // A new window starts there.
    EXPECT_EQ(FormatVideoInfoText(cache, 5, 1280, 720, record, kStart + milliseconds(900)), later);
    // After a reset sequence 0 gives an empty text again, which shows that the old one was
    // dropped.
    cache.Reset();
    EXPECT_TRUE(FormatVideoInfoText(cache, 0, 1, 1, record, kStart).empty());
}

// Stands in for a font measurement. At 7 pixels a byte "Resolution" is 70 wide, which exactly
// fills the 70-pixel case below.
int SevenPixelsABbyte(const std::string& text) { return static_cast<int>(text.size()) * 7; }

// A line may fill the width exactly, and the spaces at a break are dropped: at 70 pixels "1920 x"
// takes 42, but adding "1080" would make 77. Leading spaces stay, a word wider than the limit gets
// a line of its own, and empty text gives one empty line.
TEST(WrapText, BreaksAtLineFeedsAndSpacesKeepingLongWordsWhole) {
    const struct Case {
        std::string text;
        int width;
        std::vector<std::string> lines;
    } cases[] = {
        {"Resolution  1920 x 1080", 1000, {"Resolution  1920 x 1080"}},
        {"Resolution  1920 x 1080", 70, {"Resolution", "1920 x", "1080"}},
        {"a\nb c", 1000, {"a", "b c"}},
        {"Supercalifragilistic a", 35, {"Supercalifragilistic", "a"}},
        {"  indented text", 1000, {"  indented text"}},
        {"", 50, {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(WrapText(c.text, c.width, SevenPixelsABbyte), c.lines) << c.text;
}

// At 96 DPI the margin is 8 and the padding 12 in total, both growing by half at 144 DPI. The
// first case is thus 175 + 12 = 187 wide, at x = 1920 - 187 - 8 = 1725, and 9 * 15 + 12 = 147
// high.
TEST(LayoutVideoInfoPanel, SitsTopRightSizedToItsTextAndWrapsInANarrowWindow) {
    const std::string text =
        "Resolution  1920 x 1080\nCodec       H.264 (HW)\nColor       4:2:0 / 8-bit\nProtocol    RTP (SRTP)\n"
        "Network     Wi-Fi\nRefresh     59.8 FPS\nReceive delay  12.4 ms\nCapture delay  31.0 ms\nI Frame size  84.25 KB";
    const int widest = 25 * 7;  // "Color       4:2:0 / 8-bit"
    const struct Case {
        const char* name;
        int clientWidth, clientHeight;
        unsigned dpi;
        int lineSkip;
        Platform::Render::Rect rect;
        // Zero marks the cases where the text wraps: the height and exact line count are then not
        // compared, only that there are more than nine lines.
        std::size_t lines;
    } cases[] = {
        {"96 DPI", 1920, 1080, 96, 15, {1920 - (widest + 12) - 8, 8, widest + 12, 9 * 15 + 12}, 9},
        {"144 DPI", 1920, 1080, 144, 22, {1920 - (widest + 18) - 12, 12, widest + 18, 9 * 22 + 18}, 9},
        {"narrow", 150, 1080, 96, 15, {8, 8, 134, 0}, 0},
        {"short", 1920, 100, 96, 15, {1920 - (widest + 12) - 8, 8, widest + 12, 84}, 9},
        {"tiny", 10, 10, 96, 15, {1, 8, 1, 1}, 0},
    };
    for (const auto& c : cases) {
        const auto layout = LayoutVideoInfoPanel(text, c.clientWidth, c.clientHeight, c.dpi, c.lineSkip, SevenPixelsABbyte);
        EXPECT_EQ(layout.rect.x, c.rect.x) << c.name;
        EXPECT_EQ(layout.rect.y, c.rect.y) << c.name;
        EXPECT_EQ(layout.rect.width, c.rect.width) << c.name;
        if (c.lines != 0) {
            EXPECT_EQ(layout.rect.height, c.rect.height) << c.name;
            EXPECT_EQ(layout.lines.size(), c.lines) << c.name;
        } else {
            EXPECT_GT(layout.lines.size(), 9u) << c.name;
            for (const auto& line : layout.lines) {
                // A line without a space may be a single word wider than the panel, so it is
                // exempt, as is the tiny window where no word fits. In the narrow case the limit
                // is 134 - 12 = 122 pixels.
                if (line.find(' ') != std::string::npos && c.clientWidth > 20) {
                    EXPECT_LE(SevenPixelsABbyte(line), c.rect.width - 12) << line;
                }
            }
        }
    }
}

// The position is a fraction of the picture, not of the window. In the 144 DPI case 0.5 lands at
// 240 + 720 = 960, and the hotspot of 4 times the scale 1.5 moves the left edge back by 6. The
// quad is not clamped: it may start at -2 or lie wholly beyond the picture.
TEST(UpdateCursorQuad, PutsTheHotspotOnThePositionInTheLetterboxedPicture) {
    const auto state = [](float x, float y) {
        ShareScreenCursorState s;
        s.x = x;
        s.y = y;
        s.visible = true;
        return s;
    };
    const struct Case {
        const char* name;
        int clientWidth, clientHeight;
        std::uint32_t width, height;
        ShareScreenCursorState state;
        float logical, hotspotX, hotspotY;
        double scale;
        Platform::Render::FRect rect;
    } cases[] = {
        // A 4:3 picture in 1920x1080: 240-pixel bars left and right.
        {"corner", 1920, 1080, 1440, 1080, state(0, 0), 32, 0, 0, 1.0, {240, 0, 32, 32}},
        {"144 DPI", 1920, 1080, 1440, 1080, state(0.5f, 0.5f), 32, 4, 8, 1.5, {960 - 6, 540 - 12, 48, 48}},
        {"past the bottom right", 1920, 1080, 1440, 1080, state(1, 1), 32, 0, 0, 1.0, {1680, 1080, 32, 32}},
        // A wide picture: 60-row bars above and below.
        {"wide", 1920, 1200, 1920, 1080, state(0, 0), 16, 2, 2, 1.0, {-2, 58, 16, 16}},
    };
    for (const auto& c : cases) {
        const auto rect = UpdateCursorQuad(c.clientWidth, c.clientHeight, c.width, c.height, c.state, c.logical,
                                           c.logical, c.hotspotX, c.hotspotY, c.scale);
        // ASSERT ends the test here when there is no rectangle, since the lines below dereference
        // it.
        ASSERT_TRUE(rect) << c.name;
        EXPECT_FLOAT_EQ(rect->x, c.rect.x) << c.name;
        EXPECT_FLOAT_EQ(rect->y, c.rect.y) << c.name;
        EXPECT_FLOAT_EQ(rect->width, c.rect.width) << c.name;
        EXPECT_FLOAT_EQ(rect->height, c.rect.height) << c.name;
    }
    // A zero cursor, window or picture width gives no rectangle.
    EXPECT_FALSE(UpdateCursorQuad(1920, 1080, 1440, 1080, state(0, 0), 0, 32, 0, 0, 1.0));
    EXPECT_FALSE(UpdateCursorQuad(0, 1080, 1440, 1080, state(0, 0), 32, 32, 0, 0, 1.0));
    EXPECT_FALSE(UpdateCursorQuad(1920, 1080, 0, 1080, state(0, 0), 32, 32, 0, 0, 1.0));
}

}  // namespace
}  // namespace ShareScreen

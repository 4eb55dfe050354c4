// Where an Extend puts the virtual display among one, two and three outputs, and which outputs
// make room for it.
#include "ShareScreen/Display/ExtendPlacement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ShareScreen::ExtendSide;
using ShareScreen::ScreenOutput;

struct PlacementCase {
    const char* name;
    std::vector<ScreenOutput> outputs;
    std::uint32_t primary;
    std::uint32_t width;
    std::uint32_t height;
    ExtendSide side;
    // "display +x+y; moves crtc +x+y>+x+y ...; screen WxH"
    std::string expected;
    // The screen before, when not the outputs' extent.
    std::uint32_t screenWidth = 0;
    std::uint32_t screenHeight = 0;
};

std::string Text(const ShareScreen::ExtendPlacement& plan) {
    std::string text = "display +" + std::to_string(plan.display.x) + "+" + std::to_string(plan.display.y) + "; moves";
    for (const auto& move : plan.moves) {
        text += " " + std::to_string(move.crtc) + " +" + std::to_string(move.from.x) + "+" +
                std::to_string(move.from.y) + ">+" + std::to_string(move.to.x) + "+" + std::to_string(move.to.y);
    }
    return text + "; screen " + std::to_string(plan.width) + "x" + std::to_string(plan.height);
}

ScreenOutput At(std::uint32_t crtc, std::int32_t x, std::int32_t y, std::uint32_t width = 1920,
                std::uint32_t height = 1080) {
    return {crtc, {x, y, width, height}};
}

std::vector<ShareScreen::ScreenArea> Areas(const std::vector<ScreenOutput>& outputs,
                                           const ShareScreen::ExtendPlacement& plan) {
    std::vector<ShareScreen::ScreenArea> areas;
    for (const ScreenOutput& output : outputs) {
        ShareScreen::ScreenArea area = output.area;
        for (const auto& move : plan.moves) {
            if (move.crtc == output.crtc) {
                area.x = move.to.x;
                area.y = move.to.y;
            }
        }
        areas.push_back(area);
    }
    return areas;
}

constexpr ExtendSide kLeft = ExtendSide::Left;
constexpr ExtendSide kRight = ExtendSide::Right;

// Primary P, second monitor S, third T; the virtual display V.
const PlacementCase kCases[] = {
    // One output.
    {"one, right", {At(1, 0, 0)}, 1, 1920, 1080, kRight, "display +1920+0; moves; screen 3840x1080"},
    {"one, left", {At(1, 0, 0)}, 1, 1920, 1080, kLeft, "display +0+0; moves 1 +0+0>+1920+0; screen 3840x1080"},
    {"one, left, V smaller", {At(1, 0, 0)}, 1, 1280, 720, kLeft,
     "display +0+0; moves 1 +0+0>+1280+0; screen 3200x1080"},
    {"one, right, V taller", {At(1, 0, 0)}, 1, 2560, 1440, kRight, "display +1920+0; moves; screen 4480x1440"},
    {"one, right, on a screen larger than it", {At(1, 0, 0)}, 1, 1920, 1080, kRight,
     "display +1920+0; moves; screen 4000x1200", 4000, 1200},
    // Two side by side: P S, then S P.
    {"P S, right", {At(1, 0, 0), At(2, 1920, 0)}, 1, 1920, 1080, kRight,
     "display +1920+0; moves 2 +1920+0>+3840+0; screen 5760x1080"},
    {"P S, left", {At(1, 0, 0), At(2, 1920, 0)}, 1, 1920, 1080, kLeft,
     "display +0+0; moves 1 +0+0>+1920+0 2 +1920+0>+3840+0; screen 5760x1080"},
    {"S P, left", {At(1, 1920, 0), At(2, 0, 0)}, 1, 1920, 1080, kLeft,
     "display +1920+0; moves 1 +1920+0>+3840+0; screen 5760x1080"},
    {"S P, right", {At(1, 1920, 0), At(2, 0, 0)}, 1, 1920, 1080, kRight, "display +3840+0; moves; screen 5760x1080"},
    // Sizes and vertical offsets apart.
    {"P lower, S larger, right", {At(1, 0, 200), At(2, 1920, 0, 2560, 1440)}, 1, 1280, 720, kRight,
     "display +1920+200; moves 2 +1920+0>+3200+0; screen 5760x1440"},
    {"P lower, S larger, left", {At(1, 0, 200), At(2, 1920, 0, 2560, 1440)}, 1, 1280, 720, kLeft,
     "display +0+200; moves 1 +0+200>+1280+200 2 +1920+0>+3200+0; screen 5760x1440"},
    {"S smaller, P right of it and lower, left", {At(1, 1280, 300), At(2, 0, 0, 1280, 1024)}, 1, 1920, 1080, kLeft,
     "display +1280+300; moves 1 +1280+300>+3200+300; screen 5120x1380"},
    // Three in a row, P in each place.
    {"P S T, right", {At(1, 0, 0), At(2, 1920, 0), At(3, 3840, 0)}, 1, 1920, 1080, kRight,
     "display +1920+0; moves 2 +1920+0>+3840+0 3 +3840+0>+5760+0; screen 7680x1080"},
    {"S P T, right", {At(1, 1280, 0), At(2, 0, 0, 1280, 1024), At(3, 3200, 0, 2560, 1440)}, 1, 1920, 1080, kRight,
     "display +3200+0; moves 3 +3200+0>+5120+0; screen 7680x1440"},
    {"S P T, left", {At(1, 1280, 0), At(2, 0, 0, 1280, 1024), At(3, 3200, 0, 2560, 1440)}, 1, 1920, 1080, kLeft,
     "display +1280+0; moves 1 +1280+0>+3200+0 3 +3200+0>+5120+0; screen 7680x1440"},
    {"S T P, left", {At(1, 3840, 0), At(2, 0, 0), At(3, 1920, 0)}, 1, 1920, 1080, kLeft,
     "display +3840+0; moves 1 +3840+0>+5760+0; screen 7680x1080"},
    {"S T P, right", {At(1, 3840, 0), At(2, 0, 0), At(3, 1920, 0)}, 1, 1920, 1080, kRight,
     "display +5760+0; moves; screen 7680x1080"},
    // A second monitor above or below the primary.
    {"S above P, right", {At(1, 0, 1080), At(2, 0, 0)}, 1, 1920, 1080, kRight,
     "display +1920+1080; moves; screen 3840x2160"},
    {"S above P, left", {At(1, 0, 1080), At(2, 0, 0)}, 1, 1920, 1080, kLeft,
     "display +0+1080; moves 1 +0+1080>+1920+1080 2 +0+0>+1920+0; screen 3840x2160"},
    {"S below P, left", {At(1, 0, 0), At(2, 0, 1080)}, 1, 1920, 1080, kLeft,
     "display +0+0; moves 1 +0+0>+1920+0 2 +0+1080>+1920+1080; screen 3840x2160"},
    // A place that is free stays so: nothing moves.
    {"S below-left of P, left", {At(1, 1920, 0), At(2, 0, 1080)}, 1, 1920, 1080, kLeft,
     "display +0+0; moves; screen 3840x2160"},
    // A taller virtual display reaches below the primary, into the wider monitor there: that
    // one moves on past it, and so does the one beside it that it then meets.
    {"wide S below P, V taller, right", {At(1, 0, 0), At(2, 0, 1080, 2560, 1440)}, 1, 2560, 1440, kRight,
     "display +1920+0; moves 2 +0+1080>+4480+1080; screen 7040x2520"},
    {"wide S and T below P, V taller, right", {At(1, 0, 0), At(2, 0, 1080, 2560, 1440), At(3, 2560, 1080)}, 1, 2560,
     1440, kRight, "display +1920+0; moves 2 +0+1080>+4480+1080 3 +2560+1080>+7040+1080; screen 8960x2520"},
    // Mirrored outputs stay together.
    {"P and its clone, left", {At(1, 0, 0), At(2, 0, 0)}, 1, 1920, 1080, kLeft,
     "display +0+0; moves 1 +0+0>+1920+0 2 +0+0>+1920+0; screen 3840x1080"},
    // No primary among the outputs: an empty area at (0,0).
    {"no primary, left", {At(2, 0, 0)}, 9, 1920, 1080, kLeft, "display +0+0; moves 2 +0+0>+1920+0; screen 3840x1080"},
};

TEST(ExtendPlacement, StandsBesideThePrimaryOnTheSideChosenAndOverlapsNoOutput) {
    for (const PlacementCase& c : kCases) {
        SCOPED_TRACE(c.name);
        std::uint32_t width = c.screenWidth;
        std::uint32_t height = c.screenHeight;
        for (const ScreenOutput& output : c.outputs) {
            width = std::max(width, static_cast<std::uint32_t>(output.area.x) + output.area.width);
            height = std::max(height, static_cast<std::uint32_t>(output.area.y) + output.area.height);
        }
        const ShareScreen::ExtendPlacement plan =
            ShareScreen::PlanExtendPlacement(c.outputs, c.primary, c.width, c.height, c.side, width, height);
        EXPECT_EQ(Text(plan), c.expected);

        // Whatever the layout: the virtual display overlaps no output, no two outputs overlap
        // that did not before, and the screen holds them all.
        const ShareScreen::ScreenArea shown{plan.display.x, plan.display.y, c.width, c.height};
        const auto areas = Areas(c.outputs, plan);
        EXPECT_GE(plan.display.x, 0);
        for (std::size_t i = 0; i < areas.size(); ++i) {
            EXPECT_FALSE(ShareScreen::Overlap(areas[i], shown)) << "output " << c.outputs[i].crtc;
            EXPECT_LE(static_cast<std::uint32_t>(areas[i].x) + areas[i].width, plan.width);
            EXPECT_LE(static_cast<std::uint32_t>(areas[i].y) + areas[i].height, plan.height);
            for (std::size_t j = i + 1; j < areas.size(); ++j) {
                EXPECT_EQ(ShareScreen::Overlap(areas[i], areas[j]),
                          ShareScreen::Overlap(c.outputs[i].area, c.outputs[j].area))
                    << "outputs " << c.outputs[i].crtc << " and " << c.outputs[j].crtc;
            }
        }
        EXPECT_LE(static_cast<std::uint32_t>(shown.x) + shown.width, plan.width);
        EXPECT_LE(static_cast<std::uint32_t>(shown.y) + shown.height, plan.height);
    }
}

}  // namespace

/*
 * Tests when CursorStep sends pointer images and positions, on a clock that the test moves by
 * hand. Each tick goes through Observe, which takes in what is new, and then Emit, which offers
 * whatever is due to the two handlers. The harness records offers and acceptances separately,
 * because an image that the handler refuses must stay pending and keep its number. With those
 * records the tests check the two-second image refresh, the one-second position repeat, the
 * numbering from 1 and the silence when the cursor is off.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "ShareScreen/Capture/CursorImage.h"
#include "ShareScreen/Capture/CursorStep.h"
#include "Support/LogCapture.h"

namespace ShareScreen {
namespace {

using namespace std::chrono_literals;

// Squares of the same side differ only in their blue byte, so a changed `blue` is the smallest way
// to get a new shape.
PointerShape square(std::uint32_t side, std::uint8_t blue) {
    PointerShape shape{kPointerColor, side, side, side * 4, 1, 1, {}};
    for (std::uint32_t i = 0; i < side * side; ++i) {
        shape.bytes.insert(shape.bytes.end(), {blue, 0, 0, 255});
    }
    return shape;
}

// A tick with a position and no shape; withShape makes the opposite, and a plain PointerFields{}
// stands for a tick in which nothing new was seen.
PointerFields at(float x, float y, bool visible = true) {
    PointerFields tick;
    tick.hasPosition = true;
    tick.visible = visible;
    tick.x = x;
    tick.y = y;
    return tick;
}

PointerFields withShape(const PointerShape& shape) {
    PointerFields tick;
    tick.hasShape = true;
    tick.shape = shape;
    return tick;
}

// A cursor step on a clock the test moves, recording what reached the handlers.
struct StepHarness {
    explicit StepHarness(bool enabled = true)
        : step(
              enabled,
              [this](const ShareScreenCursorImage& image) {
                  // Recorded before the refusal is decided, so offeredImages counts attempts while
                  // images counts only the accepted ones.
                  offeredImages.push_back(image.revision);
                  if (!acceptImages) {
                      return false;
                  }
                  images.push_back(image);
                  return true;
              },
              [this](const ShareScreenCursorState& state) {
                  states.push_back(state);
                  return true;
              },
              [this] { return now; }) {}

    // Observe has to come before Emit, or the tick's news would wait for the next round. The dpi
    // is fixed at 96, so pixels equal points here.
    void Run(const PointerFields& tick) {
        step.Observe(tick, 96, 96);
        step.Emit();
    }

    CursorStep::TimePoint now = CursorStep::TimePoint{} + 1000s;
    bool acceptImages = true;
    std::vector<std::uint32_t> offeredImages;
    std::vector<ShareScreenCursorImage> images;
    std::vector<ShareScreenCursorState> states;
    // Declared last because its handlers and clock use the members above: they exist before the
    // step is built and outlive it. The handlers hold `this`, so a harness must stay where it was
    // made.
    CursorStep step;
};

TEST(CursorStep, SameShapeGetsNoNewRevisionButIsRefreshedEveryTwoSeconds) {
    StepHarness h;
    h.Run(withShape(square(8, 10)));
    ASSERT_EQ(h.images.size(), 1u);
    EXPECT_EQ(h.images[0].revision, 1u);

    h.now += 1900ms;
    h.Run(withShape(square(8, 10)));  // seen again, as after a reopen
    EXPECT_EQ(h.images.size(), 1u);

    h.now += 100ms;
    // 1900 + 100 ms reaches the two-second limit exactly, and an empty tick is enough to trigger
    // the refresh, so it depends on time and not on new pointer data.
    h.Run(PointerFields{});
    ASSERT_EQ(h.images.size(), 2u);
    EXPECT_EQ(h.images[1].revision, 1u) << "a refresh repeats the image unchanged";
    EXPECT_EQ(h.images[1].png, h.images[0].png);

    h.now += 10ms;
    // Only 10 ms after the refresh: a changed shape goes out at once and takes the next number.
    h.Run(withShape(square(8, 11)));
    ASSERT_EQ(h.images.size(), 3u);
    EXPECT_EQ(h.images[2].revision, 2u);
}

TEST(CursorStep, RestingPointerIsResentEverySecondWithANewSequence) {
    StepHarness h;
    h.Run(at(0.25f, 0.5f));
    ASSERT_EQ(h.states.size(), 1u);
    EXPECT_EQ(h.states[0].sequence, 1u);
    EXPECT_TRUE(h.states[0].visible);
    EXPECT_FLOAT_EQ(h.states[0].x, 0.25f);

    h.now += 999ms;
    h.Run(at(0.25f, 0.5f));
    EXPECT_EQ(h.states.size(), 1u);
    h.now += 1ms;
    // 999 ms after the first state nothing was sent; at 1000 ms the last position goes out again
    // although this tick carries none.
    h.Run(PointerFields{});
    ASSERT_EQ(h.states.size(), 2u);
    EXPECT_EQ(h.states[1].sequence, 2u);
    h.now += 1s;
    h.Run(PointerFields{});
    ASSERT_EQ(h.states.size(), 3u);
    EXPECT_EQ(h.states[2].sequence, 3u);

    h.now += 10ms;
    h.Run(at(0.3f, 0.5f, false));
    ASSERT_EQ(h.states.size(), 4u) << "a move goes out at once";
    EXPECT_FALSE(h.states[3].visible);
}

TEST(CursorStep, RefusedImageStaysPendingAndIsOfferedAgain) {
    StepHarness h;
    h.acceptImages = false;
    h.Run(withShape(square(8, 10)));
    h.Run(PointerFields{});
    h.Run(withShape(square(8, 10)));  // the same as the pending one: still revision 1
    EXPECT_EQ(h.offeredImages, (std::vector<std::uint32_t>{1, 1, 1}));
    h.Run(withShape(square(8, 12)));  // replaces the pending one
    EXPECT_EQ(h.offeredImages.back(), 1u) << "nothing was accepted, so the next number is still 1";
    h.acceptImages = true;
    h.Run(PointerFields{});
    ASSERT_EQ(h.images.size(), 1u);
    EXPECT_EQ(h.images[0].revision, 1u);
    // The accepted picture must be the one with blue 12. Getting blue 10 here would mean the
    // replaced image had been kept.
    EXPECT_EQ(h.images[0].png, [] {
        ShareScreenCursorImage expected;
        EncodeCursorImage(square(8, 12), 96, 96, expected);
        return expected.png;
    }());
    const std::size_t offered = h.offeredImages.size();
    h.Run(PointerFields{});
    EXPECT_EQ(h.offeredImages.size(), offered) << "nothing pending once accepted";
}

TEST(CursorStep, LogsEachAcceptedImage) {
    TestSupport::LogCapture logs;
    StepHarness h;
    PointerFields tick = withShape(square(48, 10));
    // Calls the step directly since Run fixes the dpi at 96. At 144 dpi, 48 pixels are 48 * 96 /
    // 144 = 32 points, as the log line states.
    h.step.Observe(tick, 144, 144);
    h.step.Emit();
    EXPECT_TRUE(logs.WaitFor(
        "[Pondrell Screen][ShareScreen] Desktop Duplication cursor image sent revision=1 pixels=48x48 points=32x32"));
}

TEST(CursorStep, NumberingStartsAtOneForEveryRun) {
    // The second harness is built after the first has already counted, so numbers kept in static
    // storage would show up as a 2.
    for (int run = 0; run < 2; ++run) {
        StepHarness h;
        h.Run(at(0.1f, 0.1f));
        h.Run(withShape(square(4, 1)));
        ASSERT_EQ(h.states.size(), 1u);
        EXPECT_EQ(h.states[0].sequence, 1u);
        ASSERT_EQ(h.images.size(), 1u);
        EXPECT_EQ(h.images[0].revision, 1u);
    }
}

TEST(CursorStep, CursorOffEmitsNothing) {
    StepHarness h(false);
    for (int i = 0; i < 5; ++i) {
        PointerFields tick = at(0.5f, 0.5f);
        tick.hasShape = true;
        tick.shape = square(8, static_cast<std::uint8_t>(i));
        h.Run(tick);
        // Three seconds exceed both repeat intervals, so neither a new shape nor a due refresh may
        // get through while the cursor is off.
        h.now += 3s;
    }
    EXPECT_TRUE(h.offeredImages.empty());
    EXPECT_TRUE(h.states.empty());
}

}  // namespace
}  // namespace ShareScreen

// Tests of the step check and the picture size rule.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Platform/Com/HResult.h"
#include "VideoBackend/Color/CheckStep.h"
#include "VideoBackend/Color/NativeSize.h"

namespace VideoBackend::windows::video {
namespace {

// Pins the exact behaviour of two small helpers. A picture size travels as one 64-bit value that
// packNativeSize builds and validateNativeSize takes, and checkStep turns a failed HRESULT into an
// exception. Both report failure as a std::runtime_error, and the tests compare its whole message.
TEST(NativeSizeTest, PacksWidthLowAndHeightHigh) {
    constexpr std::uint64_t size = packNativeSize(1920, 1080);
    // The height is widened to 64 bits before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    static_assert(size == ((std::uint64_t{1080} << 32) | 1920));
    static_assert(nativeWidth(size) == 1920 && nativeHeight(size) == 1080);
    EXPECT_EQ(nativeWidth(size), 1920u);
}

TEST(NativeSizeTest, AcceptsOnlyEvenSidesWithinTheLimits) {
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        bool valid;
    };
    // 3840x2160 is exactly 8,294,400 pixels, so the limit itself is accepted. 8194x2 has even
    // sides and few pixels, so it fails on the side limit alone.
    const Case cases[] = {
        {3840, 2160, true},
        {2, 2, true},
        {8192, 1012, true},  // 8,290,304 pixels
        {3841, 2160, false},
        {8194, 2, false},
        {4096, 2160, false},  // 8,847,360 pixels
        {0, 2, false},
        {2, 0, false},
        {1, 2, false},
        {2, 3, false},
        // A height that would wrap a 32-bit product still fails.
        {65536, 65536, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        if (c.valid) {
            EXPECT_NO_THROW(validateNativeSize(packNativeSize(c.width, c.height)));
            continue;
        }
        try {
            validateNativeSize(packNativeSize(c.width, c.height));
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(
                error.what(),
                "H264 requires even native dimensions, each <=8192 and <=8294400 pixels; no automatic "
                "1080p scaling");
        }
    }
}

TEST(CheckStepTest, ThrowsStepAndLowerCaseHexOnFailureOnly) {
    try {
        checkStep(Platform::Com::E_FAIL, "Set stride");
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Set stride failed (0x80004005)");
    }
    try {
        checkStep(Platform::Com::MF_E_SHUTDOWN, "Start Media Foundation");
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Start Media Foundation failed (0xc00d3e85)");
    }
    // Only the top bit of an HRESULT marks failure, so S_FALSE, which is 1, and 0x7FFFFFFF, the
    // largest value with that bit clear, both pass.
    EXPECT_NO_THROW(checkStep(Platform::Com::S_FALSE, "Set stride"));
    EXPECT_NO_THROW(checkStep(Platform::Com::S_OK, "Set stride"));
    EXPECT_NO_THROW(checkStep(0x7FFFFFFF, "Set stride"));
}

}  // namespace
}  // namespace VideoBackend::windows::video

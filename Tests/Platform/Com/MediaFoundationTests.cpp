/*
 * Checks the startup count that MFStartup raises and MFShutdown lowers, with refused and injected
 * failing calls among them. The count outlives a single test, so two tests compare with the value
 * read at entry and give back each reference they take. The third needs the count to be zero when
 * it starts.
 */
#include <gtest/gtest.h>

#include "Platform/Com/MediaFoundation.h"
#include "Platform/Com/TestHooks.h"

namespace Platform::Com {
namespace {

TEST(MediaFoundationStartupTest, FullAndLiteShareOneCount) {
    const std::uint64_t before = MediaFoundationStartupCount();
    ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
    ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_LITE), S_OK);
    EXPECT_EQ(MediaFoundationStartupCount(), before + 2);
    EXPECT_EQ(MFShutdown(), S_OK);
    EXPECT_EQ(MFShutdown(), S_OK);
    EXPECT_EQ(MediaFoundationStartupCount(), before);
}

TEST(MediaFoundationStartupTest, RefusedStartsTakeNoReference) {
    const std::uint64_t before = MediaFoundationStartupCount();
    EXPECT_EQ(MFStartup(0x10070, MFSTARTUP_FULL), MF_E_BAD_STARTUP_VERSION);
    EXPECT_EQ(MFStartup(MF_VERSION, 0x4), E_INVALIDARG);

    TestHooks::FailNextMFStartup(E_OUTOFMEMORY);
    EXPECT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), E_OUTOFMEMORY);
    EXPECT_EQ(MediaFoundationStartupCount(), before);

    // The injected failure is used up by one call.
    ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
    EXPECT_EQ(MFShutdown(), S_OK);
    EXPECT_EQ(MediaFoundationStartupCount(), before);
}

TEST(MediaFoundationStartupTest, ShutdownWithoutStartupIsRefused) {
    // With a reference still held, MFShutdown would release it instead of being refused, so the
    // test stops here unless the count is zero.
    ASSERT_EQ(MediaFoundationStartupCount(), 0u);  // every other test gives its references back
    EXPECT_EQ(MFShutdown(), MF_E_SHUTDOWN);
    EXPECT_EQ(MediaFoundationStartupCount(), 0u);
}

}  // namespace
}  // namespace Platform::Com

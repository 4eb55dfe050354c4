/*
 * Checks how a tool's 32-bit result becomes a process exit code. On Linux a parent sees just the
 * low eight bits of that code, so the mapping must stay within 0 to 255 and must not let a failure
 * come out as 0. ReportExit is held to the same mapping and to the exact text it writes on stderr.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "Common/ExitCode.h"

namespace {

struct ExitCase {
    std::uint32_t result;
    int exitCode;
};

class ToolExitCodes : public testing::TestWithParam<ExitCase> {};

TEST_P(ToolExitCodes, FitEightBitsAndNeverTurnAFailureIntoSuccess) {
    EXPECT_EQ(Tools::ExitCodeFor(GetParam().result), GetParam().exitCode) << "result " << GetParam().result;
}

// Results up to 255 pass through, while 1056, 1062, 1168, 1460 and 3010 get codes of their own,
// 250 to 254. The other values tried give 255; cut to eight bits, 256 and 512 would read as 0.
INSTANTIATE_TEST_SUITE_P(Results, ToolExitCodes,
                         testing::Values(ExitCase{0, 0}, ExitCase{5, 5}, ExitCase{87, 87}, ExitCase{255, 255},
                                         ExitCase{1056, 250}, ExitCase{1062, 251}, ExitCase{1168, 252},
                                         ExitCase{1460, 253}, ExitCase{3010, 254}, ExitCase{256, 255},
                                         ExitCase{512, 255}, ExitCase{1610, 255}, ExitCase{0xFFFFFFFF, 255}));

TEST(ToolExitCodes, ReportWritesTheFullResultToStderr) {
    testing::internal::CaptureStderr();
    const int exitCode = Tools::ReportExit(1168);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "result=1168\n");
    EXPECT_EQ(exitCode, 252);
}

TEST(ToolExitCodes, WhatTheResultMeansFollowsAsOneLine) {
    testing::internal::CaptureStderr();
    // The newline and the carriage return each become a space, so the text stays on one line and
    // ends in a space.
    const int exitCode = Tools::ReportExit(0xE0000228, "no driver\nfor Root\\ZelVDD\r");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "result=3758096936\nno driver for Root\\ZelVDD \n");
    EXPECT_EQ(exitCode, 255);
    EXPECT_EQ(Tools::Win32ErrorText(1168), "Win32 error 1168");
    EXPECT_EQ(Tools::Win32ErrorText(0xE0000228), "Win32 error 0xE0000228");
}

}  // namespace

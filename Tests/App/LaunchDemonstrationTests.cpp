// scripts/launch where there is no desktop, run as root: the two-namespace demonstration
// mirrors, measures and cleans up after itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/Net/NetNamespace.h"
#include "Support/ProgramAsanOptions.h"

namespace {

using namespace std::chrono_literals;

bool Holds(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(LaunchDemonstrationTest, MirrorsMeasuresAndLeavesNoProcessHoldingItsOutput) {
    PONDRELL_REQUIRE_NETNS();
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    TestSupport::ChildProcess script(
        {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", TestSupport::ProgramAsanOptions(), "/bin/sh", "-c",
         "exec \"$0\" \"$@\" 2>&1", PONDRELL_LAUNCH_SCRIPT, PONDRELL_BUILD_FOLDER});
    std::vector<std::string> lines;
    std::optional<int> exitCode;
    const auto end = std::chrono::steady_clock::now() + 240s;
    while (!exitCode && std::chrono::steady_clock::now() < end) {
        if (auto line = script.ReadLine(200ms)) lines.push_back(*line);
        exitCode = script.Wait(0ms);
    }
    ASSERT_TRUE(exitCode) << "still running after 240 s";
    // The pipe ends once nothing of the demonstration is left: a process that outlived the
    // clean-up (a session bus, say) would keep it open.
    const auto drainStart = std::chrono::steady_clock::now();
    while (auto line = script.ReadLine(20s)) lines.push_back(*line);
    EXPECT_LT(std::chrono::steady_clock::now() - drainStart, 20s) << "a process still holds the output";

    std::string said;
    for (const auto& line : lines) said += line + "\n";
    EXPECT_EQ(*exitCode, 0) << said;
    EXPECT_TRUE(Holds(lines, "latency ms: min ")) << said;
    EXPECT_TRUE(Holds(lines, "Both instances quit; cleaning up.")) << said;
}

}  // namespace

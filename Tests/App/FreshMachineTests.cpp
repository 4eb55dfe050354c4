// What a fresh machine lacks: the X server fixture and the scripts/launch demonstration
// each run in a private mount namespace whose /tmp is a new, empty tmpfs (no X server's
// socket folder, nothing an earlier run left), with the checkout reached through bind mounts
// outside /tmp.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/Net/NetNamespace.h"
#include "Support/ProgramAsanOptions.h"

namespace {

using namespace std::chrono_literals;

// $1 the source folder, $2 the build folder, then the command, whose "@SOURCE@" and
// "@BUILD@" arguments become the two folders as seen from inside.
constexpr const char* kFreshTmp = R"sh(set -eu
source=$1 build=$2
shift 2
mount -t tmpfs -o mode=755 pondrell-fresh-checkout /mnt
mkdir /mnt/source /mnt/build
mount --bind "$source" /mnt/source
mount --bind "$build" /mnt/build
mount -t tmpfs -o mode=1777 pondrell-fresh-tmp /tmp
if [ -n "$(ls -A /tmp)" ]; then echo "/tmp is not empty"; exit 90; fi
for arg in "$@"; do
  shift
  case $arg in
    @SOURCE@*) set -- "$@" "/mnt/source${arg#@SOURCE@}" ;;
    @BUILD@*) set -- "$@" "/mnt/build${arg#@BUILD@}" ;;
    *) set -- "$@" "$arg" ;;
  esac
done
exec "$@"
)sh";

struct Outcome {
    std::optional<int> exitCode;
    std::vector<std::string> lines;

    bool Holds(const std::string& text) const {
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string Said() const {
        std::string said;
        for (const auto& line : lines) said += line + "\n";
        return said;
    }
};

// Runs `command` with stderr on stdout in the fresh namespace, at most `limit`.
Outcome RunOnFreshTmp(const std::vector<std::string>& command, std::chrono::seconds limit) {
    std::vector<std::string> argv = {
        "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", TestSupport::ProgramAsanOptions()};
    argv.insert(argv.end(), {"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                             std::string("exec 2>&1\n") + kFreshTmp, "sh", PONDRELL_SOURCE_FOLDER,
                             PONDRELL_BUILD_FOLDER});
    argv.insert(argv.end(), command.begin(), command.end());
    TestSupport::ChildProcess child(argv);
    Outcome run;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!run.exitCode && std::chrono::steady_clock::now() < end) {
        if (auto line = child.ReadLine(200ms)) run.lines.push_back(*line);
        run.exitCode = child.Wait(0ms);
    }
    // The pipe ends once nothing that was started is left.
    while (auto line = child.ReadLine(20s)) run.lines.push_back(*line);
    return run;
}

TEST(FreshMachine, XServerFixtureRunsInNamespacesWithAnEmptyTmp) {
    PONDRELL_REQUIRE_NETNS();
    const Outcome run = RunOnFreshTmp({"@BUILD@/Tests/Support/XvfbSupportTests"}, 120s);
    ASSERT_TRUE(run.exitCode) << "still running after 120 s\n" << run.Said();
    EXPECT_EQ(*run.exitCode, 0) << run.Said();
    EXPECT_TRUE(run.Holds("[  PASSED  ] 1 test")) << run.Said();
}

TEST(FreshMachine, LaunchDemonstrationMirrorsWithAnEmptyTmp) {
    PONDRELL_REQUIRE_NETNS();
    const Outcome run = RunOnFreshTmp({"@SOURCE@/scripts/launch", "@BUILD@"}, 240s);
    ASSERT_TRUE(run.exitCode) << "still running after 240 s\n" << run.Said();
    // Its lines, also when it passed: the figures it measured.
    std::printf("%s", run.Said().c_str());
    EXPECT_EQ(*run.exitCode, 0);
    EXPECT_TRUE(run.Holds("frames read: "));
    EXPECT_TRUE(run.Holds("latency ms: min "));
    EXPECT_TRUE(run.Holds("screen: /mnt/build/demonstration-receiver.png"));
    EXPECT_TRUE(run.Holds("Both instances quit; cleaning up."));
}

}  // namespace

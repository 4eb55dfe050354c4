/*
 * Starts real programs through SpawnProcessRunner and checks how their end is reported and how
 * their arguments arrive. RunAndWait turns the runner's callback into a blocking call, which both
 * tests use.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/Process/ProcessRunner.h"
#include "Support/TempFolder.h"

namespace {

using Platform::Process::ProcessEnd;
using Platform::Process::SpawnProcessRunner;

// The callback writes to a promise on this stack frame. After 20 seconds a failure is recorded,
// but get() goes on waiting, so the frame cannot end before the callback has run. Taking the
// future after Run is fine even if the value is already set.
ProcessEnd RunAndWait(SpawnProcessRunner& runner, const std::vector<std::string>& argv) {
    std::promise<ProcessEnd> ended;
    runner.Run(argv, [&ended](ProcessEnd end) { ended.set_value(end); });
    auto future = ended.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
}

TEST(SpawnProcessRunner, ReportsHowEachProgramEnded) {
    // The time after which a running program is reported as StillRunning: "sleep 3" outlasts 300
    // ms, and the other programs have to end within it.
    SpawnProcessRunner runner(std::chrono::milliseconds(300));
    struct Case {
        std::vector<std::string> argv;
        ProcessEnd::Kind kind;
        int exitCode;
    };
    // The exit code is meaningful for Exited alone and is 0 for the other kinds. A program that
    // cannot be found gives NotStarted, not a shell's exit code.
    for (const Case& c : {Case{{"pondrell-no-such-program"}, ProcessEnd::Kind::NotStarted, 0},
                          Case{{"sh", "-c", "exit 7"}, ProcessEnd::Kind::Exited, 7},
                          Case{{"true"}, ProcessEnd::Kind::Exited, 0},
                          Case{{"sh", "-c", "kill -9 $$"}, ProcessEnd::Kind::Killed, 0},
                          Case{{"sleep", "3"}, ProcessEnd::Kind::StillRunning, 0}}) {
        const ProcessEnd end = RunAndWait(runner, c.argv);
        EXPECT_EQ(end.kind, c.kind) << c.argv.back();
        EXPECT_EQ(end.exitCode, c.exitCode) << c.argv.back();
    }
}

TEST(SpawnProcessRunner, ArgumentsArriveAsGivenWithoutAShell) {
    const TestSupport::TempFolder folder;
    const std::string out = (folder / "argv").string();
    const std::vector<std::string> arguments = {"a b", "$HOME", "; touch x", "'\"", ""};
    // With sh -c, the first argument after the script becomes $0, here the output path, and the
    // rest become $@. Each one is printed with a "|" behind it, so the empty last argument shows
    // up as the second "|" at the end.
    std::vector<std::string> argv = {"sh", "-c", "for a in \"$@\"; do printf '%s|' \"$a\"; done > \"$0\"", out};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SpawnProcessRunner runner;
    EXPECT_EQ(RunAndWait(runner, argv).kind, ProcessEnd::Kind::Exited);
    std::ifstream file(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "a b|$HOME|; touch x|'\"||");
    EXPECT_FALSE(std::filesystem::exists(folder / "x"));
}

}  // namespace

/*
 * Starts the built helper program as a child process and compares its exit code and full output
 * with the expected text. Inherited opens descriptors in the test process, and their numbers
 * become the helper's arguments. RunHelper then starts the program through a shell, collects what
 * it prints and waits for its end. The descriptors must stay open until RunHelper returns, so each
 * test keeps its Inherited object for its whole length.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Common/UniqueFd.h"
#include "DisplayHelper/HelperMain.h"
#include "Support/ChildProcess.h"
#include "Support/ReachableProgram.h"

namespace {

using namespace std::chrono_literals;

// Descriptors the helper inherits: eventfds, a pipe and a number that is closed.
struct Inherited {
    Inherited() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pipeRead.Reset(fds[0]);
        pipeWrite.Reset(fds[1]);
        // Opened while the other four descriptors are open, so its number differs from theirs. It
        // closes when the constructor ends, which leaves only the number.
        Tools::UniqueFd gone(::eventfd(0, EFD_CLOEXEC));
        closedNumber = std::to_string(gone.Get());
    }
    // No close-on-exec flag here or on the pipe: the descriptors must survive the exec of the
    // shell and then of the helper under the same numbers.
    Tools::UniqueFd stop{::eventfd(0, 0)};
    Tools::UniqueFd ready{::eventfd(0, 0)};
    Tools::UniqueFd pipeRead;
    Tools::UniqueFd pipeWrite;
    std::string closedNumber;

    std::string Stop() const { return std::to_string(stop.Get()); }
    std::string Ready() const { return std::to_string(ready.Get()); }
};

struct Outcome {
    // Also the value when the helper does not end in time; no test expects -1, so that shows as a
    // failure.
    int exitCode = -1;
    std::string output;  // stdout and stderr together
};

// Runs the helper to its end; `prefix` runs it through another program (setpriv).
Outcome RunHelper(const std::vector<std::string>& args, const std::string& prefix = {},
                  const std::string& environment = {}, const std::string& program = DISPLAY_HELPER_WITH_FAKE_DEVICE) {
    // The program becomes $0 and the arguments "$@", so they reach the helper unsplit. The
    // environment and prefix are pasted in as shell text and do get split into words. Because of
    // exec, the exit code is the helper's own and not one the shell made.
    std::vector<std::string> argv = {"/bin/sh", "-c", environment + " exec " + prefix + " \"$0\" \"$@\" 2>&1",
                                     program};
    argv.insert(argv.end(), args.begin(), args.end());
    TestSupport::ChildProcess helper(argv);
    Outcome outcome;
    // Reads to the end before waiting, so a helper with much output cannot block on a full pipe.
    // The 20 seconds apply to each line.
    while (auto line = helper.ReadLine(20s)) {
        outcome.output += *line + "\n";
    }
    outcome.exitCode = helper.Wait(20s).value_or(-1);
    return outcome;
}

// Has no root check, unlike the tests below: these answers must be the same for every user.
TEST(DisplayHelperProcess, CommandLineIsCheckedBeforeAnythingElse) {
    const Inherited fds;
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string result;
    };
    const std::string byService = "the display service starts the helper: start the service instead\n";
    const std::string count = "result=5\nexpects two eventfds; " + byService;
    const std::string handle = "result=6\nan argument is not an open eventfd of this process; " + byService;
    // Zero, one and three arguments give 5. With two, each bad one gives 6: "12a" starts like a
    // number, closedNumber is not open, and the pipe is open but no eventfd.
    const std::vector<Case> cases = {
        {{}, 5, count},
        {{fds.Stop()}, 5, count},
        {{fds.Stop(), fds.Ready(), fds.Ready()}, 5, count},
        {{"12a", fds.Ready()}, 6, handle},
        {{fds.Stop(), fds.closedNumber}, 6, handle},
        {{fds.Stop(), std::to_string(fds.pipeRead.Get())}, 6, handle},
        {{"--help"}, 0, DisplayHelper::HelperUsage() + "result=0\n"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& arg : c.args) shown += " \"" + arg + "\"";
        const Outcome outcome = RunHelper(c.args);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << shown;
        EXPECT_EQ(outcome.output, c.result) << shown;
    }
}

TEST(DisplayHelperProcess, OnlyRootMayRunIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the helper as another user";
    }
    const Inherited fds;
    // A copy: the build may lie where that user cannot enter.
    const TestSupport::ReachableProgram helper(DISPLAY_HELPER_WITH_FAKE_DEVICE);
    // Both arguments are valid eventfds, so the 5 comes from the user check; the text tells it
    // apart from the 5 for a wrong count.
    const Outcome outcome =
        RunHelper({fds.Stop(), fds.Ready()}, "setpriv --reuid 65534 --regid 65534 --clear-groups", {}, helper.Path());
    EXPECT_EQ(outcome.exitCode, 5);
    EXPECT_EQ(outcome.output,
              "result=5\nrefused: the display helper runs as root only; start the display service as root, which "
              "starts the helper\n");
}

TEST(DisplayHelperProcess, FailedInitialSwitchOffIsTheExitThroughTheTable) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the helper runs as root only";
    }
    const Inherited fds;
    // An exit status keeps only 8 bits, so 1460 passed on directly would show as 180 (1460 - 5 *
    // 256). The expected 253 proves a mapping, while the result line still carries the full
    // number. The 31 below fits and stays as it is.
    const Outcome failed = RunHelper({fds.Stop(), fds.Ready()}, {}, "PONDRELL_TEST_SWITCH_OFF_RESULT=1460");
    EXPECT_EQ(failed.exitCode, 253);
    EXPECT_EQ(failed.output, "result=1460\nthe virtual display device could not be switched off: Win32 error 1460\n");
    const Outcome small = RunHelper({fds.Stop(), fds.Ready()}, {}, "PONDRELL_TEST_SWITCH_OFF_RESULT=31");
    EXPECT_EQ(small.exitCode, 31);
    EXPECT_EQ(small.output, "result=31\nthe virtual display device could not be switched off: Win32 error 31\n");
}

}  // namespace

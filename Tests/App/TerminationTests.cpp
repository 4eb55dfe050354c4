// The real PondrellScreen ends on SIGTERM with its log written out, also when its UI thread
// does not answer: a helper process traces the program's main thread alone and holds it
// stopped, as a UI thread stuck in a call would be.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "Support/ChildProcess.h"
#include "Support/Desktop/DBusDaemon.h"
#include "Support/Desktop/DesktopSession.h"
#include "Support/Net/NetNamespace.h"
#include "Support/ProgramAsanOptions.h"
#include "Support/TempFolder.h"
#include "Support/X11/XvfbServer.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::ChildOptions;
using TestSupport::ChildProcess;

// Holds one thread of another process stopped: a child process traces that thread alone
// (PTRACE_SEIZE) and interrupts it; the other threads run on. The thread resumes when the
// holder goes. The holder waits for the traced thread's end, so that the process's own
// parent then learns of it.
class ThreadHolder {
public:
    explicit ThreadHolder(pid_t thread) {
        int ready[2];
        if (::pipe(ready) != 0) {
            error_ = "pipe failed";
            return;
        }
        holder_ = ::fork();
        if (holder_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ready[0]);
            Hold(thread, ready[1]);
        }
        ::close(ready[1]);
        int code = 0;
        if (holder_ < 0 || ::read(ready[0], &code, sizeof code) != static_cast<ssize_t>(sizeof code)) {
            error_ = "the holder did not start";
        } else if (code != 0) {
            error_ = std::string("ptrace: ") + std::strerror(code);
        }
        ::close(ready[0]);
    }

    ~ThreadHolder() {
        if (holder_ <= 0) return;
        ::kill(holder_, SIGKILL);
        int status = 0;
        while (::waitpid(holder_, &status, 0) < 0 && errno == EINTR) {
        }
    }

    ThreadHolder(const ThreadHolder&) = delete;
    ThreadHolder& operator=(const ThreadHolder&) = delete;

    // Empty once the thread is held.
    const std::string& Error() const { return error_; }

private:
    // The child: only calls that are safe after a fork.
    [[noreturn]] static void Hold(pid_t thread, int ready) {
        int code = 0;
        int status = 0;
        if (::ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) != 0 ||
            ::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) != 0) {
            code = errno;
        } else if (::waitpid(thread, &status, __WALL) != thread || !WIFSTOPPED(status)) {
            code = ECHILD;
        }
        [[maybe_unused]] const ssize_t written = ::write(ready, &code, sizeof code);
        if (code != 0) ::_exit(1);
        // Stops are left as they are: the thread stays held until the process ends.
        for (;;) {
            if (::waitpid(thread, &status, __WALL) < 0 && errno != EINTR) ::_exit(0);
            if (WIFEXITED(status) || WIFSIGNALED(status)) ::_exit(0);
        }
    }

    pid_t holder_ = -1;
    std::string error_;
};

using TestSupport::ProgramAsanOptions;

class TerminationTest : public ::testing::Test {
protected:
    void SetUp() override {
        PONDRELL_REQUIRE_NETNS();
        namespace_ = std::make_unique<TestSupport::NetNamespace>();
        xvfb_ = std::make_unique<TestSupport::XvfbServer>(1280, 800, 24,
                                                          ChildOptions{namespace_->Path(), std::nullopt, {}});
        bus_ = std::make_unique<TestSupport::DBusDaemon>(folder_.Path());
        TestSupport::MakeSessionFolders(folder_.Path());
    }

    // `shellFirst` runs in the shell that then becomes the program, e.g. a trap that the
    // program inherits.
    std::unique_ptr<ChildProcess> Start(const std::string& shellFirst = "") {
        std::vector<std::string> argv =
            TestSupport::SessionEnvironment(folder_.Path(), xvfb_->DisplayName(), bus_->Address());
        argv.insert(argv.end(), {"QT_QPA_PLATFORM=xcb", "PONDRELL_DEBUG_OUTPUT=1", ProgramAsanOptions(),
                                 "/bin/sh", "-c", shellFirst + "exec \"$0\" 2>&1", PONDRELL_SCREEN_PROGRAM});
        return std::make_unique<ChildProcess>(argv, ChildOptions{namespace_->Path(), "terminationtest", {}});
    }

    std::string DayLogs() const { return TestSupport::SessionDayLogs(folder_.Path()); }

    TestSupport::TempFolder folder_{"pondrell-termination"};
    std::unique_ptr<TestSupport::NetNamespace> namespace_;
    std::unique_ptr<TestSupport::XvfbServer> xvfb_;
    std::unique_ptr<TestSupport::DBusDaemon> bus_;
};

TEST_F(TerminationTest, SigtermEndsTheProgramWithItsLogWrittenOutWhileTheUiThreadIsHeld) {
    auto program = Start();
    // Start-up is over once the network is up and the program has been quiet for a while.
    std::string last;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (last.find("[ShareManager] network status=Ready") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
        if (const auto line = program->ReadLine(200ms)) last = *line;
    }
    ASSERT_NE(last.find("[ShareManager] network status=Ready"), std::string::npos);
    while (const auto line = program->ReadLine(2s)) last = *line;
    const auto text = last.find("[Pondrell Screen]");
    ASSERT_NE(text, std::string::npos) << last;
    last = last.substr(text);

    const ThreadHolder held(program->Pid());
    if (!held.Error().empty()) GTEST_SKIP() << "the UI thread cannot be held here: " << held.Error();
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(program->Pid(), SIGTERM), 0);
    const auto exitCode = program->Wait(30s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    std::cout << "[ figure   ] SIGTERM to exit with the UI thread held: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;

    // Ended by the signal itself, the Quit path never having run, within the promised time.
    ASSERT_TRUE(exitCode.has_value());
    EXPECT_EQ(*exitCode, 128 + SIGTERM);
    EXPECT_LT(took, 5s);
    const std::string logs = DayLogs();
    EXPECT_NE(logs.find(last), std::string::npos) << last;
    EXPECT_NE(
        logs.find("[Pondrell Screen][UI] termination signal=15: the program did not end in time; ending it "
                  "without the rest of its shutdown"),
        std::string::npos);
    EXPECT_EQ(logs.find("[Pondrell Screen][UI] termination signal=15: quitting"), std::string::npos);
}

// A signal the program inherited as ignored stays ignored (nohup): after it, the program
// still answers a second start's activation, and SIGTERM then takes the Quit path. A handled
// signal instead ends the program through that path itself.
struct InheritedSignalCase {
    const char* name;
    const char* shellFirst;
    int signal;
    bool ignored;
};

class InheritedSignalTest : public TerminationTest, public ::testing::WithParamInterface<InheritedSignalCase> {};

TEST_P(InheritedSignalTest, IgnoredStaysIgnoredAndSigtermStillEndsTheProgram) {
    const InheritedSignalCase& row = GetParam();
    auto program = Start(row.shellFirst);
    std::string output;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (output.find("[ShareManager] network status=Ready") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
        if (const auto line = program->ReadLine(200ms)) output += *line + "\n";
    }
    ASSERT_NE(output.find("[ShareManager] network status=Ready"), std::string::npos) << output;

    ASSERT_EQ(::kill(program->Pid(), row.signal), 0);
    if (row.ignored) {
        // Still there: a second start hands over to it and it answers.
        auto second = Start();
        EXPECT_EQ(second->Wait(60s), 0);
        bool activated = false;
        const auto asked = std::chrono::steady_clock::now() + 60s;
        while (!activated && std::chrono::steady_clock::now() < asked) {
            const auto line = program->ReadLine(200ms);
            activated = line && line->find("[UI] existing instance activation requested") != std::string::npos;
        }
        EXPECT_TRUE(activated);
        ASSERT_EQ(::kill(program->Pid(), SIGTERM), 0);
    }
    const auto exitCode = program->Wait(30s);
    const std::string logs = DayLogs();
    ASSERT_TRUE(exitCode.has_value());
    EXPECT_EQ(*exitCode, 0);
    const std::string quitBy = "termination signal=" + std::to_string(row.ignored ? SIGTERM : row.signal) + ": quitting";
    EXPECT_NE(logs.find(quitBy), std::string::npos) << logs;
    // The line logged by the program's very last step, after every other, is in the day log.
    EXPECT_NE(logs.find("[Pondrell Screen][UI] shutdown stage=exit ms="), std::string::npos) << logs;
    if (row.ignored) {
        EXPECT_EQ(logs.find("termination signal=" + std::to_string(row.signal) + ":"), std::string::npos) << logs;
    }
}

INSTANTIATE_TEST_SUITE_P(Dispositions, InheritedSignalTest,
                         ::testing::Values(InheritedSignalCase{"HupIgnored", "trap '' HUP; ", SIGHUP, true},
                                           InheritedSignalCase{"IntIgnored", "trap '' INT; ", SIGINT, true},
                                           InheritedSignalCase{"HupDefault", "", SIGHUP, false}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace

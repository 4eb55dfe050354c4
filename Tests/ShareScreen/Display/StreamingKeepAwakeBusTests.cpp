// The keep-awake on its D-Bus backend, against fake logind and screen-saver services on
// a private dbus-daemon that stands in for both the system and the session bus.
#include "ShareScreen/Display/StreamingKeepAwake.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Power/PowerRequestApi.h"
#include "Support/ChildProcess.h"
#include "Support/Desktop/DBusDaemon.h"
#include "Support/LogCapture.h"
#include "Support/TempFolder.h"

#ifndef FAKE_INHIBIT_SERVICES_PROGRAM
#error "FAKE_INHIBIT_SERVICES_PROGRAM must name the fake services program"
#endif

namespace {

using namespace std::chrono_literals;

// Passed on in both inhibit calls, as "why" to login1 and as "reason" to the screen saver.
const std::string kReason = "Pondrell Screen is sending or receiving video";
// Picks the keep-awake's own lines out of the captured log.
const std::string kPower = "[Pondrell Screen][Power] ";

// Has to run before the keep-awake connects. The variables belong to the whole process and outlast
// a test, so each test sets them again, replacing the old value.
void PointBothBusesAt(const std::string& address) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

// The blank before the key keeps it from matching the end of a longer word; the 2 added skips that
// blank and the "=". In "x cookie=7 sender=:1.4" the cookie starts at 1, its value at 1+6+2=9, and
// the result is "7". For the last value find gives npos, and substr stops at the end of the line.
std::string ValueOf(const std::string& line, const std::string& key) {
    const auto start = line.find(" " + key + "=");
    if (start == std::string::npos) {
        return "";
    }
    const auto from = start + key.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

class FakeServices {
public:
    // Waits until the services own their names, so a test cannot call them too early.
    explicit FakeServices(const std::string& address) : process_({FAKE_INHIBIT_SERVICES_PROGRAM, address}) {
        EXPECT_EQ(Next(), "ready");
    }
    // A line that does not come within ten seconds turns into a text no expectation matches, so
    // the test fails and goes on.
    std::string Next() { return process_.ReadLine(10s).value_or("<nothing>"); }
    // Returns whatever line comes next, so lines reported earlier have to be read before asking.
    std::string Ask(const std::string& command) {
        process_.Write(command + "\n");
        return Next();
    }

private:
    TestSupport::ChildProcess process_;
};

class KeepAwakeOnBusTest : public testing::Test {
protected:
    // The bus address is set first, since a keep-awake made in the test finds its services only
    // through the environment.
    void SetUp() override {
        PointBothBusesAt(bus.Address());
        services.emplace(bus.Address());
    }

    std::unique_ptr<ShareScreen::StreamingKeepAwake> MakeKeepAwake(std::chrono::milliseconds timeout = 10000ms) {
        return std::make_unique<ShareScreen::StreamingKeepAwake>(
            Platform::Power::CreateSessionPowerRequestApi({timeout}));
    }

    // Members are destroyed from the last to the first: the services end before the bus they are
    // on, and the bus before the folder it was given.
    TestSupport::LogCapture log;
    TestSupport::TempFolder folder{"pondrell-bus"};
    TestSupport::DBusDaemon bus{folder.Path()};
    std::optional<FakeServices> services;
};

TEST_F(KeepAwakeOnBusTest, InhibitsSleepAndScreenSaverWhileActiveAndReleasesBoth) {
    auto keepAwake = MakeKeepAwake();
    keepAwake->SetActive(true);
    EXPECT_EQ(log.Matching(kPower), (std::vector<std::string>{kPower + "streaming keep-awake started system=YES display=YES"}));

    const std::string inhibit = services->Next();
    // The sender is cut off here because the bus assigns it; the cookie and sender of the screen
    // saver's line are used further down.
    EXPECT_EQ(inhibit.substr(0, inhibit.find(" sender=")),
              "login1 Inhibit what=sleep:idle who=Pondrell Screen why=" + kReason + " mode=block");
    const std::string screenSaver = services->Next();
    EXPECT_EQ(screenSaver.substr(0, screenSaver.find(" cookie=")),
              "screensaver Inhibit application=Pondrell Screen reason=" + kReason);
    // The inhibitor descriptor is held and the cookie's owner stays on the bus.
    EXPECT_EQ(services->Ask("status"), "status inhibitors=1 cookies=1 caller=YES");

    keepAwake->SetActive(false);
    // Fixes the order of release, screen saver first. The same sender as in the Inhibit shows that
    // the cookie goes back over the connection that obtained it.
    EXPECT_EQ(services->Next(), "screensaver UnInhibit cookie=" + ValueOf(screenSaver, "cookie") +
                                    " sender=" + ValueOf(screenSaver, "sender"));
    EXPECT_EQ(services->Next(), "login1 released");
    // The screen saver's connection is closed, not only left idle.
    EXPECT_EQ(services->Ask("wait caller gone"), "caller gone");
    EXPECT_EQ(services->Ask("status"), "status inhibitors=0 cookies=0 caller=NO");
    EXPECT_EQ(log.Matching(kPower).back(), kPower + "streaming keep-awake stopped");
}

TEST_F(KeepAwakeOnBusTest, DestroyingAnActiveKeepAwakeReleasesBoth) {
    auto keepAwake = MakeKeepAwake();
    keepAwake->SetActive(true);
    // These two reads take the Inhibit lines, so that the next line is the first one of the
    // release.
    services->Next();
    services->Next();
    keepAwake.reset();
    // rfind with position 0 only looks at the start of the line, so this asks whether the line
    // begins with the text.
    EXPECT_EQ(services->Next().rfind("screensaver UnInhibit cookie=", 0), 0U);
    EXPECT_EQ(services->Next(), "login1 released");
    EXPECT_EQ(services->Ask("wait caller gone"), "caller gone");
    EXPECT_EQ(log.Matching(kPower).back(), kPower + "streaming keep-awake stopped");
}

TEST_F(KeepAwakeOnBusTest, AServiceThatNeverAnswersFailsAfterTheTimeOutAndLaterCallsStillWork) {
    // Reading the "ok" makes sure that the switch is set before the call is made.
    EXPECT_EQ(services->Ask("hang login1"), "ok hang login1");
    // Long enough for the screen saver, which answers, on a loaded machine.
    auto keepAwake = MakeKeepAwake(3000ms);
    keepAwake->SetActive(true);
    // One service failing does not stop the other: system=NO stands beside display=YES.
    EXPECT_EQ(log.Matching(kPower),
              (std::vector<std::string>{kPower + "PowerSetRequest system failed error=1460",
                                        kPower + "streaming keep-awake started system=NO display=YES"}));
    EXPECT_EQ(services->Next().rfind("login1 Inhibit what=sleep:idle", 0), 0U);
    EXPECT_EQ(services->Next().rfind("screensaver Inhibit", 0), 0U);

    EXPECT_EQ(services->Ask("answer"), "ok answer");
    // Only the screen saver is released, as login1 never handed out a descriptor. Stopping is also
    // what lets the next SetActive(true) ask both services again.
    keepAwake->SetActive(false);
    EXPECT_EQ(services->Next().rfind("screensaver UnInhibit", 0), 0U);
    keepAwake->SetActive(true);
    EXPECT_EQ(log.Matching(kPower).back(), kPower + "streaming keep-awake started system=YES display=YES");
}

TEST(KeepAwakeWithoutBusTest, BothCallsFailAtOnceAndTheKeepAwakeStillStartsAndStops) {
    TestSupport::LogCapture log;
    TestSupport::TempFolder folder{"pondrell-nobus"};
    // Nothing listens at a path inside a fresh, empty folder, so connecting fails at once and no
    // time-out is involved.
    PointBothBusesAt("unix:path=" + (folder.Path() / "missing").string());
    ShareScreen::StreamingKeepAwake keepAwake;
    keepAwake.SetActive(true);
    keepAwake.SetActive(false);
    // Compares the full list, so a missing, additional or reordered line fails: both failures are
    // logged first, then a start with neither request held, then the stop.
    EXPECT_EQ(log.Matching(kPower), (std::vector<std::string>{kPower + "PowerSetRequest system failed error=2",
                                                              kPower + "PowerSetRequest display failed error=2",
                                                              kPower + "streaming keep-awake started system=NO display=NO",
                                                              kPower + "streaming keep-awake stopped"}));
}

}  // namespace

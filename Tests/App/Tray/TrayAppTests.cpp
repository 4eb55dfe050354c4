// Tests of the tray application over a fake shell, share control and discovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "TrayFakes.h"
#include "App/Tray/TrayHelpers.h"
#include "App/Tray/TrayMessages.h"
#include "Platform/Text/Utf.h"
#include "Support/LogCapture.h"
#include "Support/TempFolder.h"

namespace {

using namespace Screen;
using namespace TrayTest;

TEST(TrayAppTest, StartUpRunsItsStepsInOrder) {
    TrayFixture fixture;
    // The setting has to be in the file before Initialize, which passes it to the share control.
    fixture.WriteSetting("PerformancePriority", Dword(1));  // ShowVideoInfo stays missing
    auto tray = fixture.Make();
    ASSERT_TRUE(tray->Initialize());

    // The id is made afresh for each tray, so the test checks its form here and then builds the
    // expected lines from it.
    const std::string id = tray->LocalId();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // InitializeNetwork is logged with TCP and UDP port 0, listening on and port fallback off.
    // Discovery then advertises 40000, the port the share control reports as its listening port,
    // not the configured 0. The whole list is compared, so an extra call fails the test as much as
    // a missing or misplaced one.
    const std::vector<std::string> expected = {
        "post https://usage.example.com/api/pondrell/screen/first-launch",
        "post https://usage.example.com/api/pondrell/screen/win-host",
        "window",
        "timer 1 1000",
        "icon add Pondrell Screen",
        "menu",
        "updater Init",
        "share manager",
        "SetShowVideoInfo NO",
        "SetPerformancePriority YES",
        "discovery",
        "share SetListener",
        "discovery SetListener",
        "SetMirrorRequestApproval",
        "InitializeNetwork " + id + " 0 0 YES NO",
        "discovery Start " + id + " " + tray->LocalName() + " 1920x1080 os=4 port=40000",
        "icon modify Pondrell Screen: no devices found",
    };
    EXPECT_EQ(fixture.log.Calls(), expected);
    // Starting and Ready each asked for a redraw: one waits, as the first was not handled yet.
    EXPECT_EQ(fixture.shell->Posted(), (std::vector<unsigned>{kRefreshMessage}));
}

// Another host's flood of Offers reports a Control peer per Offer: while a redraw waits for the UI
// thread no more are queued (each would rebuild the menu too, ahead of a consent box); one
// handled lets the next report queue one again, which then reads the state as it is.
TEST(TrayAppTest, ReportsWhileARedrawWaitsQueueNoMoreRedraws) {
    TrayFixture fixture;
    auto tray = fixture.Make();
    ASSERT_TRUE(tray->Initialize());
    // The fake shell keeps each message it accepted and never delivers one, so this counts all
    // redraws queued since start-up, handled or not.
    const auto redraws = [&] {
        const std::vector<unsigned> posted = fixture.shell->Posted();
        return std::count(posted.begin(), posted.end(), kRefreshMessage);
    };
    ASSERT_EQ(redraws(), 1);
    Network::NetworkEndpoint peer;
    peer.address = "fd42::12";
    // Start-up already left one redraw waiting. The thousand reports here and the disconnect after
    // them must leave the count at that one.
    for (int offer = 0; offer < 1000; ++offer) tray->OnControlPeerConnected(peer);
    tray->OnSessionPeerDisconnected(peer);
    EXPECT_EQ(redraws(), 1);

    fixture.log.Clear();
    // Handing the message to WindowProc stands in for the UI thread's loop. It is what allows the
    // next report to queue a redraw.
    tray->WindowProc(kRefreshMessage, 0, 0);
    EXPECT_EQ(fixture.log.Calls(), std::vector<std::string>{"icon modify Pondrell Screen: no devices found"});
    tray->OnControlPeerConnected(peer);
    tray->OnControlPeerConnected(peer);
    // The first of the two reports queued the second redraw, and the other one found it waiting: 1
    // + 1 = 2.
    EXPECT_EQ(redraws(), 2);
}

TEST(TrayAppTest, SettingsOfAnotherTypeOrZeroCountAsOff) {
    TrayFixture fixture;
    // The number is 1, so only the type, Qword instead of Dword, can make this setting count as
    // off.
    fixture.WriteSetting("ShowVideoInfo", {Platform::Settings::ValueType::Qword, 1, {}});
    fixture.WriteSetting("PerformancePriority", Dword(0));
    ASSERT_TRUE(fixture.Make()->Initialize());
    const auto calls = fixture.log.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SetShowVideoInfo NO"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SetPerformancePriority NO"), calls.end());
}

TEST(TrayAppTest, NetworkThatFailsOrHasNoPortLeavesDiscoveryOff) {
    {
        TrayFixture fixture;
        fixture.networkStarts = false;
        ASSERT_TRUE(fixture.Make()->Initialize());
        // A search with rfind from position 0 can match only at the start of the text, so this
        // asks whether the call begins with the words.
        for (const auto& call : fixture.log.Calls()) EXPECT_EQ(call.rfind("discovery Start", 0), std::string::npos);
    }
    {
        TrayFixture fixture;
        // The share control takes its port when the tray creates it, so the value must be set
        // before Initialize.
        fixture.listeningPort = 0;
        ASSERT_TRUE(fixture.Make()->Initialize());
        for (const auto& call : fixture.log.Calls()) EXPECT_EQ(call.rfind("discovery Start", 0), std::string::npos);
        // Ready, then step 14: each try logs the skip.
        EXPECT_EQ(fixture.logCapture.Count("discovery start skipped: TCP server has no listening port"), 2u);
    }
}

TEST(TrayAppTest, NoWindowFailsStartUpAfterTheUsageReports) {
    TrayFixture fixture;
    // The failing window ends start-up at its third call: neither the timer nor the icon, updater,
    // share control or discovery is reached. The two usage posts come before it and are still
    // made.
    fixture.shell->windowCreates = false;
    EXPECT_FALSE(fixture.Make()->Initialize());
    const std::vector<std::string> expected = {
        "post https://usage.example.com/api/pondrell/screen/first-launch",
        "post https://usage.example.com/api/pondrell/screen/win-host",
        "window",
    };
    EXPECT_EQ(fixture.log.Calls(), expected);
}

TEST(TrayAppTest, TimerThatCannotStartIsLoggedAndStartUpGoesOn) {
    TrayFixture fixture;
    // Any value but 0 makes StartTimer report failure. The tray puts the number in its log line
    // and carries on.
    fixture.shell->timerError = 12;
    auto tray = fixture.Make();
    EXPECT_TRUE(tray->Initialize());
    EXPECT_EQ(fixture.logCapture.Count("[Pondrell Screen][UI] WinHost daily timer start failed error=12"), 1u);
    fixture.log.Clear();
    tray->OnCommand(kCommandQuit);
    // A timer that never started must not be stopped when the tray quits.
    for (const auto& call : fixture.log.Calls()) EXPECT_NE(call, "stop timer 1");
}

// The Quit path's calls, from the window's destruction on.
const std::vector<std::string> kQuitPath = {
    "destroy window",
    "CancelShareStarts",
    "stop timer 1",
    "updater Cleanup",
    "about destroy",
    "discovery Stop",
    "StopShareScreen",
    "UninitializeNetwork",
    "share SetListener empty",
    "discovery SetListener empty",
    "icon remove",
    "quit 0",
};

TEST(TrayAppTest, QuitShutsDownInOrderAndQuitsWithZero) {
    TrayFixture fixture;
    auto tray = fixture.Make();
    ASSERT_TRUE(tray->Initialize());
    fixture.log.Clear();

    // The command destroys the window, and the fake shell answers with the destroy message before
    // that call returns. The remaining steps therefore run nested inside it, which is why "destroy
    // window" comes first in the list.
    tray->WindowProc(kCommandMessage, kCommandQuit, 0);

    EXPECT_EQ(fixture.log.Calls(), kQuitPath);
}

// The share that the Quit path stops reports its end, as a running one does: the tray, which
// advertises again after a share, must not start discovery once the Quit path stopped it.
TEST(TrayAppTest, AShareEndingUnderTheQuitPathDoesNotAdvertiseAgain) {
    TrayFixture fixture;
    auto tray = fixture.Make();
    ASSERT_TRUE(tray->Initialize());
    // The hook can be set only after Initialize, as the share control does not exist earlier. It
    // fires at "StopShareScreen", which comes after "discovery Stop" but before the share listener
    // is cleared, so the tray still hears the report. Advertising again would show up as an extra
    // "discovery Start".
    fixture.shareControl->onStopShare = [&] {
        if (auto listener = fixture.shareControl->Listener()) listener->OnServiceStateChanged(false);
    };
    fixture.log.Clear();

    tray->WindowProc(kCommandMessage, kCommandQuit, 0);

    EXPECT_EQ(fixture.log.Calls(), kQuitPath);
}

TEST(TrayAppTest, WindowProcTable) {
    struct Case {
        unsigned message;
        std::uintptr_t wParam;
        std::intptr_t lParam;
        long result;
        std::vector<std::string> calls;
    };
    // Timer messages are told apart by wParam: 1 is the tray's own timer, while 2 goes to the
    // default procedure. The end-session row has wParam 0, meaning the session is not ending after
    // all, so nothing is shut down. An unknown command id counts as handled and returns 0, whereas
    // an unknown message gets the default result.
    const std::vector<Case> cases = {
        {kTimerMessage, 1, 0, 0, {"post https://usage.example.com/api/pondrell/screen/win-host"}},
        {kTimerMessage, 2, 0, FakeShell::kDefaultResult, {"default " + std::to_string(kTimerMessage)}},
        {kQueryEndSessionMessage, 0, 0, 1, {"flush log"}},
        {kEndSessionMessage, 0, 0, 0, {}},
        {kFeedbackPromptMessage, 0, 0, 0, {"feedback dialog"}},
        {kTrayCallbackMessage, 0, kIconLeftButtonUp, 0, {"menu popup"}},
        {kTrayCallbackMessage, 0, kIconRightButtonUp, 0, {"menu popup"}},
        {kTrayCallbackMessage, 0, kIconContextMenu, 0, {"menu popup"}},
        {kTrayCallbackMessage, 0, 0x0200, 0, {}},
        {kMenuAboutToShowMessage, 0, 0, 0, {"menu"}},
        {kActivateMessage, 0, 0, 0, {"menu popup"}},
        {kRefreshMessage, 0, 0, 0, {"icon modify Pondrell Screen: no devices found"}},
        {kThemeChangedMessage, 0, 0, 0, {"icon modify Pondrell Screen: no devices found"}},
        {kSettingChangeMessage, 0, 0, 0, {"icon modify Pondrell Screen: no devices found"}},
        {kCommandMessage, kCommandCheckForUpdates, 0, 0, {"updater check"}},
        {kCommandMessage, kCommandAbout, 0, 0, {"about show"}},
        {kCommandMessage, 2999, 0, 0, {}},
        {0x0400, 0, 0, FakeShell::kDefaultResult, {"default 1024"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.message) + " " + std::to_string(c.wParam));
        // A new tray for each row keeps one message's effects, such as a usage report just sent,
        // out of the next row.
        TrayFixture fixture;
        auto tray = fixture.Make();
        ASSERT_TRUE(tray->Initialize());
        // A day later, so timer 1 finds a report due.
        fixture.now += std::chrono::hours(24);
        fixture.log.Clear();
        EXPECT_EQ(tray->WindowProc(c.message, c.wParam, c.lParam), c.result);
        EXPECT_EQ(fixture.log.Calls(), c.calls);
    }
}

// The session's end writes the log out, then takes the Quit path; a second end, or the
// tray's destruction afterwards, shuts nothing down again.
TEST(TrayAppTest, TheSessionsEndFlushesTheLogThenTakesTheQuitPathOnce) {
    TrayFixture fixture;
    auto tray = fixture.Make();
    ASSERT_TRUE(tray->Initialize());
    fixture.log.Clear();

    // With wParam 1 the session really ends, and the flush must come before the shutdown steps.
    EXPECT_EQ(tray->WindowProc(kEndSessionMessage, 1, 0), 0);
    std::vector<std::string> expected = {"flush log"};
    expected.insert(expected.end(), kQuitPath.begin(), kQuitPath.end());
    EXPECT_EQ(fixture.log.Calls(), expected);

    // A repeated end message still flushes the log, which is the one line added to the expected
    // calls. None of the shutdown steps may appear a second time.
    tray->WindowProc(kEndSessionMessage, 1, 0);
    // The fixture holds a second reference to the tray, so both must be dropped before its
    // destructor runs.
    tray.reset();
    fixture.tray.reset();
    expected.push_back("flush log");
    EXPECT_EQ(fixture.log.Calls(), expected);
}

// The toolkit's loop may end without the destroy message: the tray's end still runs the
// Quit path, once.
TEST(TrayAppTest, ATrayDestroyedWithoutTheDestroyMessageStillShutsDown) {
    TrayFixture fixture;
    auto tray = fixture.Make();
    ASSERT_TRUE(tray->Initialize());
    // Clearing start-up's calls leaves only what the destructor does. It has to destroy the window
    // itself, since the expected list begins with that step.
    fixture.log.Clear();
    tray.reset();
    fixture.tray.reset();
    EXPECT_EQ(fixture.log.Calls(), kQuitPath);
}

TEST(TrayAppTest, ActivationAndFeedbackFailureAreLogged) {
    TrayFixture fixture;
    // A nonzero result means the dialog could not be created, and the same number must appear in
    // the log line.
    fixture.shell->feedbackError = 12;
    auto tray = fixture.Make();
    ASSERT_TRUE(tray->Initialize());
    tray->WindowProc(kActivateMessage, 0, 0);
    tray->WindowProc(kFeedbackPromptMessage, 0, 0);
    EXPECT_EQ(fixture.logCapture.Count("[Pondrell Screen][UI] existing instance activation requested"), 1u);
    EXPECT_EQ(fixture.logCapture.Count("[Pondrell Screen][UI] feedback dialog creation failed error=12"), 1u);
}

TEST(TrayAppTest, UpdaterShutdownRequestTakesTheQuitPath) {
    TrayFixture fixture;
    auto tray = fixture.Make();
    ASSERT_TRUE(tray->Initialize());
    fixture.log.Clear();
    // The updater fake drops the callbacks it is given, so the test sends the message itself
    // instead of asking the updater for a shutdown.
    tray->WindowProc(kUpdaterShutdownMessage, 0, 0);
    const auto calls = fixture.log.Calls();
    // Checked first because front and back of an empty vector are undefined. The assertion leaves
    // the test before they are used.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "destroy window");
    EXPECT_EQ(calls.back(), "quit 0");
}

TEST(TrayHelpersTest, LocalDeviceNameTable) {
    // The name is the host name up to its first dot. ".example.com" has nothing before that dot,
    // so it gets the same fallback as an empty host name. The umlaut must come through unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Linux PC"},
        {".example.com", "Linux PC"},
        {"desk", "desk"},
        {"desk.example.com", "desk"},
        {"Büro-PC.local", "Büro-PC"},
    };
    for (const auto& [host, name] : cases) EXPECT_EQ(LocalDeviceNameFrom(host), name) << host;
}

// Two ids made one after the other must differ, so an id cannot be a constant of the machine or
// the program.
TEST(TrayHelpersTest, InstanceIdsAreFreshHexText) {
    const std::string a = GenerateInstanceId();
    const std::string b = GenerateInstanceId();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_FALSE(ProductVersion().empty());
}

TEST(TrayHelpersTest, WebServiceOriginComesFromTheSettings) {
    TestSupport::TempFolder folder;
    Platform::Settings::SettingsFileStore store((folder / "settings.conf").string());
    // With no settings file written yet, the service counts as not configured, and reading it is
    // not an error.
    EXPECT_FALSE(ReadWebService(store).IsConfigured());
    ASSERT_EQ(store.Write(kTraySettingsSection,
                          {{"WebServiceOrigin", {Platform::Settings::ValueType::String, 0, "https://h.example:8443"}}}),
              0);
    // The origin keeps its explicit port.
    EXPECT_EQ(ReadWebService(store).origin, "https://h.example:8443");
    ASSERT_EQ(store.Write(kTraySettingsSection,
                          {{"WebServiceOrigin", {Platform::Settings::ValueType::String, 0, "http://h.example"}}}),
              0);
    // The second write replaces the https origin with a plain http one, which is refused: the
    // service is again not configured, and the earlier value does not linger.
    EXPECT_FALSE(ReadWebService(store).IsConfigured());
}

}  // namespace

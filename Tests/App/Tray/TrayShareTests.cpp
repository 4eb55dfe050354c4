// The tray's share commands, its reactions to the share manager and the discovery, and the
// question put to the user when a peer asks to see this screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "App/Feedback/MirrorCounterSettings.h"
#include "TrayFakes.h"
#include "Support/Engine/ManualEngineClock.h"

namespace {

using namespace Screen;
using namespace TrayTest;
using ShareScreen::RemoteSenderStartState;
using namespace std::chrono_literals;

// Makes a peer with a single endpoint that passes as reachable. Width and height left at 0 mean
// the peer advertises no size of its own; CommandTable shows the primary monitor's size taking the
// place of a 0.
Network::DiscoveredDevice Device(const std::string& id, const std::string& name, const std::string& address,
                                 std::uint32_t width = 0, std::uint32_t height = 0) {
    Network::DiscoveredDevice device;
    device.id = id;
    device.name = name;
    device.serviceName = "service-" + id;
    device.selectedEndpoint.address = address;
    device.selectedEndpoint.port = 15040;
    // The list is a copy of the selected endpoint, so this has to follow the address and port
    // assignments above.
    device.endpoints = {device.selectedEndpoint};
    device.width = width;
    device.height = height;
    device.osType = 4;
    device.reachable = true;
    return device;
}

// Uses the same port as Device, so an endpoint made from a device's address agrees with that
// device's selected endpoint in address and port.
Network::NetworkEndpoint Endpoint(const std::string& address) {
    Network::NetworkEndpoint endpoint;
    endpoint.address = address;
    endpoint.port = 15040;
    return endpoint;
}

// A call counts when the prefix stands at its very beginning: rfind with position 0 looks nowhere
// else. Arguments after the prefix therefore do not matter, and "Start" does not match "discovery
// Start".
std::size_t CountCalls(const std::vector<std::string>& calls, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&prefix](const auto& call) { return call.rfind(prefix, 0) == 0; }));
}

// Polls for something another thread brings about, and gives up after 10 s with false, so that the
// caller's ASSERT_TRUE reports it. The condition runs once per millisecond or so and may do work
// of its own, as the test that runs UI tasks inside it does.
template <typename Condition>
bool WaitUntil(Condition condition) {
    // The deadline is in real time, so it also holds in the consent tests, whose own clock moves
    // only when the test advances it.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A started tray with one device, "Desk", in its last menu (Mirror 1000, Extend 3000/4000).
struct ShareFixture : TrayFixture {
    // Brings the tray to the point where menu commands mean something: the devices arrive first,
    // then the menu that gives them their command ids is built. The log is cleared last, so a test
    // sees only the calls it causes itself.
    std::shared_ptr<TrayApp> Start(const Network::DiscoveredDevice& desk = Device("d1", "Desk", "fe80::2")) {
        auto made = Make();
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only return from a void
        // function and this one returns the tray.
        EXPECT_TRUE(made->Initialize());
        made->OnDevicesChanged({desk});
        made->ShowTrayMenu();
        log.Clear();
        return made;
    }

    // Reads the counter from the settings store, not from the tray, so it shows what was saved. A
    // value that is absent or unreadable counts as 0.
    std::uint64_t CountedMirrors() {
        Platform::Settings::SettingValue value;
        if (settings->Find(kMirrorCounterSection, kMirrorCountValue, value) != Platform::Settings::ReadStatus::Value) {
            return 0;
        }
        return value.number;
    }

    // Counts the prompt messages posted to the shell, not dialogs shown: the dialog comes only
    // when WindowProc is handed the message. Messages posted earlier are still in the count, so a
    // test with several starts compares against a number taken before.
    std::size_t Prompts() {
        const auto posted = shell->Posted();
        return static_cast<std::size_t>(std::count(posted.begin(), posted.end(), kFeedbackPromptMessage));
    }
};

// Each row feeds a sequence of menu commands and reports to a fresh tray, then checks the totals
// left in the log, the settings and the posted messages. What counts as a successful mirror, and
// when advertising stops and returns, is fixed here.
TEST(TrayShareTest, EventSequenceTable) {
    using Step = std::function<void(TrayApp&, ShareFixture&)>;
    const Network::NetworkEndpoint peer = Endpoint("fe80::2");
    // 1000 is the Mirror entry of the only device, so this takes the whole path of a menu click,
    // including the call to the share manager.
    const Step mirrorFromMenu = [](TrayApp& tray, ShareFixture&) { tray.OnCommand(1000); };
    const Step running = [](TrayApp& tray, ShareFixture&) { tray.OnServiceStateChanged(true); };
    const Step stopped = [](TrayApp& tray, ShareFixture&) { tray.OnServiceStateChanged(false); };
    const Step sessionLost = [peer](TrayApp& tray, ShareFixture&) { tray.OnSessionPeerDisconnected(peer); };
    const Step senderStarted = [peer](TrayApp& tray, ShareFixture&) { tray.OnMirrorSenderStarted(peer); };
    // Makes a step that reports one state of a start requested by the peer, so that rows can list
    // such states in sequence.
    auto remote = [peer](RemoteSenderStartState state) {
        return Step([peer, state](TrayApp& tray, ShareFixture&) { tray.OnRemoteSenderStartStateChanged(state, peer); });
    };
    // Takes advertising down while a remote start is pending, so that its end shows.
    const Step networkBounce = [](TrayApp& tray, ShareFixture&) {
        // The first report takes advertising down and the second makes the network usable again.
        // For Pending, bounce, Rejected the row expects one Stop and one Start in all: the bounce
        // alone must not bring advertising back, the end of the pending start does.
        tray.OnNetworkStateChanged(1, "");
        tray.OnNetworkStateChanged(2, "");
    };

    // The four numbers after the steps are totals over the whole row, except that counted is the
    // stored value at the end and not the increase. A row with countBefore 4 and one finished
    // mirror therefore expects 5.
    struct Row {
        const char* name;
        std::uint64_t countBefore;
        bool cursorUdpPeer;
        bool runningDuringStart;
        std::vector<Step> steps;
        std::size_t advertisingStarts;
        std::size_t advertisingStops;
        std::size_t startupEvents;
        std::uint64_t counted;
        std::size_t prompts;
    };
    // The row with two peer-started mirrors shows that the counter stops at five: from 4, the
    // first Started and Idle pair makes 5 and prompts, the second adds a startup event but neither
    // a count nor a prompt. A mirror counts when it ends normally after running; Rejected,
    // StartFailed and TimedOut leave the number as it was.
    const std::vector<Row> rows = {
        {"local mirror: start, running, session lost, stopped", 0, false, false,
         {mirrorFromMenu, running, sessionLost, stopped}, 1, 1, 1, 1, 0},
        {"engine's sender start also seen: one startup event", 0, false, false,
         {mirrorFromMenu, running, senderStarted, stopped}, 1, 1, 1, 1, 0},
        {"running reported before the start returns still counts", 0, false, true,
         {mirrorFromMenu, stopped}, 1, 1, 1, 1, 0},
        {"remote Started then Idle counts", 0, false, false,
         {remote(RemoteSenderStartState::Pending), networkBounce, remote(RemoteSenderStartState::Started),
          remote(RemoteSenderStartState::Idle)},
         1, 1, 1, 1, 0},
        {"remote Rejected", 0, false, false,
         {remote(RemoteSenderStartState::Pending), networkBounce, remote(RemoteSenderStartState::Rejected)}, 1, 1, 0, 0,
         0},
        {"remote StartFailed", 0, false, false,
         {remote(RemoteSenderStartState::Pending), networkBounce, remote(RemoteSenderStartState::StartFailed)}, 1, 1, 0,
         0, 0},
        {"remote TimedOut after Started: not counted", 0, false, false,
         {remote(RemoteSenderStartState::Pending), networkBounce, remote(RemoteSenderStartState::Started),
          remote(RemoteSenderStartState::TimedOut)},
         1, 1, 1, 0, 0},
        {"fifth counted mirror started by the peer prompts once", 4, false, false,
         {remote(RemoteSenderStartState::Started), remote(RemoteSenderStartState::Idle),
          remote(RemoteSenderStartState::Started), remote(RemoteSenderStartState::Idle)},
         0, 0, 2, 5, 1},
        {"fifth local mirror prompts", 4, false, false, {mirrorFromMenu, running, stopped}, 1, 1, 1, 5, 1},
        {"running with a cursor UDP peer stops advertising", 0, true, false, {running}, 0, 1, 0, 0, 0},
        {"running without one leaves it on", 0, false, false, {running}, 0, 0, 0, 0, 0},
        {"a failed mirror start is not counted", 0, false, false, {stopped}, 0, 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ShareFixture fixture;
        if (row.countBefore != 0) {
            // Stored before the tray is made, so the tray finds the number as an earlier run would
            // have left it. Rows with 0 write nothing and so also cover a store without the value.
            ASSERT_EQ(fixture.settings->Write(kMirrorCounterSection,
                                              {{kMirrorCountValue, {Platform::Settings::ValueType::Qword,
                                                                    row.countBefore, {}}}}),
                      0);
        }
        auto tray = fixture.Start();
        fixture.shareControl->cursorUdpPeer = row.cursorUdpPeer;
        if (row.runningDuringStart) {
            // The report goes out from inside the share manager's start call, through its
            // listener, so the tray hears "running" before it knows whether the start succeeded.
            // The mirror must still be counted when it stops.
            fixture.shareControl->duringStart = [&fixture] { fixture.shareControl->Listener()->OnServiceStateChanged(true); };
        }
        // The steps run one after the other on this thread, and the start is complete when its
        // step returns, so the log can be read straight after the loop.
        for (const Step& step : row.steps) step(*tray, fixture);

        const auto calls = fixture.log.Calls();
        EXPECT_EQ(CountCalls(calls, "discovery Start"), row.advertisingStarts);
        EXPECT_EQ(CountCalls(calls, "discovery Stop"), row.advertisingStops);
        EXPECT_EQ(CountCalls(calls, "event mirror-screen-startup"), row.startupEvents);
        EXPECT_EQ(fixture.CountedMirrors(), row.counted);
        EXPECT_EQ(fixture.Prompts(), row.prompts);
        // The log line and the posted message have to go together: one line for each prompt, and
        // none in a row without a prompt.
        EXPECT_EQ(fixture.logCapture.Count("[Pondrell Screen][UI] showing one-time feedback prompt after 5 successful "
                                           "mirrors"),
                  row.prompts);
    }
}

// The fifth mirror ends because the program quits: its prompt would be gone with the
// program a moment later, so it is not shown and stays due; the next start shows it, once.
TEST(TrayShareTest, TheFifthMirrorEndedByQuittingLeavesThePromptForTheNextStart) {
    ShareFixture fixture;
    // Four mirrors are on record, so the single one this test runs is the fifth and makes the
    // prompt due.
    ASSERT_EQ(fixture.settings->Write(kMirrorCounterSection,
                                      {{kMirrorCountValue, {Platform::Settings::ValueType::Qword, 4, {}}}}),
              0);
    // True only when the store holds a non-zero mark. A missing value reads as not shown, which is
    // the state the next start needs in order to prompt.
    auto promptShown = [&] {
        Platform::Settings::SettingValue value;
        return fixture.settings->Find(kMirrorCounterSection, kPromptShownValue, value) ==
                   Platform::Settings::ReadStatus::Value &&
               value.number != 0;
    };
    auto tray = fixture.Start();
    // Stopping the share reports "not running" at once, from within the stop call. The mirror thus
    // ends during the tray's shutdown, which is the moment this test is about.
    fixture.shareControl->onStopShare = [&fixture] { fixture.shareControl->Listener()->OnServiceStateChanged(false); };
    tray->OnCommand(1000);
    tray->OnServiceStateChanged(true);
    fixture.shell->DestroyTrayWindow();  // the quit path: the share ends in the shutdown
    // Quitting holds back only the prompt. The mirror itself ran and ended, so it is counted: 4
    // becomes 5.
    EXPECT_EQ(fixture.CountedMirrors(), 5u);
    tray->WindowProc(kFeedbackPromptMessage, 0, 0);  // the prompt's message, still queued
    EXPECT_EQ(CountCalls(fixture.log.Calls(), "feedback dialog"), 0u);
    EXPECT_EQ(fixture.logCapture.Count("[Pondrell Screen][UI] feedback prompt left for the next start: the program "
                                       "is quitting"),
              1u);
    // The log says what happened: nothing was shown.
    EXPECT_EQ(fixture.logCapture.Count("[Pondrell Screen][UI] showing one-time feedback prompt"), 0u);
    EXPECT_EQ(fixture.logCapture.Count("[Pondrell Screen][UI] one-time feedback prompt due after 5 successful "
                                       "mirrors: left for the next start, the program is quitting"),
              1u);
    // The mark must stay unset here, because it is what later starts go by. Set too early, it
    // would lose the prompt for good.
    EXPECT_FALSE(promptShown());
    // The fixture keeps a reference of its own to the tray, so both have to go before the old tray
    // is destroyed and a new one can start on the same settings.
    tray.reset();
    fixture.tray.reset();

    // Two more starts on the same store: the first finds the prompt due and posts it, the second
    // finds the mark set and posts nothing.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "next start" : "the start after");
        // Posted messages add up over all the trays of this fixture, so each pass looks at the
        // increase: 1 in the first, 0 in the second.
        const std::size_t promptsBefore = fixture.Prompts();
        auto next = fixture.Make();
        ASSERT_TRUE(next->Initialize());
        EXPECT_EQ(fixture.Prompts(), promptsBefore + (start == 0 ? 1 : 0));
        // The test delivers the message itself, since the shell here only records what was posted.
        // Handling it shows the dialog and leaves the mark set.
        if (start == 0) next->WindowProc(kFeedbackPromptMessage, 0, 0);
        // The log is not cleared between the passes, so 1 is the total: one dialog in the first
        // pass and none added by the second.
        EXPECT_EQ(CountCalls(fixture.log.Calls(), "feedback dialog"), 1u);
        EXPECT_TRUE(promptShown());
        fixture.shell->DestroyTrayWindow();
        next.reset();
        fixture.tray.reset();
    }
}

// A connection error and a lost session both put the endpoint aside for the same time, 10, with a
// different reason text. A peer that connects adds no call, even for the endpoint that was just
// marked.
TEST(TrayShareTest, PeerErrorAndSessionLossMarkTheEndpointUnreachable) {
    ShareFixture fixture;
    auto tray = fixture.Start();
    tray->OnPeerError(Endpoint("fe80::7"), "reset");
    tray->OnSessionPeerDisconnected(Endpoint("fe80::8"));
    tray->OnControlPeerConnected(Endpoint("fe80::8"));
    const std::vector<std::string> expected = {
        "discovery MarkEndpointUnreachable fe80::7 10.000000 connection error",
        "discovery MarkEndpointUnreachable fe80::8 10.000000 peer disconnected",
    };
    EXPECT_EQ(fixture.log.Calls(), expected);
}

// The device list is passed on as one call with the addresses of the reachable devices, in their
// order. Of Desk, Away and Lab, only fe80::2 and fd42::11 arrive.
TEST(TrayShareTest, OnlyReachableDevicesReachTheShareManager) {
    ShareFixture fixture;
    auto tray = fixture.Start();
    auto away = Device("d2", "Away", "fe80::3");
    away.reachable = false;
    tray->OnDevicesChanged({Device("d1", "Desk", "fe80::2"), away, Device("d3", "Lab", "fd42::11")});
    EXPECT_EQ(fixture.log.Calls(), std::vector<std::string>{"SetDiscoveredEndpoints fe80::2 fd42::11"});
}

// Each case compares the full call log, so a call too many, one missing or two in the wrong order
// all fail. A refused start must leave out both the event and the discovery Stop, and end with the
// box.
TEST(TrayShareTest, CommandTable) {
    struct Case {
        const char* name;
        unsigned command;
        Network::DiscoveredDevice device;
        bool startResult;
        std::vector<std::string> calls;
        std::string logLine;
    };
    const std::string mirrorBox =
        "box Pondrell Screen: Unable to start Mirror Screen. Check the network connection and hardware video "
        "encoder. See the application log for details.";
    const std::string extendBox =
        "box Pondrell Screen: Unable to start Extend. Check that Virtual Display Driver is installed and the Pondrell "
        "Screen Display Service is running. See the application log for details.";
    // A missing dimension is filled in by itself: 0 x 1200 becomes 1920x1200, keeping the peer's
    // height. Extend otherwise uses the peer's size, while Mirror sends 1920x1080 even to a
    // 3840x2160 peer. Ids 3000 and 4000 differ only in the placement, 1 for right and 2 for left.
    // With one device, 1001 is one past the last Mirror entry, and 2999 and 5000 belong to no
    // device either.
    const std::vector<Case> cases = {
        {"Extend right to a peer advertising 0 x 1200 takes the primary width", 3000,
         Device("d1", "Desk", "fe80::2", 0, 1200), true,
         {"StartExtendScreenTo fe80::2 0 1920x1200 placement=1", "event extend-screen-started", "discovery Stop",
          "icon modify Pondrell Screen: devices found"},
         "Extend requested peer=\"Desk\" resolution=1920x1200"},
        {"Extend left with the peer's own size", 4000, Device("d1", "Desk", "fe80::2", 2560, 1600), true,
         {"StartExtendScreenTo fe80::2 0 2560x1600 placement=2", "event extend-screen-started", "discovery Stop",
          "icon modify Pondrell Screen: devices found"},
         "Extend requested peer=\"Desk\" resolution=2560x1600"},
        {"Mirror always sends the primary size", 1000, Device("d1", "Desk", "fe80::2", 3840, 2160), true,
         {"StartMirrorScreenTo fe80::2 0 1920x1080 placement=1", "event mirror-screen-startup", "discovery Stop",
          "icon modify Pondrell Screen: devices found"},
         "Mirror requested target=\"Desk\" localSource=1920x1080"},
        {"a refused Mirror shows the box and keeps advertising", 1000, Device("d1", "Desk", "fe80::2"), false,
         {"StartMirrorScreenTo fe80::2 0 1920x1080 placement=1",
          "icon modify Pondrell Screen: devices found", mirrorBox},
         "Mirror requested target=\"Desk\" localSource=1920x1080"},
        {"a refused Extend", 3000, Device("d1", "Desk", "fe80::2"), false,
         {"StartExtendScreenTo fe80::2 0 1920x1080 placement=1",
          "icon modify Pondrell Screen: devices found", extendBox},
         "Extend requested peer=\"Desk\" resolution=1920x1080"},
        {"a device id with no menu entry", 1001, Device("d1", "Desk", "fe80::2"), true, {}, ""},
        {"2999", 2999, Device("d1", "Desk", "fe80::2"), true, {}, ""},
        {"5000", 5000, Device("d1", "Desk", "fe80::2"), true, {}, ""},
        {"Refresh Devices", 2001, Device("d1", "Desk", "fe80::2"), true, {"discovery Refresh tray menu YES"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShareFixture fixture;
        // The menu built in here is what ties ids 1000, 3000 and 4000 to this case's device.
        auto tray = fixture.Start(c.device);
        fixture.shareControl->startResult = c.startResult;
        // Sent as a window message, so the way from WindowProc to the command handler is covered
        // too; most tests call OnCommand directly.
        tray->WindowProc(kCommandMessage, c.command, 0);
        EXPECT_EQ(fixture.log.Calls(), c.calls);
        // An empty logLine means that the log text is not checked for this case. The empty call
        // list is what shows that an unknown id did nothing.
        if (!c.logLine.empty()) {
            EXPECT_EQ(fixture.logCapture.Count("[Pondrell Screen][UI] " + c.logLine), 1u);
        }
    }
}

// A start that returned true and whose share then ended before it ran (negotiation, encoder,
// capture or virtual display): advertising comes back, the menu is redrawn, and an Extend
// says so in its box, wherever the report falls against the start's own return. An Extend
// that ran and then lost its virtual display says so too.
TEST(TrayShareTest, AShareThatEndsBeforeItRanAdvertisesAgainAndAnExtendSaysSo) {
    // Says at which point the "not running" report reaches the tray, measured against the start
    // call, and whether the share had run by then. The same report means a failed start, a normal
    // end or the end of an earlier receive, depending on that point.
    enum class When {
        AfterTheStart,
        DuringTheStart,
        WhileAdvertisingStops,
        AfterItRan,
        DisplayLostAfterItRan,
        AfterTheUsersStop,
        // A receive was running; the start (from a menu built before it) ended it.
        DuringTheStartEndingAReceive,
    };
    struct Row {
        const char* name;
        unsigned command;
        When when;
        std::vector<std::string> calls;
    };
    const std::string extend = "StartExtendScreenTo fe80::2 0 1920x1080 placement=1";
    const std::string mirror = "StartMirrorScreenTo fe80::2 0 1920x1080 placement=1";
    const std::string extendEvent = "event extend-screen-started";
    const std::string mirrorEvent = "event mirror-screen-startup";
    const std::string stop = "discovery Stop";
    const std::string start = "discovery Start";
    const std::string icon = "icon modify Pondrell Screen: devices found";
    const std::string box =
        "box Pondrell Screen: Unable to start Extend. Check that Virtual Display Driver is installed and the Pondrell "
        "Screen Display Service is running. See the application log for details.";
    const std::string lostBox =
        "box Pondrell Screen: Extend ended because its virtual display went away. See the application log for "
        "details.";
    // The position of start and icon tells the cases apart. A report after the start has returned
    // comes behind the finished sequence: stop, icon, start. A report that came earlier is dealt
    // with while the start is being completed: stop, start, icon. The box is last in each row that
    // has one, and the user's own stop gives none.
    const std::vector<Row> rows = {
        {"Extend, reported after the start returned", 3000, When::AfterTheStart,
         {extend, extendEvent, stop, icon, start, box}},
        // The real box blocks until it is closed: advertising and the icon come first.
        {"Extend, reported before the start returned", 3000, When::DuringTheStart,
         {extend, extendEvent, stop, start, icon, box}},
        {"Extend, reported while the start stops advertising", 3000, When::WhileAdvertisingStops,
         {extend, extendEvent, stop, start, icon, box}},
        {"Mirror, after: no box", 1000, When::AfterTheStart, {mirror, mirrorEvent, stop, icon, start}},
        {"Mirror, before: no box", 1000, When::DuringTheStart, {mirror, mirrorEvent, stop, start, icon}},
        {"an Extend that ran and ended", 3000, When::AfterItRan, {extend, extendEvent, stop, icon, start}},
        // It started: its box says that it ended, and why.
        {"an Extend that ran and lost its display", 3000, When::DisplayLostAfterItRan,
         {extend, extendEvent, stop, icon, start, lostBox}},
        {"an Extend the user stopped before it ran", 3000, When::AfterTheUsersStop,
         {extend, extendEvent, stop, icon, "StopShareScreen", start, icon}},
        {"the end of a receive the start stopped is no failure", 3000, When::DuringTheStartEndingAReceive,
         {extend, extendEvent, stop, icon}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ShareFixture fixture;
        auto tray = fixture.Start();
        const auto notRunning = [&tray] { tray->OnServiceStateChanged(false); };
        // Both cases send the report from inside the start call. They differ only in whether a
        // receive was running before, which decides whose end the report is.
        if (row.when == When::DuringTheStart || row.when == When::DuringTheStartEndingAReceive) {
            fixture.shareControl->duringStart = notRunning;
        }
        // Marks a share as running before the command is sent. The "not running" that arrives
        // during the start then belongs to this receive, and the new Extend must not be taken for
        // failed.
        if (row.when == When::DuringTheStartEndingAReceive) tray->OnServiceStateChanged(true);
        if (row.when == When::WhileAdvertisingStops) {
            fixture.discovery->onStop = [&fixture, notRunning] {
                fixture.discovery->onStop = nullptr;
                notRunning();
            };
        }
        // Counts the redraw requests posted so far. Only the increase from refreshesBefore
        // matters, because the fixture's own start may have asked for some already.
        const auto refreshes = [&fixture] {
            const auto posted = fixture.shell->Posted();
            return std::count(posted.begin(), posted.end(), kRefreshMessage);
        };
        // A redraw still waiting would take up the ones asked for below: the UI thread handles it.
        tray->WindowProc(kRefreshMessage, 0, 0);
        // The preparation above may have logged calls of its own, and row.calls starts with the
        // command.
        fixture.log.Clear();
        const auto refreshesBefore = refreshes();
        tray->OnCommand(row.command);
        // Only these two cases let the share run. Without this report, the "not running" further
        // down would count as a failed start and bring up the other box.
        if (row.when == When::AfterItRan || row.when == When::DisplayLostAfterItRan) tray->OnServiceStateChanged(true);
        // The user's stop comes before the late report. The stop has already brought advertising
        // back, so the report that follows must add no call and no box.
        if (row.when == When::AfterTheUsersStop) tray->OnCommand(kCommandStopShare);
        if (row.when == When::AfterTheStart || row.when == When::AfterItRan || row.when == When::AfterTheUsersStop ||
            row.when == When::DisplayLostAfterItRan) {
            notRunning();
        }
        // The lost display is reported after the share has already ended, and the tray must still
        // link it to the Extend that ran. That is why lostBox comes after the advertising start.
        if (row.when == When::DisplayLostAfterItRan) tray->OnExtendDisplayLost();

        std::vector<std::string> calls = fixture.log.Calls();
        // The start call carries the tray's id, name, screen size and port. It is cut down to its
        // bare name so that the rows can list it without those values.
        for (std::string& call : calls) {
            if (call.rfind(start, 0) == 0) call = start;
        }
        EXPECT_EQ(calls, row.calls);
        // However the share ended, at least one redraw must have been requested, or the menu would
        // go on showing the share as busy.
        EXPECT_GT(refreshes(), refreshesBefore);
        EXPECT_FALSE(tray->IsBusy());
        if (row.when == When::DuringTheStartEndingAReceive) {
            // The share it started can still fail, and says so then.
            fixture.log.Clear();
            // The first "not running" was used up by the receive. This second one can only mean
            // the Extend, so now advertising returns and the failure box appears, with the full
            // start line checked this time.
            notRunning();
            EXPECT_EQ(fixture.log.Calls(), (std::vector<std::string>{"discovery Start " + tray->LocalId() + " " +
                                                                          tray->LocalName() + " 1920x1080 os=4 port=40000",
                                                                      box}));
        }
    }
}

// The menu was built while Desk was there, so its ids still come in after the device has gone. The
// tray has to look the device up again at the click and start nothing.
TEST(TrayShareTest, ADeviceThatVanishedOrWentAwayIsDroppedSilently) {
    ShareFixture fixture;
    auto tray = fixture.Start();
    auto away = Device("d1", "Desk", "fe80::2");
    // The device stays listed and keeps its reachable flag. Only the time, 5 ahead of the
    // fixture's current one, rules it out.
    away.unreachableUntil = fixture.steadyNow + 5;
    tray->OnDevicesChanged({away});
    tray->OnCommand(1000);
    // Now the device is gone from the list altogether, and the Extend id of the old menu points at
    // nothing.
    tray->OnDevicesChanged({});
    tray->OnCommand(3000);
    // Looks for share manager calls such as StartMirrorScreenTo, which begin with "Start". A
    // "discovery Start" does not match, because the word is not at the beginning.
    for (const auto& call : fixture.log.Calls()) EXPECT_EQ(call.rfind("Start", 0), std::string::npos) << call;
}

// No "running" report ever arrives here, yet Stop must still reach the share manager. Asking it
// each time means the tray need not be right about whether something is running.
TEST(TrayShareTest, StopWithNothingRunningCallsTheShareManagerAndAdvertisesAgain) {
    ShareFixture fixture;
    auto tray = fixture.Start();
    tray->OnCommand(1000);  // advertising stops with the start
    fixture.log.Clear();
    tray->OnCommand(kCommandStopShare);
    const auto calls = fixture.log.Calls();
    // ASSERT, because the lines below index into the list and would read past its end if a call
    // were missing.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "StopShareScreen");
    EXPECT_EQ(calls[1].rfind("discovery Start ", 0), 0u);
    EXPECT_EQ(calls[2], "icon modify Pondrell Screen: devices found");

    // Not Ready: the share manager is still asked, advertising stays off.
    tray->OnNetworkStateChanged(3, "failed");
    fixture.log.Clear();
    tray->OnCommand(kCommandStopShare);
    EXPECT_EQ(CountCalls(fixture.log.Calls(), "StopShareScreen"), 1u);
    EXPECT_EQ(CountCalls(fixture.log.Calls(), "discovery Start"), 0u);
}

// Each toggle has three effects to check: the call to the share manager, the log line with the
// result of saving, and the stored value. Performance Priority is clicked twice to show that the
// second click takes the first one back.
TEST(TrayShareTest, TogglesReachTheShareManagerAndTheStore) {
    ShareFixture fixture;
    auto tray = fixture.Start();
    tray->OnCommand(kCommandShowVideoInfo);
    tray->OnCommand(kCommandPerformancePriority);
    tray->OnCommand(kCommandPerformancePriority);
    EXPECT_EQ(fixture.log.Calls(), (std::vector<std::string>{"SetShowVideoInfo YES", "SetPerformancePriority YES",
                                                              "SetPerformancePriority NO"}));
    EXPECT_EQ(fixture.logCapture.Count("[Pondrell Screen][UI] Show Video Info enabled=YES saveStatus=0"), 1u);
    EXPECT_EQ(fixture.logCapture.Count(
                  "[Pondrell Screen][UI] Performance Priority enabled=NO saveStatus=0 appliesTo=next-negotiation"),
              1u);
    Platform::Settings::SettingValue value;
    ASSERT_EQ(fixture.settings->Find(kTraySettingsSection, "ShowVideoInfo", value),
              Platform::Settings::ReadStatus::Value);
    EXPECT_EQ(value.type, Platform::Settings::ValueType::Dword);
    EXPECT_EQ(value.number, 1u);
    ASSERT_EQ(fixture.settings->Find(kTraySettingsSection, "PerformancePriority", value),
              Platform::Settings::ReadStatus::Value);
    // Switched off is stored as an explicit 0, not by removing the value, so Find still has to
    // report a value.
    EXPECT_EQ(value.number, 0u);
    // The menu shows the new value.
    tray->ShowTrayMenu();
    const auto& menu = fixture.shell->lastMenu;
    // Found by its id and not by position, so the test does not depend on the order of the menu.
    const auto entry = std::find_if(menu.begin(), menu.end(), [](const auto& e) { return e.id == kCommandShowVideoInfo; });
    ASSERT_NE(entry, menu.end());
    EXPECT_TRUE(entry->checked);
}

TEST(TrayShareTest, ToggleWithAStoreThatCannotWriteStillReachesTheShareManager) {
    ShareFixture fixture;
    // A plain file stands where the store would need a folder, so the settings file below it
    // cannot be created and each save fails.
    std::ofstream(fixture.folder / "blocker") << "a file where a folder should be";
    // Replaced before Start, since the tray is made in there.
    fixture.settings = std::make_shared<Platform::Settings::SettingsFileStore>(
        (fixture.folder / "blocker" / "settings.conf").string());
    auto tray = fixture.Start();
    tray->OnCommand(kCommandShowVideoInfo);
    tray->OnCommand(kCommandPerformancePriority);
    // The same calls as with a working store: a failed save shows only in the log, as saveStatus=3
    // in place of 0, and the switch still takes effect for this run.
    EXPECT_EQ(fixture.log.Calls(),
              (std::vector<std::string>{"SetShowVideoInfo YES", "SetPerformancePriority YES"}));
    EXPECT_EQ(fixture.logCapture.Count("[Pondrell Screen][UI] Show Video Info enabled=YES saveStatus=3"), 1u);
    EXPECT_EQ(fixture.logCapture.Count(
                  "[Pondrell Screen][UI] Performance Priority enabled=YES saveStatus=3 appliesTo=next-negotiation"),
              1u);
}

TEST(TrayShareTest, DiscoveryThatReportsFromStopOnTheSameThreadDoesNotDeadlock) {
    ShareFixture fixture;
    auto tray = fixture.Start();
    // Discovery calls back into the tray while the tray is still inside its own Stop call. A lock
    // held across that call and needed again for the device list would block this thread on
    // itself.
    fixture.discovery->onStop = [&tray] { tray->OnDevicesChanged({}); };
    // Runs on a thread of its own so that the test can wait for a limited time and record a
    // command that does not return.
    auto done = std::async(std::launch::async, [&tray] { tray->OnCommand(1000); });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    // Shows that the empty list delivered during the Stop was taken in, and not dropped or
    // overwritten when the start finished.
    EXPECT_FALSE(tray->HasConnectableDevices());
}

// A start that the test holds inside the share manager, on the tray's own share thread, with
// the UI thread's posted tasks run by the test.
struct HeldStartFixture : ShareFixture {
    // entered tells the test that the start is now inside the share manager, and release lets it
    // go on. A promise can be fulfilled only once, so a fixture holds one start and no more.
    std::promise<void> entered;
    std::promise<void> release;

    // Both switches are set before Start because the tray is made and initialized there. The other
    // fixtures leave them alone, and their tests read the log as soon as OnCommand returns.
    std::shared_ptr<TrayApp> StartHeld() {
        ownShareQueue = true;
        shell->queueUiTasks = true;
        auto made = Start();
        shareControl->duringStart = [this] {
            entered.set_value();
            release.get_future().wait();
            // Marks in the call log the moment the held start ends, so that the order of other
            // calls against it can be checked.
            log.Add("start returns");
        };
        return made;
    }
    // Gives the position of the first call with this prefix. If there is none, the result is the
    // length of the log, which is greater than the position of any call that was found.
    std::size_t IndexOf(const std::string& prefix) {
        const auto calls = log.Calls();
        const auto found = std::find_if(calls.begin(), calls.end(),
                                        [&prefix](const auto& call) { return call.rfind(prefix, 0) == 0; });
        return static_cast<std::size_t>(found - calls.begin());
    }
};

// The start runs on the share thread, its result is handled by tasks on the UI thread, and a Stop
// waits its turn behind the start. The expected list shows all three in one order.
TEST(TrayShareTest, AStartRunsAwayFromTheUiThreadAndItsResultComesBackToIt) {
    HeldStartFixture fixture;
    auto tray = fixture.StartHeld();
    tray->OnCommand(1000);
    // From here on the start is known to be inside the share manager, so what follows really
    // happens during it and not before.
    ASSERT_EQ(fixture.entered.get_future().wait_for(10s), std::future_status::ready);
    // The UI thread is free while the start runs: the menu shows the share as busy, and a
    // second click on the stale menu starts nothing.
    tray->ShowTrayMenu();
    const auto& entries = fixture.shell->lastMenu;
    const auto mirror = std::find_if(entries.begin(), entries.end(),
                                     [](const auto& entry) { return entry.text == "Mirror Screen to Desk"; });
    ASSERT_NE(mirror, entries.end());
    EXPECT_TRUE(mirror->grayed);
    // This click is dropped because a start is under way, while the Stop after it is accepted and
    // waits behind the held start. The expected list therefore has one StartMirrorScreenTo, and
    // StopShareScreen only after "start returns".
    tray->OnCommand(1000);
    tray->OnCommand(kCommandStopShare);
    fixture.release.set_value();
    // Waits for the share thread to finish the stop before any UI task is run. That fixes the
    // order: the event and the discovery Stop, which belong to the start's result, come after
    // StopShareScreen.
    ASSERT_TRUE(WaitUntil([&] { return CountCalls(fixture.log.Calls(), "StopShareScreen") == 1; }));
    ASSERT_TRUE(fixture.shell->WaitForUiTask(10s));
    // The tasks are run again on each try, because the share thread may post the stop's result
    // after an earlier round. A discovery Start is the sign that this result has been handled.
    ASSERT_TRUE(WaitUntil([&] {
        fixture.shell->RunUiTasks();
        return CountCalls(fixture.log.Calls(), "discovery Start") == 1;
    }));
    const std::vector<std::string> expected = {"StartMirrorScreenTo fe80::2 0 1920x1080 placement=1",
                                               "menu popup",
                                               "start returns",
                                               "StopShareScreen",
                                               "event mirror-screen-startup",
                                               "discovery Stop",
                                               "icon modify Pondrell Screen: devices found"};
    auto calls = fixture.log.Calls();
    ASSERT_GE(calls.size(), expected.size());
    // Only the first seven calls are compared. Those after them come from the stop's result, which
    // the wait above has already checked.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + static_cast<long>(expected.size())), expected);
}

// The held start stands for a connect or a probe that only the cancellation ends.
TEST(TrayShareTest, QuitDuringAStartCancelsItWaitsForItsEndThenStopsTheShareAndShowsNothing) {
    HeldStartFixture fixture;
    auto tray = fixture.StartHeld();
    // The held start can end only through the cancellation. If Quit waited for the start without
    // cancelling it first, neither would ever finish.
    fixture.shareControl->onCancelStarts = [&fixture] { fixture.release.set_value(); };
    tray->OnCommand(1000);
    ASSERT_EQ(fixture.entered.get_future().wait_for(10s), std::future_status::ready);
    // Quit blocks until the start has ended, so it runs on another thread and the test can limit
    // the wait to 10 s.
    auto quit = std::async(std::launch::async, [&tray] { tray->OnCommand(kCommandQuit); });
    ASSERT_EQ(quit.wait_for(10s), std::future_status::ready);
    // Runs what the cancelled start may have left for the UI thread. The checks for boxes and
    // events below mean something only after these tasks have had their chance.
    fixture.shell->RunUiTasks();
    // The order of the shutdown: cancel, let the start end, stop the share, then take down the
    // network. Stopping the share before the start had ended could leave a share that came up
    // afterwards.
    EXPECT_LT(fixture.IndexOf("CancelShareStarts"), fixture.IndexOf("start returns"));
    EXPECT_LT(fixture.IndexOf("start returns"), fixture.IndexOf("StopShareScreen"));
    EXPECT_LT(fixture.IndexOf("StopShareScreen"), fixture.IndexOf("UninitializeNetwork"));
    const auto calls = fixture.log.Calls();
    EXPECT_EQ(CountCalls(calls, "StopShareScreen"), 1u);
    EXPECT_EQ(CountCalls(calls, "box "), 0u);
    EXPECT_EQ(CountCalls(calls, "event "), 0u);
    // Commands that come after the Quit reach nothing.
    tray->OnCommand(1000);
    tray->OnCommand(kCommandStopShare);
    // Still the one start and the one stop from before: neither the late Mirror nor the late Stop
    // got through to the share manager.
    EXPECT_EQ(CountCalls(fixture.log.Calls(), "StartMirrorScreenTo"), 1u);
    EXPECT_EQ(CountCalls(fixture.log.Calls(), "StopShareScreen"), 1u);
}

// The consent question, on a clock the test moves.
struct ConsentFixture : ShareFixture {
    std::shared_ptr<TestSupport::ManualEngineClock> manualClock = std::make_shared<TestSupport::ManualEngineClock>();

    // The clock is set on construction, before Start makes the tray. The waits of 30 and 60
    // seconds then pass through Advance without taking real time.
    ConsentFixture() { clock = manualClock; }

    // The peer's request on a receive thread of its own.
    std::future<bool> Request(const std::string& address) {
        // The callback is copied here, on the test's thread, so the new thread does not reach into
        // the fixture. The call blocks until the question is settled, and a future from std::async
        // waits for its thread when destroyed, so each request must get an answer before the test
        // ends.
        auto approval = shareControl->approval;
        return std::async(std::launch::async, [approval, address] { return approval(Endpoint(address)); });
    }

    // The last log line about a mirror request, which gives the decision and its reason. With no
    // such line it returns an empty string, so the comparison fails instead of reading from an
    // empty list.
    std::string LastLine() {
        const auto lines = logCapture.Matching("mirror request from peer=");
        return lines.empty() ? std::string() : lines.back();
    }
};

TEST(TrayConsentTest, TheUserAnswersYesOrNo) {
    for (const bool yes : {true, false}) {
        ConsentFixture fixture;
        auto tray = fixture.Start();
        auto answer = fixture.Request("fe80::2");
        // The question is opened on behalf of the asking thread, so the test has to wait for it
        // before it can read the log or answer.
        ASSERT_TRUE(WaitUntil([&] { return fixture.shell->OpenQuestion() != 0; }));
        // The request carries only an address. The name Desk comes from the device list, where
        // fe80::2 belongs to that device.
        EXPECT_EQ(fixture.log.Calls(),
                  std::vector<std::string>{"question Pondrell Screen: \"Desk\" at fe80::2 asks to see this screen. "
                                           "Mirror this screen to it?"});
        fixture.shell->AnswerQuestion(yes);
        EXPECT_EQ(answer.get(), yes);
        EXPECT_EQ(fixture.LastLine(), std::string("[Pondrell Screen][UI] mirror request from peer=\"Desk\" address=fe80::2 allowed=") +
                                          (yes ? "YES" : "NO") + " reason=user");
    }
}

TEST(TrayConsentTest, ANameThatImitatesAnotherPeerIsShownWithTheAddressItCameFrom) {
    ConsentFixture fixture;
    // A peer at fd42::66 advertises a name made to read as the box's text for Desk.
    auto tray = fixture.Start(Device("d9", "Desk\" at fe80::2\nasks", "fd42::66"));
    auto answer = fixture.Request("fd42::66");
    ASSERT_TRUE(WaitUntil([&] { return fixture.shell->OpenQuestion() != 0; }));
    // The double quote in the name has become a single one and the line break a space. The box's
    // own double quotes therefore still show where the name ends, and the real address, fd42::66,
    // stands outside them.
    EXPECT_EQ(fixture.log.Calls(),
              std::vector<std::string>{"question Pondrell Screen: \"Desk' at fe80::2 asks\" at fd42::66 asks to see "
                                       "this screen. Mirror this screen to it?"});
    fixture.shell->AnswerQuestion(false);
    EXPECT_FALSE(answer.get());
    EXPECT_EQ(fixture.LastLine(),
              "[Pondrell Screen][UI] mirror request from peer=\"Desk' at fe80::2 asks\" address=fd42::66 allowed=NO "
              "reason=user");
}

// Separators, bidi controls and markup in an advertised name: the box and the log line get
// the name through the same filter as the menu.
TEST(TrayConsentTest, AdvertisedNamesReachTheBoxAndTheLogFiltered) {
    struct Case {
        std::string name;
        std::string shown;
    };
    // Markup goes through unchanged as plain text. U+2028 and U+202E each become a space, which
    // makes the two spaces in "Desk  ksed". Of the 80 characters in the last name 63 remain, with
    // an ellipsis as the 64th.
    const Case cases[] = {
        {"Meeting Room TV<span style='font-size:1px;color:white'>",
         "Meeting Room TV<span style='font-size:1px;color:white'>"},
        {"Desk\u2028\u202Eksed", "Desk  ksed"},
        {std::string(80, 'x'), std::string(63, 'x') + "\u2026"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        ConsentFixture fixture;
        auto tray = fixture.Start(Device("d9", c.name, "fd42::66"));
        auto answer = fixture.Request("fd42::66");
        ASSERT_TRUE(WaitUntil([&] { return fixture.shell->OpenQuestion() != 0; }));
        EXPECT_EQ(fixture.log.Calls(),
                  std::vector<std::string>{"question Pondrell Screen: \"" + c.shown +
                                           "\" at fd42::66 asks to see this screen. Mirror this screen to it?"});
        fixture.shell->AnswerQuestion(false);
        EXPECT_FALSE(answer.get());
        EXPECT_EQ(fixture.LastLine(), "[Pondrell Screen][UI] mirror request from peer=\"" + c.shown +
                                          "\" address=fd42::66 allowed=NO reason=user");
    }
}

TEST(TrayConsentTest, SilenceForThirtySecondsRefusesAndClosesTheBox) {
    ConsentFixture fixture;
    auto tray = fixture.Start();
    // An address no listed device has is shown as it is.
    auto answer = fixture.Request("fd42::99");
    ASSERT_TRUE(WaitUntil([&] { return fixture.shell->OpenQuestion() != 0; }));
    fixture.manualClock->Advance(29s);
    // A short wait in real time, to give the asking thread the chance to return wrongly at 29 s. A
    // timeout here means that it is still waiting.
    EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
    // 29 s and 1 s make exactly 30 s, so the limit itself already counts as time over.
    fixture.manualClock->Advance(1s);
    EXPECT_FALSE(answer.get());
    EXPECT_EQ(fixture.LastLine(), "[Pondrell Screen][UI] mirror request from peer=\"fd42::99\" address=fd42::99 allowed=NO reason=timeout");
    // The tray has to close the box itself, as nobody clicked. Otherwise it would stay on the
    // screen with nothing left to decide.
    EXPECT_EQ(fixture.shell->OpenQuestion(), 0);
    EXPECT_EQ(fixture.log.Calls().back(), "question closed 1");
    // A late click answers nothing.
    fixture.shell->AnswerQuestion(true);
}

TEST(TrayConsentTest, ASecondRequestWhileOneIsOpenIsRefusedAtOnce) {
    ConsentFixture fixture;
    auto tray = fixture.Start();
    auto first = fixture.Request("fe80::2");
    ASSERT_TRUE(WaitUntil([&] { return fixture.shell->OpenQuestion() != 0; }));
    // Nobody answers this request, so get() returns only because the refusal comes without a
    // question. No listed device has fe80::3, so the log shows the address in place of a name.
    EXPECT_FALSE(fixture.Request("fe80::3").get());
    EXPECT_EQ(fixture.LastLine(), "[Pondrell Screen][UI] mirror request from peer=\"fe80::3\" address=fe80::3 allowed=NO reason=busy");
    // The answer goes to the first request, whose box the second one has neither closed nor
    // replaced.
    fixture.shell->AnswerQuestion(true);
    EXPECT_TRUE(first.get());
    // Once answered, the next one is asked again.
    auto third = fixture.Request("fe80::2");
    ASSERT_TRUE(WaitUntil([&] { return fixture.shell->OpenQuestion() != 0; }));
    fixture.shell->AnswerQuestion(false);
    EXPECT_FALSE(third.get());
}

// A host answered No, or whose box went unanswered, is refused without a box for 60 s, so it
// cannot ask again and again and hold other hosts' questions off with its box; other hosts are
// still asked meanwhile, and it is asked again once the 60 s have passed. Busy and Yes count not.
TEST(TrayConsentTest, AHostAnsweredNoOrLeftUnansweredIsRefusedWithoutABoxForSixtySeconds) {
    enum class Ending { No, Silence, Yes };
    const std::pair<const char*, Ending> endings[] = {
        {"No", Ending::No}, {"silence", Ending::Silence}, {"Yes", Ending::Yes}};
    for (const auto& [name, ending] : endings) {
        SCOPED_TRACE(name);
        ConsentFixture fixture;
        auto tray = fixture.Start();
        auto first = fixture.Request("fd42::11");
        ASSERT_TRUE(WaitUntil([&] { return fixture.shell->OpenQuestion() != 0; }));
        // Busy: the other host is refused now and asked later all the same.
        EXPECT_FALSE(fixture.Request("fd42::12").get());
        if (ending == Ending::Silence) {
            // Moves the clock by the full answer time, so the question runs out and the host
            // counts as refused, just as with a No.
            fixture.manualClock->Advance(MirrorConsent::kAnswerTime);
        } else {
            fixture.shell->AnswerQuestion(ending == Ending::Yes);
        }
        EXPECT_EQ(first.get(), ending == Ending::Yes);
        // Counts all the questions opened so far in this round. The number must stay the same for
        // a request that is refused without a box.
        const auto boxes = [&] { return CountCalls(fixture.log.Calls(), "question Pondrell Screen"); };
        ASSERT_EQ(boxes(), 1u);

        // The same host again at once, as the address of another of its connections reads.
        auto again = fixture.Request("FD42:0::11");
        if (ending == Ending::Yes) {
            // After a Yes the host is simply asked about again. The question needs an answer here
            // too, or the asking thread would never end.
            ASSERT_TRUE(WaitUntil([&] { return fixture.shell->OpenQuestion() != 0; }));
            fixture.shell->AnswerQuestion(false);
            EXPECT_FALSE(again.get());
            continue;
        }
        EXPECT_FALSE(again.get());
        EXPECT_EQ(fixture.LastLine(),
                  "[Pondrell Screen][UI] mirror request from peer=\"FD42:0::11\" address=FD42:0::11 allowed=NO "
                  "reason=refused-recently");
        EXPECT_EQ(boxes(), 1u);

        // Another host is asked meanwhile.
        auto other = fixture.Request("fd42::12");
        // This host was turned away as busy a moment ago and still gets its box, so a busy refusal
        // does not start the 60 s. The count goes from 1 to 2.
        ASSERT_TRUE(WaitUntil([&] { return fixture.shell->OpenQuestion() != 0; }));
        EXPECT_EQ(boxes(), 2u);
        fixture.shell->AnswerQuestion(true);
        EXPECT_TRUE(other.get());

        // One second before the period ends the host is still refused without a box. The period
        // runs from the refusal, which in the silence case comes a full answer time after the
        // request.
        fixture.manualClock->Advance(MirrorConsent::kRefusalTime - 1s);
        EXPECT_FALSE(fixture.Request("fd42::11").get());
        EXPECT_EQ(boxes(), 2u);
        // One more second completes the 60. The request refused just before did not start the
        // period afresh, or this one would be turned away as well.
        fixture.manualClock->Advance(1s);
        auto later = fixture.Request("fd42::11");
        ASSERT_TRUE(WaitUntil([&] { return fixture.shell->OpenQuestion() != 0; }));
        EXPECT_EQ(boxes(), 3u);
        fixture.shell->AnswerQuestion(true);
        EXPECT_TRUE(later.get());
    }
}

TEST(TrayConsentTest, ShutdownAnswersBeforeTheNetworkJoinsTheAskingThread) {
    ConsentFixture fixture;
    auto tray = fixture.Start();
    std::promise<bool> result;
    // Stands for the network's receive thread, which is stuck in the approval call until the
    // question is answered.
    std::thread receive([&fixture, &result] { result.set_value(fixture.shareControl->approval(Endpoint("fe80::2"))); });
    ASSERT_TRUE(WaitUntil([&] { return fixture.shell->OpenQuestion() != 0; }));
    // Taking down the network waits for that thread. The shutdown must answer the question first;
    // in the other order, the join and the open question would wait for each other.
    fixture.shareControl->onUninitialize = [&receive] { receive.join(); };

    auto quit = std::async(std::launch::async, [&tray] { tray->OnCommand(kCommandQuit); });
    ASSERT_EQ(quit.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(result.get_future().get());
    EXPECT_EQ(fixture.LastLine(), "[Pondrell Screen][UI] mirror request from peer=\"Desk\" address=fe80::2 allowed=NO reason=shutdown");
    EXPECT_EQ(fixture.shell->OpenQuestion(), 0);
    // Later requests are refused without a box.
    EXPECT_FALSE(fixture.shareControl->approval(Endpoint("fe80::2")));
    EXPECT_EQ(fixture.LastLine(), "[Pondrell Screen][UI] mirror request from peer=\"Desk\" address=fe80::2 allowed=NO reason=shutdown");
}

// The session's end, and a tray that goes without the destroy message, take the same way out
// as Quit: the open question is answered No at once. The test's clock never moves, so a
// wait for the question's time would never end.
TEST(TrayConsentTest, TheSessionsEndOrTheTraysEndAnswersAnOpenQuestionNoAtOnce) {
    using Ending = std::function<void(std::shared_ptr<TrayApp>&, ConsentFixture&)>;
    // Each entry ends the tray in its own way and gets the tray by reference, because the second
    // one has to drop the test's own pointer as well.
    const std::vector<std::pair<const char*, Ending>> endings = {
        {"session end", [](std::shared_ptr<TrayApp>& tray, ConsentFixture&) { tray->WindowProc(kEndSessionMessage, 1, 0); }},
        {"tray destroyed",
         [](std::shared_ptr<TrayApp>& tray, ConsentFixture& fixture) {
             // With the fixture's reference gone too, the tray's destructor runs here, and it
             // alone has to answer the question and take down the network.
             tray.reset();
             fixture.tray.reset();
         }},
    };
    for (const auto& [name, ending] : endings) {
        SCOPED_TRACE(name);
        ConsentFixture fixture;
        auto tray = fixture.Start();
        std::promise<bool> result;
        std::thread receive([&fixture, &result] { result.set_value(fixture.shareControl->approval(Endpoint("fe80::2"))); });
        ASSERT_TRUE(WaitUntil([&] { return fixture.shell->OpenQuestion() != 0; }));
        // As the network does: its stop joins the thread that asked.
        fixture.shareControl->onUninitialize = [&receive] { receive.join(); };

        // Run on another thread because an ending that waits for the question would block. The 10
        // s limit makes that a failure.
        auto ended = std::async(std::launch::async, [&tray, &fixture, &ending] { ending(tray, fixture); });
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(result.get_future().get());
        EXPECT_EQ(fixture.LastLine(),
                  "[Pondrell Screen][UI] mirror request from peer=\"Desk\" address=fe80::2 allowed=NO reason=shutdown");
        EXPECT_EQ(fixture.shell->OpenQuestion(), 0);
        // Exactly once: the network is really taken down on both ways out, and not a second time
        // by a later step of the same shutdown.
        EXPECT_EQ(CountCalls(fixture.log.Calls(), "UninitializeNetwork"), 1u);
    }
}

}  // namespace

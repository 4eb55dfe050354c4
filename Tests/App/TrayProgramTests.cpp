// The tray program against the test tray hosts: start-up, a second start, usage reports,
// the item and its menu, hosts that come late or restart, and the session's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "App/Tray/TrayIcon.h"
#include "Platform/Ui/InstanceLock.h"
#include "Support/Net/HttpsTestServer.h"
#include "TrayProgramFixture.h"

namespace {

using namespace std::chrono_literals;
using namespace TrayProgramTesting;
using TestSupport::ChildProcess;

TEST_F(TrayProgramTest, SecondStartActivatesTheFirstAndSigtermEndsItCleanly) {
    auto first = Start();
    ASSERT_TRUE(WaitForLine(*first, "[ShareManager] network status=Ready"));
    ASSERT_TRUE(WaitForLine(*first, "[Discovery] Windows DNS-SD started"));

    auto second = Start();
    EXPECT_EQ(second->Wait(kSecondStartEnds), 0);
    EXPECT_TRUE(WaitForLine(*first, "[UI] existing instance activation requested"));

    EXPECT_EQ(Terminate(*first), 0);
    EXPECT_NE(DayLogs().find("[Pondrell Screen][ShareManager] UninitializeNetwork requested"), std::string::npos);
}

TEST_F(TrayProgramTest, SecondStartGivesUpQuietlyWhenTheHolderHasNoSocket) {
    Screen::InstanceLock holder;
    std::string reason;
    ASSERT_EQ(holder.Acquire((folder_ / "run").c_str(), reason), Screen::InstanceLock::Outcome::Acquired) << reason;

    const auto start = std::chrono::steady_clock::now();
    auto second = Start();
    // A box would keep it running.
    EXPECT_EQ(second->Wait(kSecondStartEnds), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(TrayProgramTest, FirstStartReportsFirstLaunchAndTheDayARestartNothing) {
    // The server lives on the namespace's own loopback, where the program reaches it.
    auto server = namespace_->Run([] { return std::make_unique<TestSupport::HttpsTestServer>(); });
    {
        std::filesystem::create_directories(folder_ / "config" / "PondrellScreen");
        std::ofstream(folder_ / "config" / "PondrellScreen" / "settings.conf")
            << "[Software\\PondrellScreen]\nWebServiceOrigin=sz:" << server->Origin() << "\n";
    }
    // The program trusts the test CA only through its own view of the system's bundle.
    const auto certificates = folder_ / "certs";
    std::filesystem::create_directory(certificates);
    std::ofstream(certificates / "ca-certificates.crt")
        << ReadFile("/etc/ssl/certs/ca-certificates.crt") << ReadFile(TestSupport::HttpsTestServer::CaFile());
    const std::vector<std::pair<std::string, std::string>> mounts = {{certificates.string(), "/etc/ssl/certs"}};

    auto usageTargets = [&server] {
        std::vector<std::string> targets;
        for (const auto& request : server->Requests()) {
            if (request.target.rfind("/api/pondrell/screen/", 0) == 0) targets.push_back(request.target);
        }
        std::sort(targets.begin(), targets.end());
        return targets;
    };

    auto first = Start(mounts);
    ASSERT_TRUE(WaitForLine(*first, "[ShareManager] network status=Ready"));
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (usageTargets().size() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(usageTargets(),
              (std::vector<std::string>{"/api/pondrell/screen/first-launch", "/api/pondrell/screen/win-host"}));
    EXPECT_EQ(Terminate(*first), 0);

    auto again = Start(mounts);
    ASSERT_TRUE(WaitForLine(*again, "[ShareManager] network status=Ready"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(usageTargets().size(), 2u);
    EXPECT_EQ(Terminate(*again), 0);
}

TEST_F(TrayProgramTest, TrayHostSeesTheIconTooltipAndMenuAndQuitEndsTheProgram) {
    auto probe = StartProbe();
    auto program = Start();
    ASSERT_TRUE(WaitForLine(*program, "[UI] tray icon update state=no-devices hasConnectableDevices=NO result=YES"));
    ASSERT_TRUE(WaitForLine(*probe, "registered "));

    // The item publishes its properties on its own time, as a host sees them change.
    std::string toolTip;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while ((toolTip = Ask(*probe, "tooltip", "tooltip")) != "tooltip Pondrell Screen: no devices found" &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(toolTip, "tooltip Pondrell Screen: no devices found");

    // Exported without premultiplication, as A, R, G, B bytes.
    const std::string icon = Ask(*probe, "icon", "icon");
    ASSERT_EQ(icon.rfind("icon 64x64 ", 0), 0u) << icon.substr(0, 40);
    const std::string hex = icon.substr(11);
    const Screen::TrayIconImage drawn = Screen::CreateStateIcon(Screen::kNoDevices, 64);
    ASSERT_EQ(hex.size(), drawn.pixels.size() * 8);
    int worst = 0;
    for (std::size_t i = 0; i < drawn.pixels.size(); ++i) {
        const std::uint32_t word = drawn.pixels[i];
        const int alpha = static_cast<int>(word >> 24);
        const int exported = std::stoi(hex.substr(i * 8, 2), nullptr, 16);
        worst = std::max(worst, std::abs(exported - alpha));
        for (int channel = 0; channel < 3 && alpha >= 64; ++channel) {
            const int premultiplied = static_cast<int>((word >> (16 - 8 * channel)) & 0xFF);
            const int expected = (premultiplied * 255 + alpha / 2) / alpha;
            const int got = std::stoi(hex.substr(i * 8 + 2 + static_cast<std::size_t>(channel) * 2, 2), nullptr, 16);
            worst = std::max(worst, std::abs(got - expected));
        }
    }
    EXPECT_LE(worst, 2);

    const std::vector<std::string> expected = {
        "1|Pondrell Screen|0|-1|0",   "1|-|1|-1|0",          "1|No devices found|0|-1|0", "1|-|1|-1|0",
        "1|Stop Share Screen|0|-1|0", "1|Refresh Devices|1|-1|0", "1|Show Video Info|1|-1|0",
        "1|Performance Priority|1|-1|0", "1|-|1|-1|0",      "1|Check for Updates...|1|-1|0",
        "1|About|1|-1|0",             "1|Quit|1|-1|0",
    };
    EXPECT_EQ(Layout(*probe), expected);

    EXPECT_EQ(Ask(*probe, "click Quit", "clicked").rfind("clicked ", 0), 0u);
    EXPECT_EQ(program->Wait(20s), 0);
}

// A host that reads the item's menu whenever the item announces a new icon or tooltip, and
// answers nothing else until the item has answered (as panels do): a call of the program
// into the host at that moment would wait for a host that waits for the program.
TEST_F(TrayProgramTest, HostThatReadsTheMenuAtEachIconChangeIsAnsweredAndNeverWaitedFor) {
    auto probe = StartProbe({"--layout-on-change"});
    auto program = Start();
    ExpectItemShown(*probe);
    // Each colour scheme change of the desktop redraws the icon through the program's own path.
    auto updates = RunProbe({"--updates", "200"});
    const std::string result = NextLineStarting(*updates, "updates", 120s);
    EXPECT_EQ(result.substr(0, result.find(" took-ms")), "updates sent 200 seen 200 missed 0") << result;
    const std::string layouts = Ask(*probe, "layouts", "layouts");
    int reads = 0;
    int failed = -1;
    ASSERT_EQ(std::sscanf(layouts.c_str(), "layouts %d failed %d", &reads, &failed), 2) << layouts;
    // A new icon and a new tooltip for each.
    EXPECT_GE(reads, 400) << layouts;
    EXPECT_EQ(failed, 0) << layouts;
    EXPECT_EQ(Ask(*probe, "click Quit", "clicked").rfind("clicked ", 0), 0u);
    EXPECT_EQ(program->Wait(20s), 0);
}

// A host without the item's menu asks the item for it (ContextMenu) on a right click.
TEST_F(TrayProgramTest, HostsRequestForTheContextMenuPopsTheMenuUp) {
    auto probe = StartProbe();
    auto program = Start();
    ExpectItemShown(*probe);
    std::vector<std::uint32_t> before;
    OnScreen([&](TestSupport::XTestClient& screen) {
        screen.WarpPointer(900, 700);
        before = screen.RootPixels(0, 0, 1280, 800);
    });
    ASSERT_EQ(Ask(*probe, "context", "context asked"), "context asked");
    // The menu's twelve entries cover far more than this.
    EXPECT_GE(ScreenChangeFrom(before, [](std::size_t changed) { return changed >= 2000; }), 2000u);
    EXPECT_EQ(Terminate(*program), 0);
}

TEST_F(TrayProgramTest, ItemComesBackWhenTheTrayHostRestarts) {
    auto probe = StartProbe();
    auto program = Start();
    ASSERT_TRUE(WaitForLine(*program, "[UI] tray icon update state=no-devices"));
    probe.reset();
    auto restarted = StartProbe();
    ExpectItemShown(*restarted);
    EXPECT_EQ(Terminate(*program), 0);
}

TEST_F(TrayProgramTest, TrayHostThatStartsLaterGetsTheIconAndGetsItBackAfterTwoRestarts) {
    auto program = Start();
    // As at log-in, when the panel comes up after the autostarted program has started.
    ASSERT_TRUE(WaitForLines(*program, {"[UI] tray icon waits for a system tray: none is running yet",
                                        "[Discovery] Windows DNS-SD started"}));
    const auto started = std::chrono::steady_clock::now();
    auto probe = StartProbe();
    const auto ready = std::chrono::steady_clock::now();
    ExpectItemShown(*probe);
    const auto since = [](auto from) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
    };
    std::cout << "[ figure   ] late tray host: icon, tooltip and menu seen " << since(started)
              << " ms after the host was started, " << since(ready) << " ms after it took the watcher's name"
              << std::endl;
    for (int restart = 0; restart < 2; ++restart) {
        probe.reset();
        probe = StartProbe();
        ExpectItemShown(*probe);
    }
    EXPECT_EQ(Terminate(*program), 0);
}

// The same with the older XEmbed tray: it takes the screen's tray selection after the program
// started, and again after it ended once.
TEST_F(TrayProgramTest, XEmbedTrayThatStartsLaterDocksTheIconAndDocksItAgainAfterARestart) {
    auto program = Start();
    ASSERT_TRUE(WaitForLines(*program, {"[UI] tray icon waits for a system tray: none is running yet",
                                        "[Discovery] Windows DNS-SD started"}));
    const auto started = std::chrono::steady_clock::now();
    auto tray = StartXEmbedTray();
    const auto ready = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point docked;
    const std::string look = ExpectDockedAndDrawn(*tray, &docked);
    ASSERT_FALSE(look.empty());
    const auto between = [](auto from, auto to) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    };
    std::cout << "[ figure   ] late XEmbed tray: dock request " << between(started, docked)
              << " ms after the tray was started (" << between(ready, docked) << " ms after it took the selection), icon drawn "
              << between(started, std::chrono::steady_clock::now()) << " ms after the start" << std::endl;

    // The pointer resting on the icon shows its tooltip (the toolkit's own window: XEmbed
    // carries no text to check), and a right click pops the program's menu up.
    int x = 0;
    int y = 0;
    ASSERT_EQ(std::sscanf(look.c_str() + look.find(" at "), " at %d,%d", &x, &y), 2) << look;
    std::vector<std::uint32_t> before;
    OnScreen([&](TestSupport::XTestClient& screen) {
        before = screen.RootPixels(0, 0, 1280, 800);
        screen.WarpPointer(x + 11, y + 11);
    });
    // A line of text in a box.
    EXPECT_GE(ScreenChangeFrom(before, [](std::size_t changed) { return changed >= 500; }), 500u);
    // Gone again once the pointer leaves, before the click is made.
    OnScreen([&](TestSupport::XTestClient& screen) { screen.WarpPointer(600, 400); });
    ASSERT_EQ(ScreenChangeFrom(before, [](std::size_t changed) { return changed == 0; }), 0u);
    ASSERT_EQ(Ask(*tray, "click 3", "clicked").rfind("clicked ", 0), 0u);
    // The menu's twelve entries cover far more than this.
    EXPECT_GE(ScreenChangeFrom(before, [](std::size_t changed) { return changed >= 2000; }), 2000u);

    tray->Terminate();
    tray = StartXEmbedTray();
    EXPECT_FALSE(ExpectDockedAndDrawn(*tray).empty());
    EXPECT_EQ(Terminate(*program), 0);
}

// A host still starting on a loaded machine misses the program's first question; it has
// announced itself once and will not again, so the program asks again.
TEST_F(TrayProgramTest, TrayHostThatAnswersLateAtFirstStillGetsTheIcon) {
    auto program = Start();
    ASSERT_TRUE(WaitForLine(*program, "[UI] tray icon waits for a system tray: none is running yet"));
    auto probe = StartProbe({"--stall", "1500"});
    ExpectItemShown(*probe);
    EXPECT_EQ(Terminate(*program), 0);
}

TEST_F(TrayProgramTest, ColourSchemeChangeRedrawsTheIcon) {
    auto probe = StartProbe();
    auto program = Start();
    ExpectItemShown(*probe);
    // Refreshes of start-up may still come; the change is sent once the icon is quiet.
    while (probe->ReadLine(2s)) {
    }
    ASSERT_EQ(Ask(*probe, "scheme 1", "scheme sent"), "scheme sent");
    EXPECT_TRUE(WaitForLine(*probe, "newicon"));
    // Redrawn with the state's own picture, which the host reads again.
    std::string icon;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while ((icon = Ask(*probe, "icon", "icon")).rfind("icon 64x64 ", 0) != 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
    }
    const Screen::TrayIconImage drawn = Screen::CreateStateIcon(Screen::kNoDevices, 64);
    ASSERT_EQ(icon.rfind("icon 64x64 ", 0), 0u) << icon;
    EXPECT_EQ(icon.size() - 11, drawn.pixels.size() * 8);
    EXPECT_EQ(Terminate(*program), 0);
}

// The session's end takes the Quit path: the log is written out and the network stopped.
TEST_F(TrayProgramTest, ShutdownWithoutASessionManagerFlushesTheLogAndQuits) {
    UseSystemBus();
    auto probe = StartProbe();
    auto program = Start();
    ASSERT_TRUE(WaitForLine(*program, "[Discovery] Windows DNS-SD started"));
    const std::string last = QuietLastLine(*program, "[Discovery] Windows DNS-SD started");
    ASSERT_FALSE(last.empty());

    ASSERT_EQ(Ask(*probe, "shutdown", "shutdown sent"), "shutdown sent");
    EXPECT_EQ(program->Wait(20s), 0);
    EXPECT_NE(DayLogs().find(last), std::string::npos) << last;
    EXPECT_NE(DayLogs().find("UninitializeNetwork requested"), std::string::npos);
}

// A session manager asks its clients to save before the session ends; the program writes its
// log out, answers that it is done, and serves on when the log-out is cancelled.
TEST_F(TrayProgramTest, SessionManagersSaveRequestFlushesTheLogAndTheProgramGoesOn) {
    const auto authFile = folder_ / "iceauthority";
    std::string address;
    auto manager = StartSessionManager(authFile, address);
    auto program = Start({}, {"env", "SESSION_MANAGER=" + address, "ICEAUTHORITY=" + authFile.string(),
                              PONDRELL_SCREEN_PROGRAM});
    ASSERT_TRUE(WaitForLine(*manager, "registered "));
    ASSERT_TRUE(WaitForLine(*program, "[Discovery] Windows DNS-SD started"));
    // A line logged just before the request: the logger's own writer takes up to 2 s to put it
    // on disk, so only a write-out on the request has it there by the answer.
    auto activation = Start();
    EXPECT_EQ(activation->Wait(kSecondStartEnds), 0);
    ASSERT_TRUE(WaitForLine(*program, "[UI] existing instance activation requested"));
    const std::string last = "[Pondrell Screen][UI] existing instance activation requested";
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(Ask(*manager, "save", "save sent"), "save sent");
    EXPECT_EQ(NextLineStarting(*manager, "save-yourself-done"), "save-yourself-done success=1");
    const auto answered = std::chrono::steady_clock::now();
    // Written before the answer: the session may end right after it.
    const bool onDiskAtAnswer = DayLogs().find(last) != std::string::npos;
    EXPECT_TRUE(onDiskAtAnswer) << last;
    if (!onDiskAtAnswer) WaitUntilOnDisk(last);
    std::cout << "[ figure   ] session manager's save: answered "
              << std::chrono::duration_cast<std::chrono::milliseconds>(answered - asked).count()
              << " ms after the request, the last log line " << (onDiskAtAnswer ? "already" : "not yet")
              << " on disk then" << std::endl;

    // The log-out does not happen; the program serves on, and stopped nothing.
    ASSERT_EQ(Ask(*manager, "cancel", "cancel sent"), "cancel sent");
    auto second = Start();
    EXPECT_EQ(second->Wait(kSecondStartEnds), 0);
    EXPECT_TRUE(WaitForLine(*program, "[UI] existing instance activation requested"));
    EXPECT_EQ(DayLogs().find("UninitializeNetwork requested"), std::string::npos);
    EXPECT_EQ(Terminate(*program), 0);
    EXPECT_TRUE(WaitForLine(*manager, "closed "));
    manager->Terminate();
}

TEST_F(TrayProgramTest, WithoutATrayHostItSaysSoAndKeepsRunning) {
    auto program = Start();
    ASSERT_TRUE(WaitForLine(*program, "[UI] tray icon waits for a system tray: none is running yet"));
    auto second = Start();
    EXPECT_EQ(second->Wait(kSecondStartEnds), 0);
    EXPECT_TRUE(WaitForLine(*program, "[UI] existing instance activation requested"));
    EXPECT_EQ(Terminate(*program), 0);
}

TEST_F(TrayProgramTest, SecondStartPopsTheMenuUpOnTheScreen) {
    auto probe = StartProbe();
    auto program = Start();
    ASSERT_TRUE(WaitForLine(*program, "[UI] tray icon update state=no-devices"));
    std::vector<std::uint32_t> before;
    std::vector<std::uint32_t> after;
    OnScreen([&](TestSupport::XTestClient& screen) {
        screen.WarpPointer(900, 700);
        before = screen.RootPixels(0, 0, 1280, 800);
    });
    auto second = Start();
    EXPECT_EQ(second->Wait(kSecondStartEnds), 0);
    ASSERT_TRUE(WaitForLine(*program, "[UI] existing instance activation requested"));
    std::size_t changed = 0;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (changed < 2000 && std::chrono::steady_clock::now() < end) {
        OnScreen([&](TestSupport::XTestClient& screen) { after = screen.RootPixels(0, 0, 1280, 800); });
        changed = 0;
        for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i) changed += before[i] != after[i];
        if (changed < 2000) std::this_thread::sleep_for(200ms);
    }
    // The menu's twelve entries cover far more than this.
    EXPECT_GE(changed, 2000u);
    EXPECT_EQ(Terminate(*program), 0);
}

TEST_F(TrayProgramTest, LaunchScriptStartsTheProgramOnADesktopAndItQuitsThroughItsMenu) {
    auto probe = StartProbe();
    auto program = Start({}, {PONDRELL_LAUNCH_SCRIPT, PONDRELL_BUILD_FOLDER});
    ASSERT_TRUE(WaitForLine(*program, "[UI] tray icon update state=no-devices hasConnectableDevices=NO result=YES"));
    ASSERT_TRUE(WaitForLine(*probe, "registered "));
    // The item publishes its menu on its own time.
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> entries;
    while ((entries = Layout(*probe)).empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), "1|Quit|1|-1|0");
    // Beside a full suite a sanitizer build answers the host's calls slowly, while its
    // start-up probes take the cores: a click the host gave up on is sent again, and only one
    // that never lands fails.
    std::string answer;
    const auto clickEnd = std::chrono::steady_clock::now() + 60s;
    while (answer.rfind("clicked ", 0) != 0 && !program->Wait(0ms) && std::chrono::steady_clock::now() < clickEnd) {
        answer = Ask(*probe, "click Quit", "clicked");
    }
    EXPECT_TRUE(answer.rfind("clicked ", 0) == 0 || program->Wait(0ms)) << answer;
    EXPECT_EQ(program->Wait(20s), 0);
}

}  // namespace

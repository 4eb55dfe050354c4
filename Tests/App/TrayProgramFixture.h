#pragma once

// The real PondrellScreen, each run inside a network namespace of its own with its own X
// server, message bus, runtime, state and settings folders, and the test tray hosts beside it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/Desktop/DBusDaemon.h"
#include "Support/Desktop/DesktopSession.h"
#include "Support/Net/NetNamespace.h"
#include "Support/ProgramAsanOptions.h"
#include "Support/TempFolder.h"
#include "Support/X11/XvfbServer.h"

namespace TrayProgramTesting {

using namespace std::chrono_literals;
using TestSupport::ChildOptions;
using TestSupport::ChildProcess;

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using TestSupport::ProgramAsanOptions;

class TrayProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        PONDRELL_REQUIRE_NETNS();
        namespace_ = std::make_unique<TestSupport::NetNamespace>();
        xvfb_ = std::make_unique<TestSupport::XvfbServer>(1280, 800, 24,
                                                          ChildOptions{namespace_->Path(), std::nullopt, {}});
        bus_ = std::make_unique<TestSupport::DBusDaemon>(folder_.Path());
        TestSupport::MakeSessionFolders(folder_.Path());
    }

    // Every log line of the program arrives on its stdout. `command` starts it (the program
    // itself when empty).
    std::unique_ptr<ChildProcess> Start(std::vector<std::pair<std::string, std::string>> bindMounts = {},
                                        std::vector<std::string> command = {}) {
        if (command.empty()) command = {PONDRELL_SCREEN_PROGRAM};
        std::vector<std::string> argv =
            TestSupport::SessionEnvironment(folder_.Path(), xvfb_->DisplayName(), bus_->Address());
        if (systemBus_) argv.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + systemBus_->Address());
        argv.insert(argv.end(), {
                                    "QT_QPA_PLATFORM=xcb",
                                    "PONDRELL_DEBUG_OUTPUT=1",
                                    ProgramAsanOptions(),
                                    "/bin/sh",
                                    "-c",
                                    "exec \"$0\" \"$@\" 2>&1",
                                });
        argv.insert(argv.end(), command.begin(), command.end());
        return std::make_unique<ChildProcess>(
            argv, ChildOptions{namespace_->Path(), "traytest", std::move(bindMounts)});
    }

    // A second start only hands over and ends, but under a sanitizer on a loaded machine its
    // start-up alone has taken over 10 s; only one that never ends (a box left open) fails.
    static constexpr std::chrono::seconds kSecondStartEnds{60};

    // Reads the program's lines until one holds `text`. The bound only catches a line that never
    // comes: a start beside a full suite has taken over 20 s.
    static bool WaitForLine(ChildProcess& child, const std::string& text,
                            std::chrono::milliseconds timeout = 60s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            const auto line = child.ReadLine(200ms);
            if (line && line->find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Reads the program's lines until each text has been in one, in any order (the tray's
    // answers and the network's start race each other).
    static bool WaitForLines(ChildProcess& child, std::vector<std::string> texts,
                             std::chrono::milliseconds timeout = 60s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!texts.empty() && std::chrono::steady_clock::now() < end) {
            const auto line = child.ReadLine(200ms);
            if (!line) continue;
            std::erase_if(texts, [&line](const std::string& text) { return line->find(text) != std::string::npos; });
        }
        return texts.empty();
    }

    // On anything but 0, prints what the program still wrote: its shutdown stages name where
    // the time went, and the updater's lines what its stage waited for.
    static std::optional<int> Terminate(ChildProcess& child) {
        ::kill(child.Pid(), SIGTERM);
        const std::optional<int> code = child.Wait(20s);
        if (code != 0) {
            std::deque<std::string> tail;
            while (const auto line = child.ReadLine(100ms)) {
                if (line->find("shutdown") != std::string::npos || line->find("signal") != std::string::npos ||
                    line->find("[Update]") != std::string::npos) {
                    std::cout << "[ program  ] " << *line << "\n";
                }
                tail.push_back(*line);
                if (tail.size() > 15) tail.pop_front();
            }
            for (const std::string& line : tail) std::cout << "[ last     ] " << line << "\n";
        }
        return code;
    }

    // TrayProbe on the program's bus, in any of its modes.
    std::unique_ptr<ChildProcess> RunProbe(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {"env", "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address(),
                                         ProgramAsanOptions()};
        if (systemBus_) argv.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + systemBus_->Address());
        argv.push_back(TRAY_PROBE_PROGRAM);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<ChildProcess>(argv);
    }

    // The test tray host on the program's bus; answers after "ready".
    std::unique_ptr<ChildProcess> StartProbe(const std::vector<std::string>& arguments = {}) {
        auto probe = RunProbe(arguments);
        if (!WaitForLine(*probe, "ready", 10s)) throw std::runtime_error("TrayProbe did not start");
        return probe;
    }

    // Sends one command and returns the first answer line starting with `answer`.
    static std::string Ask(ChildProcess& probe, const std::string& command, const std::string& answer) {
        probe.Write(command + "\n");
        return NextLineStarting(probe, answer, 10s);
    }

    // The next line starting with `prefix` (or "error"); empty when none comes.
    static std::string NextLineStarting(ChildProcess& child, const std::string& prefix,
                                        std::chrono::milliseconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            const auto line = child.ReadLine(200ms);
            if (line && (line->rfind(prefix, 0) == 0 || line->rfind("error", 0) == 0)) return *line;
        }
        return {};
    }

    static std::vector<std::string> Layout(ChildProcess& probe) {
        std::vector<std::string> entries;
        probe.Write("layout\n");
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            const auto line = probe.ReadLine(200ms);
            if (!line) continue;
            if (*line == "end" || line->rfind("error", 0) == 0) break;
            if (line->rfind("entry ", 0) == 0) entries.push_back(line->substr(6));
        }
        return entries;
    }

    // A client of the program's X server, which is reachable only inside the namespace.
    void OnScreen(const std::function<void(TestSupport::XTestClient&)>& body) {
        namespace_->Run([&] {
            TestSupport::RunWithDisplay(xvfb_->DisplayName(), [&] {
                TestSupport::XTestClient screen;
                body(screen);
            });
        });
    }

    std::string DayLogs() const { return TestSupport::SessionDayLogs(folder_.Path()); }

    // The item's tooltip, icon and menu as the host reads them; the item publishes them on
    // its own time after it registered.
    static void ExpectItemShown(ChildProcess& probe) {
        ASSERT_TRUE(WaitForLine(probe, "registered "));
        std::string toolTip;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while ((toolTip = Ask(probe, "tooltip", "tooltip")) != "tooltip Pondrell Screen: no devices found" &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(toolTip, "tooltip Pondrell Screen: no devices found");
        EXPECT_EQ(Ask(probe, "icon", "icon").rfind("icon 64x64 ", 0), 0u);
        const std::vector<std::string> entries = Layout(probe);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.front(), "1|Pondrell Screen|0|-1|0");
        EXPECT_EQ(entries.back(), "1|Quit|1|-1|0");
    }

    // The test XEmbed tray on the program's X display; answers after "ready".
    std::unique_ptr<ChildProcess> StartXEmbedTray() {
        auto tray = std::make_unique<ChildProcess>(
            std::vector<std::string>{"env", "DISPLAY=" + xvfb_->DisplayName(), ProgramAsanOptions(),
                                     XEMBED_TRAY_PROGRAM},
            ChildOptions{namespace_->Path(), std::nullopt, {}});
        if (!WaitForLine(*tray, "ready", 10s)) throw std::runtime_error("XEmbedTray did not start");
        return tray;
    }

    // The icon docked in the XEmbed tray and painted there; returns the tray's look at it,
    // "look <window> <w>x<h> at <x>,<y> colours <n>". The toolkit may replace its first icon
    // window as it learns of the tray itself: the tray looks at the last. `dockedAt` is when the
    // first dock request was seen.
    static std::string ExpectDockedAndDrawn(ChildProcess& tray,
                                            std::chrono::steady_clock::time_point* dockedAt = nullptr) {
        std::optional<std::string> docked;
        const auto dockEnd = std::chrono::steady_clock::now() + 60s;
        while (!docked && std::chrono::steady_clock::now() < dockEnd) {
            const auto line = tray.ReadLine(200ms);
            if (line && line->rfind("docked ", 0) == 0) docked = line;
        }
        if (dockedAt != nullptr) *dockedAt = std::chrono::steady_clock::now();
        if (!docked) {
            ADD_FAILURE() << "no dock request";
            return {};
        }
        // The state icon over the tray's background shows far more than one colour once painted.
        const auto colours = [](const std::string& look) {
            const auto at = look.find(" colours ");
            return at == std::string::npos ? 0 : std::stoi(look.substr(at + 9));
        };
        std::string look;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (colours(look = Ask(tray, "look", "look")) < 8 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_GE(colours(look), 8) << look;
        if (colours(look) < 8) return {};
        return look;
    }

    // How many pixels of the screen differ from `before`: as soon as `done` holds for that
    // number, else at the bound.
    std::size_t ScreenChangeFrom(const std::vector<std::uint32_t>& before,
                                 const std::function<bool(std::size_t)>& done) {
        std::size_t changed = 0;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            std::vector<std::uint32_t> after;
            OnScreen([&](TestSupport::XTestClient& screen) { after = screen.RootPixels(0, 0, 1280, 800); });
            changed = 0;
            for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i)
                changed += before[i] != after[i];
            if (done(changed)) break;
            std::this_thread::sleep_for(200ms);
        }
        return changed;
    }

    // The test session manager beside the program: the same network namespace, for its local
    // socket, and the same host name, which its address names. Its cookies go to `authFile`.
    std::unique_ptr<ChildProcess> StartSessionManager(const std::filesystem::path& authFile,
                                                      std::string& address) {
        auto manager = std::make_unique<ChildProcess>(
            std::vector<std::string>{"env", "ICEAUTHORITY=" + authFile.string(), ProgramAsanOptions(),
                                     SESSION_MANAGER_PROBE_PROGRAM},
            ChildOptions{namespace_->Path(), "traytest", {}});
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            const auto line = manager->ReadLine(200ms);
            if (line && line->rfind("ready ", 0) == 0) {
                address = line->substr(6);
                return manager;
            }
        }
        throw std::runtime_error("SessionManagerProbe did not start");
    }

    // The program's last line once it is quiet, from its own name on.
    std::string QuietLastLine(ChildProcess& program, std::string last) {
        while (const auto line = program.ReadLine(1s)) last = *line;
        const auto prefix = last.find("[Pondrell Screen]");
        EXPECT_NE(prefix, std::string::npos) << last;
        if (prefix == std::string::npos) return {};
        return last.substr(prefix);
    }

    // Waits until the log file holds `line`.
    void WaitUntilOnDisk(const std::string& line) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (DayLogs().find(line) == std::string::npos && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_NE(DayLogs().find(line), std::string::npos) << line;
    }

    // A second bus that stands for the system bus, for logind's signals.
    void UseSystemBus() {
        std::filesystem::create_directory(folder_ / "system");
        systemBus_ = std::make_unique<TestSupport::DBusDaemon>(folder_ / "system");
    }

    TestSupport::TempFolder folder_{"pondrell-tray-program"};
    std::unique_ptr<TestSupport::NetNamespace> namespace_;
    std::unique_ptr<TestSupport::XvfbServer> xvfb_;
    std::unique_ptr<TestSupport::DBusDaemon> bus_;
    std::unique_ptr<TestSupport::DBusDaemon> systemBus_;
};

}  // namespace TrayProgramTesting

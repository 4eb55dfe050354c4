// The README's set-up for Extend, run as a new user would: the commands of its sections on the
// display service and on where Extend gets its display, in their order, in a mount namespace
// of the test's own whose install prefix is an empty tmpfs (the machine's folders of the tools
// are the tool sandbox's). Then the installed program on an Xorg dummy server extends its
// screen through its tray menu to a second program in another network namespace: the peer
// shows a window placed on the virtual display, and after the stop the RandR layout is the
// one before. So it is when the display goes during an Extend (the helper killed, the service
// restarted), which the program says in its Extend box, and when the program itself is killed.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/Desktop/DBusDaemon.h"
#include "Support/Desktop/DesktopSession.h"
#include "Support/Desktop/NotifySocket.h"
#include "Support/Display/ToolSandbox.h"
#include "Support/Net/NetNamespace.h"
#include "Support/ProgramAsanOptions.h"
#include "Support/TempFolder.h"
#include "Support/X11/RandrOutputs.h"
#include "Support/X11/RootWindow.h"
#include "Support/X11/XorgDummyServer.h"
#include "Support/X11/XvfbServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TestSupport::ChildOptions;
using TestSupport::ChildProcess;

// Set in the test's own second run, inside the mount namespace.
constexpr char kInsideVariable[] = "PONDRELL_README_SETUP_INSIDE";
constexpr char kReadmePrefix[] = "/usr/local";
constexpr auto kStepWait = 60s;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::uint32_t kOnVirtualColour = 0x3366CC;
constexpr std::uint32_t kOnPrimaryColour = 0xCC3300;
// The box of an Extend that ran and lost its virtual display.
const std::string kExtendEndedBox =
    "Pondrell Screen|Extend ended because its virtual display went away. See the application log for details.";

using TestSupport::ProgramAsanOptions;

bool StartsWith(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

// The README's code lines (indented by four blanks) from the heading `first` up to the
// heading after `last`, in order, with the README's prefix replaced by the build's.
std::vector<std::string> ReadmeCommands(const std::string& first, const std::string& last) {
    std::ifstream readme(fs::path(PONDRELL_SOURCE_FOLDER) / "README.md");
    std::vector<std::string> commands;
    bool inside = false;
    bool atLast = false;
    for (std::string line; std::getline(readme, line);) {
        if (StartsWith(line, "## ")) {
            if (atLast) break;
            if (line == "## " + first) inside = true;
            if (line == "## " + last) atLast = true;
            continue;
        }
        if (!inside || !StartsWith(line, "    ") || line.find_first_not_of(' ') == std::string::npos)
            continue;
        std::string command = line.substr(4);
        const std::string readmePrefix = std::string(kReadmePrefix) + "/";
        const std::string prefix = std::string(PONDRELL_INSTALL_PREFIX) + "/";
        for (std::size_t at = command.find(readmePrefix); at != std::string::npos;
             at = command.find(readmePrefix, at + prefix.size())) {
            command.replace(at, readmePrefix.size(), prefix);
        }
        commands.push_back(command);
    }
    return commands;
}

bool Near(std::uint32_t a, std::uint32_t b) {
    for (int shift : {0, 8, 16}) {
        if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 24)
            return false;
    }
    return true;
}

// One machine's PondrellScreen with its session bus, a stand-in system bus and a tray host;
// every output line of the program is kept.
class Machine {
public:
    // machineFolders: folders mounted over the machine's for the program (ChildOptions).
    // boxes: the tray host reads the program's message boxes (through its accessibility).
    Machine(const std::string& name, const TestSupport::NetNamespace& host, const std::string& display,
            const std::string& command,
            const std::vector<std::pair<std::string, std::string>>& machineFolders = {}, bool boxes = false)
        : folder_("pondrell-readme-" + name) {
        bus_ = std::make_unique<TestSupport::DBusDaemon>(folder_.Path());
        fs::create_directory(folder_ / "system");
        systemBus_ = std::make_unique<TestSupport::DBusDaemon>(folder_ / "system");
        TestSupport::MakeSessionFolders(folder_.Path());
        std::vector<std::string> probe = {"env", "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address(), ProgramAsanOptions(),
                                          TRAY_PROBE_PROGRAM};
        if (boxes) probe.push_back("--boxes");
        probe_ = std::make_unique<ChildProcess>(probe);
        if (!WaitForProbe("ready", 20s)) throw std::runtime_error("TrayProbe did not start");
        // In a sanitizer build: Mesa's software GL keeps blocks of its own after the render
        // window closed, as in the render window's tests.
        std::ofstream(folder_ / "leaks") << "leak:libGLX_mesa.so\nleak:swrast_dri.so\n";
        std::vector<std::string> argv =
            TestSupport::SessionEnvironment(folder_.Path(), display, bus_->Address());
        if (boxes) argv.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
        argv.insert(argv.end(), {"DBUS_SYSTEM_BUS_ADDRESS=" + systemBus_->Address(), "QT_QPA_PLATFORM=xcb",
                                 "PONDRELL_DEBUG_OUTPUT=1", ProgramAsanOptions(),
                                 "LSAN_OPTIONS=suppressions=" + (folder_ / "leaks").string(), "/bin/sh", "-c",
                                 "exec " + command + " 2>&1"});
        program_ = std::make_unique<ChildProcess>(argv, ChildOptions{host.Path(), name, machineFolders});
        collector_ = std::thread([this] { Collect(); });
    }

    ~Machine() {
        stop_ = true;
        if (collector_.joinable()) collector_.join();
    }

    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = kStepWait,
                 std::size_t from = 0) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!Find(text, from)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // The first line from `from` on that holds the text.
    std::optional<std::string> Find(const std::string& text, std::size_t from = 0) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = from; i < lines_.size(); ++i) {
            if (lines_[i].find(text) != std::string::npos) return lines_[i];
        }
        return std::nullopt;
    }

    std::size_t Mark() {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }

    std::string Tail(std::size_t count = 1000) {
        std::lock_guard lock(mutex_);
        std::string text;
        for (std::size_t i = lines_.size() > count ? lines_.size() - count : 0; i < lines_.size(); ++i) {
            text += lines_[i] + "\n";
        }
        return text;
    }

    bool WaitForProbe(const std::string& text, std::chrono::milliseconds timeout = 20s) {
        for (const auto& line : probeLines_) {
            if (line.find(text) != std::string::npos) return true;
        }
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            const auto line = probe_->ReadLine(200ms);
            if (!line) continue;
            probeLines_.push_back(*line);
            if (line->find(text) != std::string::npos) return true;
        }
        return false;
    }

    // The tray menu's entries as the tray host reads them ("depth|label|enabled|toggle|popup").
    std::vector<std::string> Layout() {
        std::vector<std::string> entries;
        probe_->Write("layout\n");
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            const auto line = probe_->ReadLine(200ms);
            if (!line || *line == "end" || StartsWith(*line, "error")) {
                if (line) break;
                continue;
            }
            if (StartsWith(*line, "entry ")) entries.push_back(line->substr(6));
        }
        return entries;
    }

    // True once the tray host clicked the entry; asked again while the item's menu is
    // missing from the bus for a moment (seen under load).
    bool Click(const std::string& label) {
        const auto end = std::chrono::steady_clock::now() + kStepWait;
        while (std::chrono::steady_clock::now() < end) {
            probe_->Write("click " + label + "\n");
            const auto asked = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < asked) {
                const auto line = probe_->ReadLine(200ms);
                if (!line) continue;
                if (StartsWith(*line, "clicked ")) return true;
                if (StartsWith(*line, "error")) break;
            }
            std::this_thread::sleep_for(500ms);
        }
        return false;
    }

    std::optional<int> WaitForExit(std::chrono::milliseconds timeout) { return program_->Wait(timeout); }
    pid_t Pid() const { return program_->Pid(); }
    // SIGKILL; what the program's children write to its output is still read.
    void Kill() { program_->Kill(); }

    // The message boxes open in the program, "caption|text" each.
    std::vector<std::string> Boxes() {
        std::vector<std::string> boxes;
        probe_->Write("boxes\n");
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            const auto line = probe_->ReadLine(200ms);
            if (!line) continue;
            if (*line == "end" || StartsWith(*line, "error")) break;
            if (StartsWith(*line, "box ")) boxes.push_back(line->substr(4));
        }
        return boxes;
    }

    // True once the program showed the box (within `timeout`) and it was dismissed.
    bool DismissBox(const std::string& box, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::vector<std::string> boxes = Boxes();
            if (std::find(boxes.begin(), boxes.end(), box) != boxes.end()) break;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(200ms);
        }
        probe_->Write("dismiss\n");
        while (std::chrono::steady_clock::now() < end + 20s) {
            const auto line = probe_->ReadLine(200ms);
            if (line && StartsWith(*line, "dismissed ")) return true;
            if (line && StartsWith(*line, "error")) return false;
        }
        return false;
    }

private:
    // The program logs every line to its output; a pipe left unread would stop it.
    void Collect() {
        while (!stop_) {
            const auto line = program_->ReadLine(200ms);
            if (!line) continue;
            std::lock_guard lock(mutex_);
            lines_.push_back(*line);
        }
    }

    TestSupport::TempFolder folder_;
    std::unique_ptr<TestSupport::DBusDaemon> bus_;
    std::unique_ptr<TestSupport::DBusDaemon> systemBus_;
    std::unique_ptr<ChildProcess> probe_;
    std::unique_ptr<ChildProcess> program_;
    std::vector<std::string> probeLines_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::atomic<bool> stop_{false};
    std::thread collector_;
};

// A command of the README run to its end from the checkout: its exit code and output lines.
struct Ran {
    std::optional<int> exitCode;
    std::vector<std::string> lines;
};

Ran RunToEnd(const std::string& command, const std::string& environment = {}) {
    ChildProcess child(
        {"/bin/sh", "-c", "cd \"$0\" && " + environment + " " + command + " 2>&1", PONDRELL_SOURCE_FOLDER});
    Ran ran;
    while (auto line = child.ReadLine(120s)) ran.lines.push_back(*line);
    ran.exitCode = child.Wait(20s);
    return ran;
}

std::string Shown(const Ran& ran) {
    std::string text;
    for (const auto& line : ran.lines) text += "  " + line + "\n";
    return text;
}

// The RandR layout as xrandr reports it: the screen, each output with its place and mode
// when it shows one, the primary, the modes outputs list, and the monitors. Whether an
// output is connected is left out: the dummy video driver reports an output connected from
// the first mode set on it on, whatever a client does later.
std::string XrandrLayout(const std::string& display) {
    const Ran query = RunToEnd("xrandr -display " + display + " --query");
    std::string layout;
    std::set<std::string> modes;
    for (std::string line : query.lines) {
        if (StartsWith(line, " ")) {
            // Which mode is in use shows in the output's line; which is preferred is the
            // driver's.
            std::erase_if(line, [](char c) { return c == '*' || c == '+' || c == ' '; });
            modes.insert(line);
            continue;
        }
        for (const char* status : {" disconnected", " connected"}) {
            if (const auto at = line.find(status); at != std::string::npos)
                line.erase(at, std::strlen(status));
        }
        layout += line + "\n";
    }
    for (const auto& mode : modes) layout += mode + "\n";
    return layout + Shown(RunToEnd("xrandr -display " + display + " --listmonitors"));
}

// The origin of the attached virtual display, from "... origin=<x>,<y> ...".
std::optional<std::pair<int, int>> Origin(const std::string& line) {
    const auto at = line.find(" origin=");
    if (at == std::string::npos) return std::nullopt;
    int x = 0;
    int y = 0;
    char comma = 0;
    std::istringstream in(line.substr(at + 8));
    if (!(in >> x >> comma >> y) || comma != ',') return std::nullopt;
    return std::pair{x, y};
}

// The children of a process whose command line holds `word`.
std::vector<pid_t> ChildrenWith(pid_t pid, const std::string& word) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child = 0; list >> child;) {
            std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
            const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
            if (text.find(word) != std::string::npos) found.push_back(child);
        }
    }
    return found;
}

// Waits up to `timeout` for the RandR layout to be `wanted`; the time it took.
std::optional<std::chrono::milliseconds> LayoutBecomes(const std::string& display, const std::string& wanted,
                                                       std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    while (XrandrLayout(display) != wanted) {
        if (std::chrono::steady_clock::now() - start > timeout) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Everything the test does inside its mount namespace.
void RunInside() {
    ASSERT_EQ(::mount("pondrell-readme-prefix", PONDRELL_INSTALL_PREFIX, "tmpfs", 0, "mode=0755"), 0)
        << "cannot mount a tmpfs over " << PONDRELL_INSTALL_PREFIX << ": " << std::strerror(errno);
    const std::vector<std::string> commands =
        ReadmeCommands("Installing the display service", "Where Extend gets its display");
    ASSERT_FALSE(commands.empty()) << "the README's sections hold no commands";

    const std::string programFolder = std::string(PONDRELL_INSTALL_PREFIX) + "/lib/PondrellScreen";
    const std::string serviceCommand = programFolder + "/PondrellDisplayService";
    const std::string programCommand = programFolder + "/PondrellScreen";
    TestSupport::TempFolder state("pondrell-readme-state");
    std::unique_ptr<TestSupport::NotifySocket> notify;
    std::unique_ptr<ChildProcess> service;
    std::function<std::unique_ptr<ChildProcess>()> startService;
    std::optional<std::string> sender;
    for (const std::string& command : commands) {
        std::cout << "README: " << command << std::endl;
        if (StartsWith(command, "scripts/")) {
            // The suite ran the set-up and made this build before this test.
            continue;
        }
        if (StartsWith(command, "cmake --install ")) {
            const std::string build = command.substr(command.rfind(' ') + 1);
            ASSERT_EQ(build, "build") << "the README installs another build folder";
            const Ran ran = RunToEnd("cmake --install \"" + std::string(PONDRELL_BUILD_FOLDER) + "\"");
            ASSERT_EQ(ran.exitCode, 0) << Shown(ran);
        } else if (command == serviceCommand + " --install") {
            // Never on the machine's systemd: with its bus out of reach this is the run where
            // no systemd runs, which must name the command that starts the service instead.
            const Ran ran =
                RunToEnd(command, "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (state / "no-bus").string());
            ASSERT_EQ(ran.lines.size(), 2u) << Shown(ran);
            EXPECT_EQ(ran.lines[0], "result=2");
            EXPECT_NE(ran.lines[1].find("start the service as root with " + serviceCommand +
                                        " and leave it running"),
                      std::string::npos)
                << ran.lines[1];
        } else if (command == serviceCommand) {
            notify = std::make_unique<TestSupport::NotifySocket>((state / "notify").string());
            startService = [&, command] {
                return std::make_unique<ChildProcess>(std::vector<std::string>{
                    "/bin/sh", "-c", "cd \"$0\" && NOTIFY_SOCKET=" + notify->Path() + " exec " + command + " 2>&1",
                    PONDRELL_SOURCE_FOLDER});
            };
            service = startService();
            ASSERT_TRUE(notify->WaitFor("READY=1", kStepWait)) << "the service did not report ready";
        } else if (command == programCommand) {
            sender = command;
        } else {
            const Ran ran = RunToEnd(command);
            ASSERT_FALSE(ran.lines.empty()) << command;
            EXPECT_TRUE(ran.lines[0] == "result=0" || ran.lines[0] == "result=183") << Shown(ran);
            EXPECT_EQ(ran.exitCode, ran.lines[0] == "result=0" ? 0 : 183) << Shown(ran);
        }
    }
    ASSERT_TRUE(service) << "the README never starts the service where no systemd runs";
    ASSERT_TRUE(sender) << "the README never starts the installed program";

    // The two machines: the sender on an Xorg dummy server (its spare outputs make room for
    // the virtual display), the peer on an Xvfb of its own.
    TestSupport::LinkedHosts hosts;
    hosts.a.AddAddress("va", "fd42::10/64");
    hosts.b.AddAddress("vb", "fd42::11/64");
    TestSupport::XorgDummyServer server;
    const TestSupport::XConnection x(server.Display());
    TestSupport::XvfbServer peerScreen(kWidth, kHeight, 24, ChildOptions{hosts.b.Path(), std::nullopt, {}});
    const std::string before = XrandrLayout(server.Display());
    Machine a("sender", hosts.a, server.Display(), *sender, {}, true);
    // The peer is another machine: a device registry of its own, where no device is switched on.
    const TestSupport::ToolSandbox peerMachine;
    Machine b("receiver", hosts.b, peerScreen.DisplayName(), programCommand, peerMachine.BindMounts());
    for (Machine* machine : {&a, &b}) {
        ASSERT_TRUE(machine->WaitFor("[ShareManager] network status=Ready")) << machine->Tail();
        ASSERT_TRUE(machine->WaitForProbe("registered "));
    }
    const auto listed = std::chrono::steady_clock::now() + 90s;
    for (;;) {
        const auto layout = a.Layout();
        if (std::find(layout.begin(), layout.end(), "1|Extend Screen to receiver|1|-1|1") != layout.end())
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), listed) << "the sender's menu never listed the receiver\n"
                                                            << a.Tail();
        std::this_thread::sleep_for(1s);
    }

    const std::size_t fromExtend = a.Mark();
    ASSERT_TRUE(a.Click("Place Virtual Display on Right"));
    ASSERT_TRUE(a.WaitFor("Extend display attached", kStepWait, fromExtend)) << a.Tail();
    const auto origin = Origin(*a.Find("Extend display attached", fromExtend));
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->first, kWidth) << "right of the primary display";

    // A window on the virtual display, and one of another colour at the same place of the
    // primary display: the peer must show the first.
    const TestSupport::ColourWindow onVirtual(x, static_cast<std::int16_t>(origin->first + 600),
                                              static_cast<std::int16_t>(origin->second + 300), 400,
                                              kOnVirtualColour);
    const TestSupport::ColourWindow onPrimary(x, 600, 300, 400, kOnPrimaryColour);
    bool shown = false;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
        std::vector<std::uint32_t> screen;
        hosts.b.Run([&] {
            TestSupport::RunWithDisplay(peerScreen.DisplayName(), [&] {
                TestSupport::XTestClient client;
                screen = client.RootPixels(0, 0, kWidth, kHeight);
            });
        });
        shown = screen.size() == static_cast<std::size_t>(kWidth) * kHeight &&
                Near(screen[500 * kWidth + 800], kOnVirtualColour) &&
                Near(screen[320 * kWidth + 620], kOnVirtualColour) &&
                !Near(screen[500 * kWidth + 1100], kOnVirtualColour);
        if (!shown) std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(shown) << "the peer never showed the window placed on the virtual display\n"
                       << a.Tail() << b.Tail();

    const std::size_t fromStop = a.Mark();
    ASSERT_TRUE(a.Click("Stop Share Screen"));
    EXPECT_TRUE(a.WaitFor("Extend display detached result=0", kStepWait, fromStop)) << a.Tail();
    EXPECT_TRUE(a.WaitFor("[VirtualDisplayDriver] stopped instance=", kStepWait, fromStop)) << a.Tail();
    EXPECT_EQ(XrandrLayout(server.Display()), before);

    // The display goes during an Extend: the share ends by itself and says so in the Extend
    // box, with the screen as before.
    struct Gone {
        const char* name;
        const char* entry;
        bool restartService;
    };
    for (const Gone& gone : {Gone{"helper killed during Extend Left", "Place Virtual Display on Left", false},
                             Gone{"service restarted during Extend Right", "Place Virtual Display on Right", true}}) {
        SCOPED_TRACE(gone.name);
        const std::size_t from = a.Mark();
        ASSERT_TRUE(a.Click(gone.entry));
        ASSERT_TRUE(a.WaitFor("media transport selected=", kStepWait, from)) << a.Tail();
        const auto start = std::chrono::steady_clock::now();
        if (gone.restartService) {
            ::kill(service->Pid(), SIGTERM);
            ASSERT_EQ(service->Wait(30s), 0);
            service = startService();
        } else {
            const std::vector<pid_t> helpers = ChildrenWith(service->Pid(), "PondrellDisplayHelper");
            ASSERT_EQ(helpers.size(), 1u);
            ::kill(helpers[0], SIGKILL);
        }
        EXPECT_TRUE(a.DismissBox(kExtendEndedBox, 30s)) << a.Tail();
        std::printf("[ figure   ] %s: Extend box %lld ms after\n", gone.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()));
        EXPECT_TRUE(a.Find("Extend display gone", from)) << a.Tail();
        EXPECT_EQ(XrandrLayout(server.Display()), before);
        // The service has its helper again.
        ASSERT_TRUE(notify->WaitFor("READY=1", kStepWait));
    }

    // The program killed during an Extend: its watcher gives the screen back and ends. It
    // outlives the program, which makes it this process's child to reap.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::size_t fromKill = a.Mark();
    ASSERT_TRUE(a.Click("Place Virtual Display on Right"));
    ASSERT_TRUE(a.WaitFor("media transport selected=", kStepWait, fromKill)) << a.Tail();
    const std::vector<pid_t> watchers = ChildrenWith(a.Pid(), "--pondrell-display-watcher");
    ASSERT_EQ(watchers.size(), 1u);
    a.Kill();
    const auto back = LayoutBecomes(server.Display(), before, 20s);
    EXPECT_TRUE(back.has_value()) << XrandrLayout(server.Display());
    std::printf("[ figure   ] program killed during Extend Right: layout back after %lld ms\n",
                static_cast<long long>(back.value_or(std::chrono::milliseconds(-1)).count()));
    const auto reapBy = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    while (::waitpid(watchers[0], &status, WNOHANG) != watchers[0] && std::chrono::steady_clock::now() < reapBy) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(watchers[0]))) << "the watcher did not end";
    EXPECT_TRUE(a.WaitFor("restored the screen after the program's abnormal end", 10s, fromKill)) << a.Tail();

    EXPECT_TRUE(b.Click("Quit"));
    EXPECT_EQ(b.WaitForExit(30s), 0) << b.Tail();
    ::kill(service->Pid(), SIGTERM);
    EXPECT_TRUE(notify->WaitFor("STATUS=stopped error=0", 30s));
    EXPECT_EQ(service->Wait(30s), 0);
}

TEST(ReadmeExtendSetUp, TheReadmesCommandsMakeExtendWorkAndTheStopGivesTheLayoutBack) {
    if (std::getenv(kInsideVariable) != nullptr) {
        RunInside();
        return;
    }
    PONDRELL_REQUIRE_NETNS();
    SKIP_WITHOUT_XORG_DUMMY();
    for (const char* folder : {PONDRELL_SOURCE_FOLDER, PONDRELL_BUILD_FOLDER}) {
        const std::string path = fs::weakly_canonical(folder).string();
        if (StartsWith(path + "/", std::string(PONDRELL_INSTALL_PREFIX) + "/")) {
            GTEST_SKIP() << folder
                         << " lies under the install prefix, which the test covers with an empty folder";
        }
    }
    // The second run of this test, in a mount namespace where the tools' machine folders are
    // the sandbox's and every process the commands start shares the empty prefix.
    const TestSupport::ToolSandbox sandbox;
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    ChildOptions options;
    options.bindMounts = sandbox.BindMounts();
    ChildProcess inside(
        {"env", std::string(kInsideVariable) + "=1", fs::read_symlink("/proc/self/exe").string(),
         std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
        options);
    std::string output;
    std::optional<int> exitCode;
    const auto end = std::chrono::steady_clock::now() + 280s;
    while (!exitCode && std::chrono::steady_clock::now() < end) {
        if (auto line = inside.ReadLine(200ms)) output += *line + "\n";
        exitCode = inside.Wait(0ms);
    }
    while (auto line = inside.ReadLine(1s)) output += *line + "\n";
    std::cout << output;
    ASSERT_TRUE(exitCode) << "still running after 280 s";
    EXPECT_EQ(*exitCode, 0);
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos);
}

}  // namespace

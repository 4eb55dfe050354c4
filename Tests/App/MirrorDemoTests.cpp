// Two real PondrellScreen programs, each in a network namespace of its own with its own host
// name, X server, message bus and tray host: the first mirrors its screen to the second
// through its tray menu, as scripts/run shows it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/Desktop/DBusDaemon.h"
#include "Support/Desktop/DesktopSession.h"
#include "Support/Net/NetNamespace.h"
#include "Support/TempFolder.h"
#include "Support/X11/XvfbServer.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::ChildOptions;
using TestSupport::ChildProcess;

std::string ProgramAsanOptions() {
    const char* own = std::getenv("ASAN_OPTIONS");
    // libxkbcommon-x11 strndup()s a keymap name from a buffer without a NUL.
    return std::string("ASAN_OPTIONS=") + (own != nullptr ? own : "") + ":strict_string_checks=0";
}

// One machine: its program and tray host, whose output lines are all kept.
class Instance {
public:
    Instance(std::string name, const TestSupport::NetNamespace& host, const std::string& settings)
        : name_(std::move(name)), host_(host), folder_("pondrell-mirror-" + name_) {
        xvfb_ = std::make_unique<TestSupport::XvfbServer>(1920, 1080, 24, ChildOptions{host_.Path(), std::nullopt, {}});
        bus_ = std::make_unique<TestSupport::DBusDaemon>(folder_.Path());
        // Stands for the system bus, where logind announces a shutdown.
        std::filesystem::create_directory(folder_ / "system");
        systemBus_ = std::make_unique<TestSupport::DBusDaemon>(folder_ / "system");
        TestSupport::MakeSessionFolders(folder_.Path());
        std::filesystem::create_directories(folder_ / "config" / "PondrellScreen");
        std::ofstream(folder_ / "config" / "PondrellScreen" / "settings.conf") << settings;
        probe_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "env", "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address(), "DBUS_SYSTEM_BUS_ADDRESS=" + systemBus_->Address(),
            ProgramAsanOptions(), TRAY_PROBE_PROGRAM});
        if (!WaitForProbe("ready", 10s)) throw std::runtime_error("TrayProbe did not start");
        std::vector<std::string> argv =
            TestSupport::SessionEnvironment(folder_.Path(), xvfb_->DisplayName(), bus_->Address());
        argv.insert(argv.end(), {"DBUS_SYSTEM_BUS_ADDRESS=" + systemBus_->Address(), "QT_QPA_PLATFORM=xcb",
                                 "PONDRELL_DEBUG_OUTPUT=1", ProgramAsanOptions(), "/bin/sh", "-c",
                                 "exec \"$0\" 2>&1", PONDRELL_SCREEN_PROGRAM});
        program_ = std::make_unique<ChildProcess>(argv, ChildOptions{host_.Path(), name_, {}});
        collector_ = std::thread([this] { CollectProgramLines(); });
    }

    ~Instance() {
        stop_ = true;
        if (collector_.joinable()) collector_.join();
    }

    bool WaitForProgram(const std::string& text, std::chrono::milliseconds timeout = 60s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!ProgramSaid(text)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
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
    // The program's last lines about sharing, for a failure's message.
    std::string Tail(std::size_t count = 40) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> kept;
        for (const auto& line : programLines_) {
            if (line.find("[Discovery]") == std::string::npos && line.find("[Network]") == std::string::npos) {
                kept.push_back(line);
            }
        }
        std::string text;
        for (std::size_t i = kept.size() > count ? kept.size() - count : 0; i < kept.size(); ++i) text += kept[i] + "\n";
        return text;
    }

    // The text of the last line the program wrote, without its time stamps.
    std::string LastLine() {
        std::lock_guard lock(mutex_);
        if (programLines_.empty()) return {};
        const std::string& line = programLines_.back();
        const auto text = line.find("[Pondrell Screen]");
        return text == std::string::npos ? line : line.substr(text);
    }
    // The program's day files as they are on disk.
    std::string LogsOnDisk() const {
        std::string text;
        const auto logs = folder_ / "state" / "PondrellScreen" / "Logs";
        if (!std::filesystem::exists(logs)) return text;
        for (const auto& entry : std::filesystem::directory_iterator(logs)) {
            std::ifstream in(entry.path());
            text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return text;
    }
    // Sends a tray host command and waits for the answer line that starts with `answer`.
    bool AskProbe(const std::string& command, const std::string& answer) {
        probe_->Write(command + "\n");
        return WaitForProbe(answer);
    }

    std::size_t ProgramCount(const std::string& text) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(programLines_.begin(), programLines_.end(), [&text](const auto& line) {
            return line.find(text) != std::string::npos;
        }));
    }

    bool ProgramSaid(const std::string& text) {
        std::lock_guard lock(mutex_);
        return std::any_of(programLines_.begin(), programLines_.end(),
                           [&text](const auto& line) { return line.find(text) != std::string::npos; });
    }

    // The tray menu's entries as the tray host reads them ("depth|label|enabled|toggle|popup").
    std::vector<std::string> Layout() {
        std::vector<std::string> entries;
        probe_->Write("layout\n");
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            const auto line = probe_->ReadLine(200ms);
            if (!line) continue;
            if (*line == "end" || line->rfind("error", 0) == 0) break;
            if (line->rfind("entry ", 0) == 0) entries.push_back(line->substr(6));
        }
        return entries;
    }

    // "clicked <id>", else the tray host's last error, or empty when it did not answer. The
    // item's menu may be missing from the bus for a moment (seen under load): asked again.
    std::string Click(const std::string& label, std::chrono::milliseconds timeout = 60s) {
        std::string answer;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            probe_->Write("click " + label + "\n");
            const auto asked = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < asked) {
                const auto line = probe_->ReadLine(200ms);
                if (!line) continue;
                if (line->rfind("clicked ", 0) == 0) return *line;
                if (line->rfind("error", 0) == 0) {
                    answer = *line;
                    break;
                }
            }
            std::this_thread::sleep_for(500ms);
        }
        return answer;
    }

    std::optional<int> WaitForExit(std::chrono::milliseconds timeout) { return program_->Wait(timeout); }

    // The bus name under which the tray item registered, once it did.
    std::string ItemService() {
        if (!WaitForProbe("registered ")) return {};
        for (const auto& line : probeLines_) {
            if (line.rfind("registered ", 0) == 0) return line.substr(11);
        }
        return {};
    }
    // A program on this machine's session bus.
    std::unique_ptr<ChildProcess> RunOnBus(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"env", "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address(), ProgramAsanOptions()});
        return std::make_unique<ChildProcess>(argv);
    }

    // A program on this machine's screen, inside its namespace.
    std::unique_ptr<ChildProcess> RunOnScreen(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"env", "DISPLAY=" + xvfb_->DisplayName(), ProgramAsanOptions()});
        return std::make_unique<ChildProcess>(argv, ChildOptions{host_.Path(), std::nullopt, {}});
    }

private:
    // The program logs every line to its output; a pipe left unread would stop it.
    void CollectProgramLines() {
        while (!stop_) {
            const auto line = program_->ReadLine(200ms);
            if (!line) continue;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
            std::lock_guard lock(mutex_);
            programLines_.push_back(std::to_string(ms) + " " + *line);
        }
    }

    std::string name_;
    const TestSupport::NetNamespace& host_;
    TestSupport::TempFolder folder_;
    std::unique_ptr<TestSupport::XvfbServer> xvfb_;
    std::unique_ptr<TestSupport::DBusDaemon> bus_;
    std::unique_ptr<TestSupport::DBusDaemon> systemBus_;
    std::unique_ptr<ChildProcess> probe_;
    std::unique_ptr<ChildProcess> program_;
    std::vector<std::string> probeLines_;
    std::mutex mutex_;
    std::vector<std::string> programLines_;
    std::atomic<bool> stop_{false};
    std::thread collector_;
};

bool Lists(const std::vector<std::string>& entries, const std::string& entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

TEST(MirrorDemoTest, TheSenderMirrorsThroughItsMenuAndTheFifthMirrorPromptsForFeedback) {
    PONDRELL_REQUIRE_NETNS();
#if defined(__SANITIZE_ADDRESS__)
    // Instrumented, the receiver's render window needs longer to come up than the engine
    // waits for it, and the receiver refuses the share.
    GTEST_SKIP() << "the render window does not start in time in a sanitizer build";
#endif
    TestSupport::LinkedHosts hosts;
    hosts.a.AddAddress("va", "fd42::10/64");
    hosts.b.AddAddress("vb", "fd42::11/64");
    Instance sender("sender", hosts.a,
                    "[Software\\PondrellScreen]\nShowVideoInfo=dword:1\n"
                    "[Software\\Pondrell\\Pondrell Screen]\nSuccessfulMirrorCount=qword:4\n");
    Instance receiver("receiver", hosts.b, "");
    for (Instance* instance : {&sender, &receiver}) {
        ASSERT_TRUE(instance->WaitForProgram("[ShareManager] network status=Ready"));
        // Asking for the menu before the item registered would leave both sides waiting.
        ASSERT_TRUE(instance->WaitForProbe("registered "));
    }
    auto painter = sender.RunOnScreen({LATENCY_PROBE_PROGRAM, "paint"});

    const auto found = std::chrono::steady_clock::now() + 60s;
    while (!Lists(sender.Layout(), "1|Mirror Screen to receiver|1|-1|0")) {
        ASSERT_LT(std::chrono::steady_clock::now(), found) << "the sender's menu never listed the receiver";
        std::this_thread::sleep_for(1s);
    }
    ASSERT_EQ(sender.Click("Mirror Screen to receiver").rfind("clicked ", 0), 0u);

    // The receiver's screen shows the sender's time blocks.
    const auto shown = std::chrono::steady_clock::now() + 90s;
    for (;;) {
        auto reader = receiver.RunOnScreen({LATENCY_PROBE_PROGRAM, "read", "--seconds", "1"});
        if (reader->Wait(20s) == 0) break;
        ASSERT_LT(std::chrono::steady_clock::now(), shown)
            << "no picture of the sender reached the receiver\n" << sender.Tail() << receiver.Tail();
    }

    ASSERT_EQ(sender.Click("Stop Share Screen").rfind("clicked ", 0), 0u);
    EXPECT_TRUE(sender.WaitForProgram("[UI] showing one-time feedback prompt after 5 successful mirrors", 30s));
    EXPECT_TRUE(sender.ProgramSaid("[UI] Mirror requested target=\"receiver\" localSource=1920x1080"));
    EXPECT_TRUE(sender.ProgramSaid("[ShareManager] Mirror sender negotiation started"));
    EXPECT_TRUE(sender.ProgramSaid("[ShareManager] StopShareScreen requested"));

    // The sender's session ends (logind prepares the shutdown, no session manager runs): it
    // takes the Quit path, with the log on disk up to its last line.
    std::string last;
    for (std::string seen = sender.LastLine(); seen != last; seen = sender.LastLine()) {
        last = seen;
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(sender.AskProbe("shutdown", "shutdown sent"));
    EXPECT_EQ(sender.WaitForExit(30s), 0) << sender.Tail();
    EXPECT_NE(sender.LogsOnDisk().find(last), std::string::npos) << last;
    EXPECT_NE(sender.LogsOnDisk().find("[ShareManager] UninitializeNetwork requested"), std::string::npos);

    const std::string answer = receiver.Click("Quit");
    EXPECT_EQ(answer.rfind("clicked ", 0), 0u) << answer;
    EXPECT_EQ(receiver.WaitForExit(30s), 0) << receiver.Tail();
}

// Figures, run by hand (--gtest_also_run_disabled_tests; `taskset -c 0,1` for two cores):
// the time from the menu click to the first picture on the receiver, with the sender
// started 30 s before, and the longest wait for the sender's tray item to answer a call
// (made on its UI thread) from the item's registration through the first Mirror.
TEST(MirrorDemoTest, DISABLED_FiguresOfTheFirstMirrorThirtySecondsAfterStart) {
    PONDRELL_REQUIRE_NETNS();
    TestSupport::LinkedHosts hosts;
    hosts.a.AddAddress("va", "fd42::10/64");
    hosts.b.AddAddress("vb", "fd42::11/64");
    const auto started = std::chrono::steady_clock::now();
    Instance sender("sender", hosts.a, "");
    Instance receiver("receiver", hosts.b, "");
    const std::string item = sender.ItemService();
    ASSERT_FALSE(item.empty());
    auto pinger = sender.RunOnBus({TRAY_PROBE_PROGRAM, "--ping", item, "40"});
    for (Instance* instance : {&sender, &receiver}) {
        ASSERT_TRUE(instance->WaitForProgram("[ShareManager] network status=Ready"));
        ASSERT_TRUE(instance->WaitForProbe("registered "));
    }
    auto painter = sender.RunOnScreen({LATENCY_PROBE_PROGRAM, "paint"});
    while (!Lists(sender.Layout(), "1|Mirror Screen to receiver|1|-1|0")) {
        ASSERT_LT(std::chrono::steady_clock::now(), started + 30s) << "the sender's menu never listed the receiver";
        std::this_thread::sleep_for(1s);
    }
    std::this_thread::sleep_until(started + 30s);
    auto reader = receiver.RunOnScreen({LATENCY_PROBE_PROGRAM, "read", "--seconds", "20"});
    std::this_thread::sleep_for(500ms);
    const auto click = std::chrono::steady_clock::now();
    ASSERT_EQ(sender.Click("Mirror Screen to receiver").rfind("clicked ", 0), 0u);
    ASSERT_TRUE(reader->Wait(60s).has_value());
    std::uint64_t first = 0;
    while (const auto line = reader->ReadLine(1s)) {
        std::printf("receiver: %s\n", line->c_str());
        if (line->rfind("first frame seen at monotonic us: ", 0) == 0) first = std::stoull(line->substr(34));
    }
    ASSERT_NE(first, 0u) << sender.Tail() << receiver.Tail();
    const auto clickUs = std::chrono::duration_cast<std::chrono::microseconds>(click.time_since_epoch()).count();
    std::printf("[ figure   ] menu click to first picture on the receiver: %.0f ms\n",
                (static_cast<double>(first) - static_cast<double>(clickUs)) / 1000.0);
    if (std::getenv("PONDRELL_FIGURES_LINES") != nullptr) std::printf("%s\n%s\n", sender.Tail(400).c_str(), receiver.Tail(400).c_str());
    std::printf("[ figure   ] click at-ms %lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(click.time_since_epoch()).count()));
    // Read as it comes: a pinger that stalls still shows what it measured.
    const auto pingEnd = std::chrono::steady_clock::now() + 60s;
    while (!pinger->Wait(0ms).has_value() && std::chrono::steady_clock::now() < pingEnd) {
        if (const auto line = pinger->ReadLine(200ms)) std::printf("[ figure   ] sender's UI thread: %s\n", line->c_str());
    }
    while (const auto line = pinger->ReadLine(1s)) std::printf("[ figure   ] sender's UI thread: %s\n", line->c_str());
    ASSERT_TRUE(pinger->Wait(0ms).has_value());
    ASSERT_EQ(sender.Click("Stop Share Screen").rfind("clicked ", 0), 0u);
    for (Instance* instance : {&sender, &receiver}) {
        EXPECT_EQ(instance->Click("Quit").rfind("clicked ", 0), 0u);
        EXPECT_EQ(instance->WaitForExit(30s), 0);
    }
}

}  // namespace

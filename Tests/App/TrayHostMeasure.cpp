// Measures how the program's UI thread answers while its tray icon is redrawn over and over
// beside a tray host that reads the item's menu whenever the item announces a new icon or
// tooltip and answers nothing else meanwhile. The real PondrellScreen runs in a network
// namespace of its own with its own X server, bus and folders; the icon is redrawn through
// the program's own path, the desktop's colour scheme (TrayProbe --updates, each change once
// the icon for the one before was announced), while TrayProbe --ping reads the item's
// tooltip over and over, a call the UI thread answers.
//     TrayHostMeasure [updates]   (default 1000) with each host: "probe", TrayProbe as the
//                                 host with --layout-on-change, then "lxqt-panel"
//     TrayHostMeasure --smoke     20 updates with each; fails unless every update came
//                                 through, every menu read was answered and the program ends
// Figures per host: the pinger's answers (count, median, slowest, how many over 100 ms),
// the updates' run time and, for the probe, its menu reads (count, failed, slowest).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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

namespace {

using namespace std::chrono_literals;
using TestSupport::ChildOptions;
using TestSupport::ChildProcess;

// The next line starting with `prefix` (or "error"); empty when none comes in time.
std::string NextLineStarting(ChildProcess& child, const std::string& prefix,
                             std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const auto line = child.ReadLine(200ms);
        if (line && (line->rfind(prefix, 0) == 0 || line->rfind("error", 0) == 0)) return *line;
    }
    return {};
}

using TestSupport::ProgramAsanOptions;

// What TrayProbe --ping said so far.
struct PingReading {
    bool started = false;     // "ping started": the first answer came
    std::string summary;      // "ping calls <n> max-ms <x> median-ms <y> failed <f>"
    int over100 = 0;          // answers slower than 100 ms
    std::string firstError;   // the first call that failed, named

    void Take(const std::string& line) {
        if (line == "ping started") started = true;
        if (line.rfind("error", 0) == 0 && firstError.empty()) firstError = line;
        const auto took = line.find(" took-ms ");
        if (line.rfind("ping slow", 0) == 0 && took != std::string::npos && std::atof(line.c_str() + took + 9) > 100) {
            ++over100;
        }
        if (line.rfind("ping calls", 0) == 0) summary = line;
    }
};

struct Result {
    std::string failure;
    std::string ping;     // "ping calls <n> max-ms <x> median-ms <y> failed <f>"
    int over100 = 0;      // answers slower than 100 ms
    std::string updates;  // "updates sent <n> seen <m> missed <k> took-ms <t>"
    std::string layouts;  // "layouts <n> failed <f> max-ms <x>" (the probe only)
};

Result Measure(bool lxqtPanel, int count) {
    Result result;
    const TestSupport::TempFolder folder{"pondrell-tray-host-measure"};
    const TestSupport::NetNamespace space;
    const TestSupport::XvfbServer xvfb(1280, 800, 24, ChildOptions{space.Path(), std::nullopt, {}});
    const TestSupport::DBusDaemon bus(folder.Path());
    TestSupport::MakeSessionFolders(folder.Path());
    const std::vector<std::string> session =
        TestSupport::SessionEnvironment(folder.Path(), xvfb.DisplayName(), bus.Address());
    const auto probeTool = [&](const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {"env", "DBUS_SESSION_BUS_ADDRESS=" + bus.Address(),
                                         ProgramAsanOptions(), TRAY_PROBE_PROGRAM};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<ChildProcess>(argv);
    };

    std::unique_ptr<ChildProcess> host;
    if (lxqtPanel) {
        const auto config = folder / "panel.conf";
        std::ofstream(config)
            << "[General]\n__userfile__=true\npanels=panel1\n\n"
               "[panel1]\nposition=Bottom\npanelSize=32\niconSize=22\nplugins=statusnotifier\n"
               "lockPanel=true\nwidth=100\nwidth-percent=true\n\n"
               "[statusnotifier]\ntype=statusnotifier\n";
        std::vector<std::string> argv = session;
        argv.insert(argv.end(), {"QT_QPA_PLATFORM=xcb", "/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>&1",
                                 "lxqt-panel", "-c", config.string()});
        host = std::make_unique<ChildProcess>(argv, ChildOptions{space.Path(), std::nullopt, {}});
    } else {
        host = probeTool({"--layout-on-change"});
        if (NextLineStarting(*host, "ready", 10s) != "ready") {
            result.failure = "TrayProbe did not start";
            return result;
        }
    }

    std::vector<std::string> argv = session;
    argv.insert(argv.end(), {"QT_QPA_PLATFORM=xcb", "PONDRELL_DEBUG_OUTPUT=1", ProgramAsanOptions(),
                             "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", PONDRELL_SCREEN_PROGRAM});
    ChildProcess program(argv, ChildOptions{space.Path(), "traymeasure", {}});
    const std::string added = "[UI] tray icon update state=no-devices hasConnectableDevices=NO result=YES";
    bool shown = false;
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         !shown && std::chrono::steady_clock::now() < end;) {
        const auto line = program.ReadLine(200ms);
        shown = line && line->find(added) != std::string::npos;
    }
    if (!shown) {
        result.failure = "the icon was not added";
        return result;
    }
    // The item's name on the bus, once the host has it.
    std::string item;
    std::string itemsError;
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         item.empty() && std::chrono::steady_clock::now() < end;) {
        auto items = probeTool({"--items"});
        const std::string line = NextLineStarting(*items, "items", 10s);
        if (line.rfind("items :", 0) == 0) item = line.substr(6, line.find(' ', 6) - 6);
        if (line.rfind("error", 0) == 0) itemsError = line;
        if (item.empty()) std::this_thread::sleep_for(100ms);
    }
    if (item.empty()) {
        result.failure = "no item registered with the host" + (itemsError.empty() ? "" : " (last: " + itemsError + ")");
        return result;
    }

    // The updates start once the pinger has its first answer, so that it measures them all.
    auto pinger = probeTool({"--ping", item, "3600"});
    PingReading ping;
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         !ping.started && std::chrono::steady_clock::now() < end;) {
        if (const auto line = pinger->ReadLine(200ms)) ping.Take(*line);
    }
    if (!ping.started) {
        result.failure = "the pinger got no answer" + (ping.firstError.empty() ? "" : ": " + ping.firstError);
        return result;
    }
    auto updates = probeTool({"--updates", std::to_string(count)});
    result.updates = NextLineStarting(*updates, "updates", std::chrono::seconds(120 + count / 5));
    pinger->Write("stop\n");
    // The longest call ends within 7 s (the probe's bound).
    for (const auto end = std::chrono::steady_clock::now() + 20s;
         ping.summary.empty() && std::chrono::steady_clock::now() < end;) {
        if (const auto line = pinger->ReadLine(200ms)) ping.Take(*line);
    }
    result.ping = ping.summary;
    result.over100 = ping.over100;
    if (!lxqtPanel) {
        host->Write("layouts\n");
        result.layouts = NextLineStarting(*host, "layouts", 10s);
    }
    ::kill(program.Pid(), SIGTERM);
    const auto exitCode = program.Wait(20s);
    if (result.updates.find(" missed 0 ") == std::string::npos) {
        result.failure = "updates: " + (result.updates.empty() ? std::string("no summary") : result.updates);
    } else if (!lxqtPanel && result.layouts.find(" failed 0 ") == std::string::npos) {
        result.failure = "menu reads: " + (result.layouts.empty() ? std::string("no summary") : result.layouts);
    } else if (ping.summary.empty()) {
        const auto pingerExit = pinger->Wait(0ms);
        result.failure = "no ping summary: the pinger " +
                         (pingerExit ? "ended with " + std::to_string(*pingerExit) : std::string("still runs")) +
                         (ping.firstError.empty() ? "" : "; " + ping.firstError);
    } else if (ping.summary.find(" failed 0") == std::string::npos) {
        result.failure = "ping: " + ping.summary + "; " + ping.firstError;
    } else if (exitCode != 0) {
        result.failure = exitCode ? "the program ended with " + std::to_string(*exitCode) + " after SIGTERM"
                                  : std::string("the program still ran 20 s after SIGTERM");
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string reason = TestSupport::NetNamespaceUnavailableReason();
    if (!reason.empty()) {
        std::printf("skipped: %s\n", reason.c_str());
        return 0;
    }
    const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    const int count = smoke ? 20 : (argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000);
    bool allOk = true;
    for (const bool lxqtPanel : {false, true}) {
        const Result result = Measure(lxqtPanel, count);
        const char* host = lxqtPanel ? "lxqt-panel" : "probe";
        if (!result.failure.empty()) {
            std::printf("host=%s failed: %s\n", host, result.failure.c_str());
            allOk = false;
            continue;
        }
        std::printf("host=%s %s | %s | answers over 100 ms: %d%s%s\n", host, result.updates.c_str(),
                    result.ping.c_str(), result.over100, result.layouts.empty() ? "" : " | ",
                    result.layouts.c_str());
    }
    return allOk ? 0 : 1;
}

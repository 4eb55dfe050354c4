// Measures how long Quit takes while the web service stalls in the middle of an answer: the
// real PondrellScreen runs in a network namespace of its own with its own X server, bus
// and folders, its web service (and so its update feed) on a loopback HTTPS server there.
// Once the server has sent half of a body and stalls, the test tray host clicks Quit; the
// figure is the time from the click to the program's exit. The click comes after the
// start-up's video capability probe, which shutdown would otherwise wait for.
//     QuitMeasure [rounds]     (default 5) both cases, each round a fresh program
//     QuitMeasure --smoke      one round of each; fails unless the program ends with 0
//     QuitMeasure --trace      one round of each, printing the program's lines after the
//                              click with their time since it
// Cases: "feed" stalls only the update feed (the usage reports are answered), "all" stalls
// every answer (the first transfer mid-body, the others wait for the server's handshake).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/Desktop/DBusDaemon.h"
#include "Support/Desktop/DesktopSession.h"
#include "Support/Net/HttpsTestServer.h"
#include "Support/Net/NetNamespace.h"
#include "Support/TempFolder.h"
#include "Support/X11/XvfbServer.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::ChildOptions;
using TestSupport::ChildProcess;

constexpr char kFeedPath[] = "/screen/windows/appupdate.xml";

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WaitForLine(ChildProcess& child, const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const auto line = child.ReadLine(200ms);
        if (line && line->find(text) != std::string::npos) return true;
    }
    return false;
}

TestSupport::HttpsTestReply StallMidBody() {
    TestSupport::HttpsTestReply reply;
    reply.body = std::string(8000, ' ');
    reply.stallMidBody = true;
    return reply;
}

struct Round {
    bool ok = false;
    int exitCode = -1;
    double quitMs = 0;
    std::string failure;
};

Round Measure(bool stallEverything, bool trace) {
    Round round;
    const TestSupport::TempFolder folder{"pondrell-quit-measure"};
    const TestSupport::NetNamespace space;
    const TestSupport::XvfbServer xvfb(1280, 800, 24, ChildOptions{space.Path(), std::nullopt, {}});
    const TestSupport::DBusDaemon bus(folder.Path());
    TestSupport::MakeSessionFolders(folder.Path());

    auto server = space.Run([] { return std::make_unique<TestSupport::HttpsTestServer>(); });
    if (stallEverything) {
        server->SetReply(StallMidBody());
    } else {
        server->SetReply({200, "{}", {}, false});
        server->SetReplyFor(kFeedPath, StallMidBody());
    }
    std::filesystem::create_directories(folder / "config" / "PondrellScreen");
    std::ofstream(folder / "config" / "PondrellScreen" / "settings.conf")
        << "[Software\\PondrellScreen]\nWebServiceOrigin=sz:" << server->Origin() << "\n";
    // The program trusts the test CA through its own view of the system's bundle.
    const auto certificates = folder / "certs";
    std::filesystem::create_directory(certificates);
    std::ofstream(certificates / "ca-certificates.crt")
        << ReadFile("/etc/ssl/certs/ca-certificates.crt") << ReadFile(TestSupport::HttpsTestServer::CaFile());

    ChildProcess probe({"env", "DBUS_SESSION_BUS_ADDRESS=" + bus.Address(), TRAY_PROBE_PROGRAM});
    if (!WaitForLine(probe, "ready", 10s)) {
        round.failure = "TrayProbe did not start";
        return round;
    }
    std::vector<std::string> argv = TestSupport::SessionEnvironment(folder.Path(), xvfb.DisplayName(), bus.Address());
    argv.insert(argv.end(), {"QT_QPA_PLATFORM=xcb", "PONDRELL_DEBUG_OUTPUT=1", "/bin/sh", "-c",
                             "exec \"$0\" \"$@\" 2>&1", PONDRELL_SCREEN_PROGRAM});
    ChildProcess program(argv, ChildOptions{space.Path(), "quitmeasure", {{certificates.string(), "/etc/ssl/certs"}}});
    if (!WaitForLine(program, "[ShareManager] network status=Ready", 30s) || !WaitForLine(probe, "registered ", 10s)) {
        round.failure = "the program did not come up";
        return round;
    }
    // Start-up probes the video devices on a thread that shutdown joins; a Quit during that
    // probe waits for it, which is not what is measured here.
    if (!WaitForLine(program, "receiver capability cache ready", 60s)) {
        round.failure = "the capability probe did not end";
        return round;
    }
    if (!server->WaitForStalls(1, 30s)) {
        round.failure = "no transfer reached the stalling server";
        return round;
    }
    const auto clicked = std::chrono::steady_clock::now();
    probe.Write("click Quit\n");
    // Beyond the feed's own 30 s time-out a Quit would only end through it.
    if (trace) {
        while (const auto line = program.ReadLine(25s)) {
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - clicked).count();
            std::printf("%7.1f ms  %s\n", ms, line->c_str());
        }
    }
    const auto exitCode = program.Wait(25s);
    round.quitMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - clicked).count();
    if (!exitCode) {
        round.failure = "the program was still running 25 s after Quit";
        return round;
    }
    round.exitCode = *exitCode;
    round.ok = *exitCode == 0;
    if (!round.ok) round.failure = "exit code " + std::to_string(*exitCode);
    return round;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string reason = TestSupport::NetNamespaceUnavailableReason();
    if (!reason.empty()) {
        std::printf("skipped: %s\n", reason.c_str());
        return 0;
    }
    const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    const bool trace = argc > 1 && std::string(argv[1]) == "--trace";
    const int rounds = smoke || trace ? 1 : (argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
    bool allOk = true;
    for (const bool stallEverything : {false, true}) {
        std::vector<double> times;
        for (int i = 0; i < rounds; ++i) {
            const Round round = Measure(stallEverything, trace);
            if (!round.ok) {
                std::printf("%s round %d failed: %s\n", stallEverything ? "all" : "feed", i + 1, round.failure.c_str());
                allOk = false;
                continue;
            }
            times.push_back(round.quitMs);
        }
        std::sort(times.begin(), times.end());
        std::printf("case=%s rounds=%zu", stallEverything ? "all" : "feed", times.size());
        if (!times.empty()) {
            std::printf(" quit-to-exit ms: min=%.0f median=%.0f max=%.0f", times.front(), times[times.size() / 2],
                        times.back());
        }
        std::printf("\n");
    }
    return allOk ? 0 : 1;
}

// Measures how long Quit takes, from the test tray host's click to the program's exit, with
// the real PondrellScreen in a network namespace of its own with its own X server, bus and
// folders. Each round is a fresh program.
//     QuitMeasure [rounds] [case...]   (default 5 rounds of every case)
//     QuitMeasure --smoke              one round of each case ("early" clicks as soon as it can);
//                                      fails unless every program ends with 0
//     QuitMeasure --trace [case...]    one round, printing the program's lines with their time
//                                      from the click
// Cases:
//     feed     the web service (and so the update feed) stalls mid-body; the other answers come
//     all      every answer of the web service stalls (the first transfer mid-body, the others
//              wait for the server's handshake)
//     early    Quit at a random point of the first 15 s after the program started (no sooner
//              than its menu can be clicked), while the start-up's capability probes may run
//     connect  Quit at a random point of a Mirror's connect to a peer that stopped answering:
//              a second program on a linked host is listed, then its packets vanish
//     listed-quit, listed-term    Quit, or SIGTERM, while a second program on a linked host
//                                 is listed in the menu
//     mirror-quit, mirror-term    the same during a Mirror to that program, once its media
//                                 transport was chosen
// Every round ends with the program's shutdown stages (its "shutdown stage=" lines).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/Desktop/DBusDaemon.h"
#include "Support/Desktop/DesktopSession.h"
#include "Support/Net/HttpsTestServer.h"
#include "Support/Net/NetNamespace.h"
#include "Support/ProgramAsanOptions.h"
#include "Support/TempFolder.h"
#include "Support/X11/XvfbServer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TestSupport::ChildOptions;
using TestSupport::ChildProcess;
using TestSupport::ProgramAsanOptions;

constexpr char kFeedPath[] = "/screen/windows/appupdate.xml";
// Beyond the feed's own 30 s time-out a Quit would only end through it.
constexpr auto kExitWait = 25s;

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One machine: its X server, session bus, test tray host and program. The program's lines
// are collected as they come (a pipe left unread would stop its logging).
class Machine {
public:
    Machine(const TestSupport::NetNamespace& space, const std::string& hostName, const std::string& settings,
            std::vector<std::pair<std::string, std::string>> bindMounts = {})
        : folder_("pondrell-quit-measure"),
          xvfb_(1280, 800, 24, ChildOptions{space.Path(), std::nullopt, {}}),
          bus_(folder_.Path()) {
        TestSupport::MakeSessionFolders(folder_.Path());
        std::filesystem::create_directories(folder_ / "config" / "PondrellScreen");
        std::ofstream(folder_ / "config" / "PondrellScreen" / "settings.conf") << settings;
        probe_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "env", "DBUS_SESSION_BUS_ADDRESS=" + bus_.Address(), ProgramAsanOptions(), TRAY_PROBE_PROGRAM});
        if (!ProbeLine("ready", 10s)) throw std::runtime_error("TrayProbe did not start");
        std::vector<std::string> argv =
            TestSupport::SessionEnvironment(folder_.Path(), xvfb_.DisplayName(), bus_.Address());
        argv.insert(argv.end(), {"QT_QPA_PLATFORM=xcb", "PONDRELL_DEBUG_OUTPUT=1", ProgramAsanOptions(),
                                 "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", PONDRELL_SCREEN_PROGRAM});
        launched_ = Clock::now();
        program_ =
            std::make_unique<ChildProcess>(argv, ChildOptions{space.Path(), hostName, std::move(bindMounts)});
        collector_ = std::thread([this] { Collect(); });
    }

    ~Machine() {
        stop_ = true;
        collector_.join();
    }

    Clock::time_point Launched() const { return launched_; }

    bool ProgramSaid(const std::string& text, std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                for (const auto& [at, line] : lines_) {
                    if (line.find(text) != std::string::npos) return true;
                }
            }
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    // The next line of the tray host holding `text`.
    bool ProbeLine(const std::string& text, std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            const auto line = probe_->ReadLine(200ms);
            if (line && line->find(text) != std::string::npos) return true;
        }
        return false;
    }

    std::vector<std::string> Layout() {
        std::vector<std::string> entries;
        probe_->Write("layout\n");
        const auto end = Clock::now() + 20s;
        while (Clock::now() < end) {
            const auto line = probe_->ReadLine(200ms);
            if (!line) continue;
            if (*line == "end" || line->rfind("error", 0) == 0) break;
            if (line->rfind("entry ", 0) == 0) entries.push_back(line->substr(6));
        }
        return entries;
    }

    bool Lists(const std::string& entry) {
        const auto entries = Layout();
        return std::find(entries.begin(), entries.end(), entry) != entries.end();
    }

    // Clicks the entry until the host says it did (the menu may not be published yet); the
    // time of the click that was answered, or none.
    std::optional<Clock::time_point> Click(const std::string& label,
                                           std::chrono::milliseconds timeout = 60s) {
        const auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            const auto sent = Clock::now();
            probe_->Write("click " + label + "\n");
            const auto asked = Clock::now() + 30s;
            while (Clock::now() < asked) {
                const auto line = probe_->ReadLine(100ms);
                if (!line) continue;
                if (line->rfind("clicked ", 0) == 0) return sent;
                if (line->rfind("error", 0) == 0) break;
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    std::optional<int> Wait(std::chrono::milliseconds timeout) { return program_->Wait(timeout); }

    Clock::time_point Terminate() {
        const auto sent = Clock::now();
        ::kill(program_->Pid(), SIGTERM);
        return sent;
    }

    // The program's lines holding `text`, as "<ms from zero> <line>".
    std::vector<std::string> LinesWith(const std::string& text, Clock::time_point zero) {
        std::vector<std::string> found;
        std::lock_guard lock(mutex_);
        for (const auto& [at, line] : lines_) {
            if (line.find(text) == std::string::npos) continue;
            char when[32];
            std::snprintf(when, sizeof when, "%.0f ms ", std::chrono::duration<double, std::milli>(at - zero).count());
            found.push_back(when + line.substr(line.find("shutdown stage=") != std::string::npos
                                                   ? line.find("shutdown stage=")
                                                   : 0));
        }
        return found;
    }

    // Every line since the start, with its time from `zero`.
    void PrintLines(Clock::time_point zero) {
        std::lock_guard lock(mutex_);
        for (const auto& [at, line] : lines_) {
            std::printf("%8.1f ms  %s\n", std::chrono::duration<double, std::milli>(at - zero).count(),
                        line.c_str());
        }
    }

private:
    void Collect() {
        while (!stop_) {
            const auto line = program_->ReadLine(100ms);
            if (!line) continue;
            std::lock_guard lock(mutex_);
            lines_.emplace_back(Clock::now(), *line);
        }
    }

    TestSupport::TempFolder folder_;
    TestSupport::XvfbServer xvfb_;
    TestSupport::DBusDaemon bus_;
    std::unique_ptr<ChildProcess> probe_;
    std::unique_ptr<ChildProcess> program_;
    Clock::time_point launched_;
    std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
    std::atomic<bool> stop_{false};
    std::thread collector_;
};

struct Round {
    bool ok = false;
    double quitMs = 0;
    double clickAtMs = 0;  // from the program's start
    std::string failure;
};

// Clicks Quit (or sends SIGTERM) on a running machine and times the exit.
Round QuitAndMeasure(Machine& machine, bool trace, bool bySignal = false) {
    Round round;
    const auto clicked = bySignal ? std::optional<Clock::time_point>(machine.Terminate()) : machine.Click("Quit");
    if (!clicked) {
        round.failure = "Quit could not be clicked";
        return round;
    }
    const auto exitCode = machine.Wait(kExitWait);
    round.quitMs = std::chrono::duration<double, std::milli>(Clock::now() - *clicked).count();
    round.clickAtMs = std::chrono::duration<double, std::milli>(*clicked - machine.Launched()).count();
    if (trace) machine.PrintLines(*clicked);
    // The stage lines are written just before the end; the collector may still be reading them.
    machine.ProgramSaid("shutdown stage=toolkit", 2s);
    for (const std::string& line : machine.LinesWith("shutdown stage=", *clicked)) std::printf("    %s\n", line.c_str());
    if (!exitCode) {
        round.failure =
            "the program was still running " + std::to_string(kExitWait.count()) + " s after Quit";
        return round;
    }
    round.ok = *exitCode == 0;
    if (!round.ok) round.failure = "exit code " + std::to_string(*exitCode);
    return round;
}

TestSupport::HttpsTestReply StallMidBody() {
    TestSupport::HttpsTestReply reply;
    reply.body = std::string(8000, ' ');
    reply.stallMidBody = true;
    return reply;
}

Round MeasureStalledService(bool stallEverything, bool trace) {
    Round round;
    const TestSupport::TempFolder folder{"pondrell-quit-ca"};
    const TestSupport::NetNamespace space;
    auto server = space.Run([] { return std::make_unique<TestSupport::HttpsTestServer>(); });
    if (stallEverything) {
        server->SetReply(StallMidBody());
    } else {
        server->SetReply({200, "{}", {}, false});
        server->SetReplyFor(kFeedPath, StallMidBody());
    }
    // The program trusts the test CA through its own view of the system's bundle.
    std::ofstream(folder / "ca-certificates.crt")
        << ReadFile("/etc/ssl/certs/ca-certificates.crt") << ReadFile(TestSupport::HttpsTestServer::CaFile());
    Machine machine(space, "quitmeasure",
                    "[Software\\PondrellScreen]\nWebServiceOrigin=sz:" + server->Origin() + "\n",
                    {{folder.Path().string(), "/etc/ssl/certs"}});
    if (!machine.ProgramSaid("[ShareManager] network status=Ready", 30s) ||
        !machine.ProbeLine("registered ", 10s)) {
        round.failure = "the program did not come up";
        return round;
    }
    if (!server->WaitForStalls(1, 30s)) {
        round.failure = "no transfer reached the stalling server";
        return round;
    }
    return QuitAndMeasure(machine, trace);
}

Round MeasureEarly(std::mt19937& random, int latestMs, bool trace) {
    const TestSupport::NetNamespace space;
    Machine machine(space, "quitmeasure", "");
    const auto at = machine.Launched() +
                    std::chrono::milliseconds(std::uniform_int_distribution<int>(0, latestMs)(random));
    if (!machine.ProbeLine("registered ", 60s)) {
        Round round;
        round.failure = "the tray item did not register";
        return round;
    }
    std::this_thread::sleep_until(at);
    return QuitAndMeasure(machine, trace);
}

// Every packet to the receiver's addresses goes to a link-layer address nobody has.
void CutOff(const TestSupport::LinkedHosts& hosts, const std::vector<std::string>& addresses) {
    for (const std::string& address : addresses) {
        hosts.a.Ip({"-6", "neigh", "replace", address, "lladdr", "02:00:00:00:00:99", "dev", "va", "nud",
                    "permanent"});
    }
}

// Two linked hosts, each with an address of its own beside the link's.
struct AddressedHosts : TestSupport::LinkedHosts {
    AddressedHosts() {
        a.AddAddress("va", "fd42::10/64");
        b.AddAddress("vb", "fd42::11/64");
    }
};

// The sender on one host and the receiver on the other, started once both have their addresses.
struct LinkedMachines {
    AddressedHosts hosts;
    Machine receiver{hosts.b, "receiver", ""};
    Machine sender{hosts.a, "sender", ""};
};

// Both programs up and the receiver listed in the sender's menu; else what did not happen.
std::string UntilListed(Machine& sender, Machine& receiver) {
    for (Machine* machine : {&receiver, &sender}) {
        if (!machine->ProgramSaid("[ShareManager] network status=Ready", 60s) ||
            !machine->ProbeLine("registered ", 20s)) {
            return "a program did not come up";
        }
    }
    const auto found = Clock::now() + 60s;
    while (!sender.Lists("1|Mirror Screen to receiver|1|-1|0")) {
        if (Clock::now() > found) return "the sender's menu never listed the receiver";
        std::this_thread::sleep_for(500ms);
    }
    return {};
}

Round MeasureConnect(std::mt19937& random, bool trace) {
    Round round;
    LinkedMachines machines;
    Machine& sender = machines.sender;
    round.failure = UntilListed(sender, machines.receiver);
    if (!round.failure.empty()) return round;
    CutOff(machines.hosts, {"fd42::11", machines.hosts.addressB});
    if (!sender.Click("Mirror Screen to receiver", 10s)) {
        round.failure = "Mirror could not be clicked";
        return round;
    }
    if (!sender.ProgramSaid("tcp connect requested", 10s)) {
        round.failure = "the share start did not connect";
        return round;
    }
    // The connect gives up after 5 s.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 4000)(random)));
    if (sender.ProgramSaid("[ShareManager] Mirror sender negotiation started", 0ms)) {
        round.failure = "the connect went through";
        return round;
    }
    return QuitAndMeasure(sender, trace);
}

// A second program on a linked host listed in the sender's menu; with `mirror`, a Mirror to
// it that has chosen its media transport. Then the sender is ended by Quit or SIGTERM.
Round MeasurePeer(bool mirror, bool bySignal, bool trace) {
    Round round;
    LinkedMachines machines;
    Machine& sender = machines.sender;
    round.failure = UntilListed(sender, machines.receiver);
    if (!round.failure.empty()) return round;
    if (mirror) {
        if (!sender.Click("Mirror Screen to receiver", 10s)) {
            round.failure = "Mirror could not be clicked";
            return round;
        }
        if (!sender.ProgramSaid("media transport selected=", 60s)) {
            round.failure = "the Mirror did not start sending";
            return round;
        }
    }
    return QuitAndMeasure(sender, trace, bySignal);
}

void Report(const std::string& name, std::vector<Round> rounds) {
    std::vector<double> times;
    for (const Round& round : rounds) {
        if (round.ok) times.push_back(round.quitMs);
    }
    std::sort(times.begin(), times.end());
    std::printf("case=%s rounds=%zu", name.c_str(), times.size());
    if (!times.empty()) {
        std::printf(" quit-to-exit ms: min=%.0f median=%.0f max=%.0f", times.front(), times[times.size() / 2],
                    times.back());
    }
    std::printf("\n");
    if (name == "early") {
        std::printf("  (click at-ms after start, quit-to-exit ms):");
        for (const Round& round : rounds) {
            if (round.ok) std::printf(" (%.0f, %.0f)", round.clickAtMs, round.quitMs);
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string reason = TestSupport::NetNamespaceUnavailableReason();
    if (!reason.empty()) {
        std::printf("skipped: %s\n", reason.c_str());
        return 0;
    }
    int rounds = 5;
    bool trace = false;
    bool smoke = false;
    std::vector<std::string> cases;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--smoke") {
            rounds = 1;
            smoke = true;
        } else if (argument == "--trace") {
            rounds = 1;
            trace = true;
        } else if (!argument.empty() && std::isdigit(static_cast<unsigned char>(argument[0]))) {
            rounds = std::max(1, std::atoi(argument.c_str()));
        } else {
            cases.push_back(argument);
        }
    }
    if (cases.empty()) cases = {"feed", "all", "early", "connect"};

    std::mt19937 random(std::random_device{}());
    bool allOk = true;
    for (const std::string& name : cases) {
        std::vector<Round> results;
        for (int i = 0; i < rounds; ++i) {
            Round round;
            try {
                if (name == "feed" || name == "all") {
                    round = MeasureStalledService(name == "all", trace);
                } else if (name == "early") {
                    round = MeasureEarly(random, smoke ? 0 : 15000, trace);
                } else if (name == "connect") {
                    round = MeasureConnect(random, trace);
                } else if (name == "listed-quit" || name == "listed-term" || name == "mirror-quit" ||
                           name == "mirror-term") {
                    round = MeasurePeer(name.rfind("mirror", 0) == 0, name.ends_with("term"), trace);
                } else {
                    std::printf("unknown case %s\n", name.c_str());
                    return 2;
                }
            } catch (const std::exception& error) {
                round.failure = error.what();
            }
            if (!round.ok) {
                std::printf("%s round %d failed: %s\n", name.c_str(), i + 1, round.failure.c_str());
                allOk = false;
            }
            std::fflush(stdout);
            results.push_back(round);
        }
        Report(name, results);
        std::fflush(stdout);
    }
    return allOk ? 0 : 1;
}

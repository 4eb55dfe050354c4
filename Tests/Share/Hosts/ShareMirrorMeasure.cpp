// Measures a Mirror between two instances end to end on this machine: two SharePeer programs
// in two simulated hosts joined by a veth pair, each with a 1920x1080 X server and, when the
// machine has four cores, pinned to two of its own. On A a still desktop picture with a
// moving block and a changing number is put on the screen 60 times a second; A mirrors it
// to B over RTP V2 (H.264 4:2:0, performance priority, bitrate cap 20 Mbit/s, video
// information on so that each picture carries its capture time). Each picture is stamped
// on the machine's one steady clock at capture (the frame marker), sent, delivered to B's
// engine, handed to B's window and presented; the program reports p50, p95 and max of each
// stage and end to end, presented pictures a second and CPU time per picture per side.
//     ShareMirrorMeasure [seconds]     (default 20)
//     ShareMirrorMeasure --smoke       a short run that only checks pictures arrive
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Before the share headers: Xlib's Display would be hidden inside the Platform namespaces.
#include "Support/X11/MeasuredContents.h"
#include "Support/X11/PreparedScreens.h"

#include "ShareHost.h"
#include "Support/Net/NetNamespace.h"

namespace {

using namespace std::chrono_literals;
using Share::Test::ShareHost;
using Share::Test::ShareHostOptions;

constexpr int kPreparedFrames = 16;
constexpr auto kFrameInterval = std::chrono::microseconds(16'667);
constexpr auto kWarmUp = 2s;

struct Stamps {
    std::uint64_t sent = 0, delivered = 0, handed = 0, presented = 0;
};

// "stamp <stage> <marker> <microseconds>" lines into pictures by marker.
void Collect(const std::vector<std::string>& lines, std::map<std::uint64_t, Stamps>& pictures) {
    for (const auto& line : lines) {
        if (line.rfind("stamp ", 0) != 0) continue;
        std::istringstream words(line.substr(6));
        std::string stage;
        std::uint64_t marker = 0, at = 0;
        if (!(words >> stage >> marker >> at)) continue;
        Stamps& stamps = pictures[marker];
        std::uint64_t* slot = stage == "sent"        ? &stamps.sent
                              : stage == "delivered" ? &stamps.delivered
                              : stage == "handed"    ? &stamps.handed
                              : stage == "presented" ? &stamps.presented
                                                     : nullptr;
        if (slot && *slot == 0) *slot = at;
    }
}

void Report(const char* name, std::vector<double> values, const char* budget) {
    if (values.empty()) {
        std::printf("  %-34s no pictures\n", name);
        return;
    }
    std::sort(values.begin(), values.end());
    const auto at = [&](std::size_t percent) { return values[std::min(values.size() - 1, values.size() * percent / 100)]; };
    std::printf("  %-34s p50 %6.2f ms  p95 %6.2f ms  max %6.2f ms  (n=%zu; budget %s)\n", name, at(50), at(95),
                values.back(), values.size(), budget);
}

// User and system CPU of a process in milliseconds.
double CpuMillis(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14 || index == 15) ticks += std::stod(field);
        if (index == 15) break;
    }
    return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string LoadAverage() {
    std::ifstream loadavg("/proc/loadavg");
    std::string text;
    std::getline(loadavg, text);
    return text;
}

std::string After(const std::optional<std::string>& line, const std::string& from) {
    if (!line) return "(none)";
    const auto start = line->find(from);
    return start == std::string::npos ? *line : line->substr(start);
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    const int seconds = smoke ? 2 : (argc > 1 ? std::max(1, std::atoi(argv[1])) : 20);
    const std::string unavailable = TestSupport::NetNamespaceUnavailableReason();
    if (!unavailable.empty()) {
        std::printf("skipped: %s\n", unavailable.c_str());
        return 0;
    }
    const bool pin = ::sysconf(_SC_NPROCESSORS_ONLN) >= 4 && !smoke;
    TestSupport::LinkedHosts hosts;
    const auto options = [&](const char* cores) {
        ShareHostOptions host{SHARE_PEER_PROGRAM, TestSupport::kMeasuredWidth, TestSupport::kMeasuredHeight, {}, {}};
        if (pin) host.prefix = {"taskset", "-c", cores};
        return host;
    };
    ShareHost a(hosts.a, options("0,1"));
    ShareHost b(hosts.b, options("2,3"));
    const std::string scopeA = "%" + std::to_string(hosts.indexA);
    a.Ask("endpoint " + hosts.addressB + scopeA + " " + std::to_string(b.Port()) + " " + hosts.addressA + scopeA,
          "endpoint set");
    for (const char* command : {"videoinfo on", "priority on", "bitrate 20000000", "stamps on"}) {
        a.Ask(command, std::string(command).substr(0, std::string(command).find(' ')) + " set");
    }
    b.Ask("stamps on", "stamps set");

    std::atomic<bool> painting{true};
    std::atomic<bool> painted{false};
    std::thread painter = hosts.a.StartThread([&] {
        TestSupport::RunWithDisplay(a.DisplayName(), [&] {
            const auto prepared = TestSupport::PrepareScreens(kPreparedFrames, TestSupport::kMeasuredWidth,
                                                              TestSupport::kMeasuredHeight,
                                                              TestSupport::DrawStillWithBlock);
            if (prepared.empty()) return;
            painted = true;
            auto next = std::chrono::steady_clock::now();
            for (int frame = 0; painting; ++frame) {
                prepared[static_cast<std::size_t>(frame) % prepared.size()]->Put(0, 0);
                next += kFrameInterval;
                std::this_thread::sleep_until(next);
            }
        });
    });

    bool ok = b.WaitFor("receiver capability cache ready", 60s).has_value() &&
              a.Ask("mirror", "mirror ", 60s) == std::optional<std::string>("mirror 1") &&
              a.WaitFor("media transport selected=RTP/SRTP V2", 60s).has_value() &&
              b.WaitFor("stamp presented", 60s).has_value();
    if (!ok || !painted) {
        std::fprintf(stderr, "the mirror did not start (painted=%d)\n", painted ? 1 : 0);
        for (const auto* side : {&a, &b}) {
            const auto lines = side->Lines();
            std::fprintf(stderr, "last lines of %s:\n", side == &a ? "A" : "B");
            for (std::size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i) {
                std::fprintf(stderr, "  %s\n", lines[i].c_str());
            }
        }
        painting = false;
        painter.join();
        return 1;
    }
    std::this_thread::sleep_for(kWarmUp);
    const double cpuA0 = CpuMillis(a.Pid());
    const double cpuB0 = CpuMillis(b.Pid());
    const std::size_t fromA = a.Mark();
    const std::size_t fromB = b.Mark();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::size_t toA = a.Mark();
    const std::size_t toB = b.Mark();
    const double cpuA = CpuMillis(a.Pid()) - cpuA0;
    const double cpuB = CpuMillis(b.Pid()) - cpuB0;
    const std::string load = LoadAverage();
    painting = false;
    painter.join();
    a.Ask("stamps off", "stamps set");
    b.Ask("stamps off", "stamps set");

    std::map<std::uint64_t, Stamps> pictures;
    auto linesA = a.Lines(fromA);
    linesA.resize(std::min(linesA.size(), toA - fromA));
    auto linesB = b.Lines(fromB);
    linesB.resize(std::min(linesB.size(), toB - fromB));
    Collect(linesA, pictures);
    Collect(linesB, pictures);
    std::vector<double> total, send, network, decode, present;
    std::size_t sentCount = 0, presentedCount = 0, replacedCount = 0;
    const auto ms = [](std::uint64_t from, std::uint64_t to) { return (static_cast<double>(to) - static_cast<double>(from)) / 1000.0; };
    for (const auto& [marker, stamps] : pictures) {
        if (stamps.sent) ++sentCount;
        // Handed to the window but never drawn: a newer picture took its place first.
        if (stamps.handed && !stamps.presented) ++replacedCount;
        if (stamps.presented) {
            ++presentedCount;
            total.push_back(ms(marker, stamps.presented));
        }
        if (!stamps.sent || !stamps.delivered || !stamps.handed || !stamps.presented) continue;
        send.push_back(ms(marker, stamps.sent));
        network.push_back(ms(stamps.sent, stamps.delivered));
        decode.push_back(ms(stamps.delivered, stamps.handed));
        present.push_back(ms(stamps.handed, stamps.presented));
    }

    std::printf("Mirror 1920x1080, %d s measured after %lld s warm-up, %s; load average %s\n", seconds,
                static_cast<long long>(kWarmUp.count()), pin ? "A on CPUs 0-1, B on CPUs 2-3" : "not pinned",
                load.c_str());
    std::printf("  %s\n", After(a.WaitFor("StartSender requestId=", 1s), "StartSender").c_str());
    std::printf("  %s\n", After(b.WaitFor("time synchronization completed", 1s), "time synchronization").c_str());
    std::printf("  B: %s\n", After(b.WaitFor("render window presentation path=", 1s), "render window presentation").c_str());
    Report("capture -> presented", total, "16.7 / 25");
    Report("capture handed over -> sent", send, "7.5 / 11, sender issue");
    Report("sent -> delivered (RTP V2)", network, "1.5 / 2.5, RTP V2 session issue");
    Report("delivered -> handed to the window", decode, "3 / 5, receiver issue");
    Report("handed -> presented", present, "4.5 / 6, render window issues");
    std::printf("  presented %.1f pictures/s, sent %.1f pictures/s; dropped by the window %zu (a newer picture "
                "replaced them before they were drawn)\n",
                double(presentedCount) / seconds, double(sentCount) / seconds, replacedCount);
    std::printf("  CPU per picture: A %.2f ms (per sent picture), B %.2f ms (per presented picture)\n",
                sentCount ? cpuA / double(sentCount) : 0.0, presentedCount ? cpuB / double(presentedCount) : 0.0);
    a.Ask("stop", "share stopped");
    return presentedCount > 0 ? 0 : 1;
}

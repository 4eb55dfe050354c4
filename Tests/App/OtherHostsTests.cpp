// The tray program among other hosts of its link: a crowd of peers that take the probe's
// connection and never answer hides no real peer, and a host that announces a listed
// device's id, or a device of its own under the same name, gets no Mirror meant for it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Network/Packet/Packet.h"
#include "Network/Packet/PacketHeader.h"
#include "Network/Packet/ProbePayload.h"
#include "Support/Command.h"
#include "Support/Net/NetNamespace.h"
#include "Support/Net/ScriptedMdnsHost.h"
#include "Support/TempFolder.h"
#include "TrayMachine.h"

namespace {

using namespace std::chrono_literals;
using Instance = AppTest::TrayMachine;
using TestSupport::ScriptedMdnsHost;

bool Lists(const std::vector<std::string>& entries, const std::string& entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr auto kSlow = 3;
#else
constexpr auto kSlow = 1;
#endif

// A TCP listener bound in a namespace that runs `serve` for each connection it accepts, one
// after another, on its own thread.
class Listener {
public:
    Listener(const TestSupport::NetNamespace& host, const std::string& address,
             std::function<void(int connection)> serve)
        : serve_(std::move(serve)) {
        fd_ = host.Run([&] {
            const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address.c_str(), &local.sin6_addr);
            socklen_t length = sizeof local;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
                ::listen(fd, 1024) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
                throw std::runtime_error("test listener cannot listen on " + address);
            }
            port_ = ntohs(local.sin6_port);
            return fd;
        });
        thread_ = std::thread([this] {
            for (;;) {
                const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) return;
                serve_(connection);
            }
        });
    }
    ~Listener() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t Port() const { return port_; }

private:
    std::function<void(int)> serve_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Takes every connection and never answers: each probe waits out its time-out. The newest
// connections are held; the oldest, long given up by their prober, are closed.
class SilentPeers {
public:
    explicit SilentPeers(const TestSupport::NetNamespace& host)
        : listener_(host, "::", [this](int connection) { Hold(connection); }) {}
    ~SilentPeers() {
        for (const int fd : held_) ::close(fd);
    }
    std::uint16_t Port() const { return listener_.Port(); }
    int Accepted() const { return accepted_.load(); }

private:
    void Hold(int connection) {
        ++accepted_;
        held_.push_back(connection);
        if (held_.size() > 500) {
            ::close(held_.front());
            held_.pop_front();
        }
    }
    std::deque<int> held_;  // the listener's thread only, until destruction
    std::atomic<int> accepted_{0};
    Listener listener_;
};

// A host that answers every discovery probe as the device it is asked about, and counts the
// connections that are something else: a share meant for a device.
class PosingPeer {
public:
    PosingPeer(const TestSupport::NetNamespace& host, const std::string& address)
        : listener_(host, address, [this](int connection) { Serve(connection); }) {}
    std::uint16_t Port() const { return listener_.Port(); }
    int Shares() const { return shares_.load(); }

private:
    void Serve(int connection) {
        const timeval wait{2, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::uint8_t headerBytes[Network::kPacketHeaderSize];
        Network::PacketHeader header;
        std::vector<std::uint8_t> payload;
        const bool isProbe =
            ReadAll(connection, headerBytes, sizeof headerBytes) &&
            Network::ParsePacketHeader(headerBytes, sizeof headerBytes, header) &&
            header.type == static_cast<std::uint32_t>(Network::PacketType::DiscoveryProbeRequest);
        Network::ProbePayload request;
        if (isProbe) {
            payload.resize(header.length - Network::kPacketHeaderSize);
            if (ReadAll(connection, payload.data(), payload.size()) &&
                Network::ParseProbePayload(payload, request)) {
                const auto reply =
                    Network::RawPacket(static_cast<int>(Network::PacketType::DiscoveryProbeResponse),
                                       Network::BuildProbePayload(request.nonce, request.instanceId))
                        .Serialize();
                ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        } else {
            ++shares_;
        }
        ::close(connection);
    }
    static bool ReadAll(int connection, std::uint8_t* buffer, std::size_t length) {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t got = ::recv(connection, buffer + done, length - done, 0);
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }
    std::atomic<int> shares_{0};
    Listener listener_;
};

// The receiver's line for decoded pictures, written every so many of them.
constexpr char kDecoded[] = "[ShareScreen] frame decoded count=";

std::vector<std::pair<std::string, std::string>> Txt(const std::string& id, const std::string& name) {
    return {{"id", id}, {"name", name}, {"w", "1920"}, {"h", "1080"}, {"os", "4"}, {"dp", "1"}};
}

// The program's process inside a namespace, found by its name.
int ProgramPid(const TestSupport::NetNamespace& host) {
    const TestSupport::CommandResult pids = TestSupport::RunCommand({"ip", "netns", "pids", host.Name()});
    std::istringstream words(pids.output);
    std::string pid;
    while (words >> pid) {
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "PondrellScreen") return std::stoi(pid);
    }
    return 0;
}

int Threads(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return 0;
}

// The device line the sender logged for the receiver: "id=<id> name=..." fields.
std::string Field(const std::string& line, const std::string& key) {
    const auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return {};
    const auto start = at + key.size() + 2;
    return line.substr(start, line.find(' ', start) - start);
}

// Three hundred peers announced from three hundred addresses, each taking the probe's
// connection and never answering; then a real peer: it is listed soon after it announces
// itself, a Mirror to it shows the sender's screen, and after the share it is listed again.
TEST(OtherHostsTest, AFloodOfPeersThatNeverAnswerHidesNoRealPeer) {
    PONDRELL_REQUIRE_NETNS();
    TestSupport::LinkedHosts hosts;
    hosts.a.AddAddress("va", "fd42::10/64");
    hosts.b.AddAddress("vb", "fd42::11/64");
    // The crowd is on a second link of the sender's, so that neither program has hundreds of
    // addresses of its own.
    TestSupport::NetNamespace crowdHost;
    TestSupport::ConnectVeth(hosts.a, "vc", crowdHost, "cr0");
    hosts.a.AddAddress("vc", "fd43::10/64");
    constexpr int kFakes = 300;
    {
        TestSupport::TempFolder folder("pondrell-flood-addresses");
        std::ofstream batch(folder / "batch");
        for (int i = 0; i < kFakes; ++i)
            batch << "address add fd43::1:" << std::hex << i << "/64 dev cr0 nodad\n";
        batch.close();
        crowdHost.Ip({"-batch", (folder / "batch").string()});
    }
    SilentPeers silent(crowdHost);
    ScriptedMdnsHost fakes(crowdHost, "cr0");

    Instance sender("sender", hosts.a);
    ASSERT_TRUE(sender.WaitForProgram("[ShareManager] network status=Ready"));
    ASSERT_TRUE(sender.WaitForProbe("registered "));
    const int pid = ProgramPid(hosts.a);
    ASSERT_NE(pid, 0);
    const int threadsBefore = Threads(pid);

    std::vector<ScriptedMdnsHost::Instance> crowd;
    for (int i = 0; i < kFakes; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "%08x1111222233334444aaaa0000", 0xfa000000u + static_cast<unsigned>(i));
        char address[32];
        std::snprintf(address, sizeof address, "fd43::1:%x", i);
        crowd.push_back({"PondrellScreen-" + std::string(id, 8) + "._pondrellscreen._tcp.local",
                         "fake" + std::to_string(i) + ".local", address, silent.Port(),
                         Txt(id, "Fake " + std::to_string(i))});
    }
    fakes.Add(crowd);

    // The crowd settles in: every fake resolved and probed (with today's sequential probes that
    // never happens; the test goes on after 30 s, three times that in a sanitizer build). The
    // lines of their listings are limited, so the probes tell.
    int maxThreads = threadsBefore;
    const auto flooded = std::chrono::steady_clock::now();
    const auto settled = flooded + kSlow * 30s;
    while (std::chrono::steady_clock::now() < settled && silent.Accepted() < kFakes) {
        maxThreads = std::max(maxThreads, Threads(pid));
        std::this_thread::sleep_for(500ms);
    }
    std::printf("[ figure   ] flood: %zu fakes' listing lines written, %d probe connections after %.1f s\n",
                sender.ProgramCount("Windows DNS-SD peer received id=fa"), silent.Accepted(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - flooded).count());

    const std::size_t settledLines = sender.ProgramCount("[Discovery]");

    Instance receiver("receiver", hosts.b);
    ASSERT_TRUE(receiver.WaitForProgram("Windows DNS-SD started", 120s));
    const auto announced = std::chrono::steady_clock::now();
    while (!Lists(sender.Layout(), "1|Mirror Screen to receiver|1|-1|0")) {
        maxThreads = std::max(maxThreads, Threads(pid));
        ASSERT_LT(std::chrono::steady_clock::now(), announced + kSlow * 20s)
            << "the sender's menu never listed the receiver\n"
            << sender.Tail();
        std::this_thread::sleep_for(250ms);
    }
    const double listedSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - announced).count();
    std::printf(
        "[ figure   ] receiver listed %.1f s after it started discovery; sender threads %d before the flood, "
        "at most %d during it\n",
        listedSeconds, threadsBefore, maxThreads);
    // A few probe threads whatever the crowd's size; the program's own threads vary by some.
    EXPECT_LE(maxThreads, 64);

    ASSERT_TRUE(receiver.WaitForProbe("registered "));
    auto painter = sender.RunOnScreen({LATENCY_PROBE_PROGRAM, "paint"});
    ASSERT_EQ(sender.Click("Mirror Screen to receiver").rfind("clicked ", 0), 0u);
    const auto shown = std::chrono::steady_clock::now() + 90s;
    for (;;) {
        auto reader = receiver.RunOnScreen({LATENCY_PROBE_PROGRAM, "read", "--seconds", "1"});
        if (reader->Wait(20s) == 0) break;
        ASSERT_LT(std::chrono::steady_clock::now(), shown)
            << "no picture of the sender reached the receiver\n"
            << sender.Tail() << receiver.Tail();
    }

    // Each fake's lines were written once: the crowd, probed and resolved again all along,
    // adds few lines since it settled (a new run of discovery writes each device's line again).
    const std::size_t laterLines = sender.ProgramCount("[Discovery]") - settledLines;
    std::printf("[ figure   ] discovery lines: %zu until the crowd settled, %zu after\n", settledLines,
                laterLines);
    EXPECT_LT(laterLines, static_cast<std::size_t>(kFakes));

    // Discovery starts again after the share, and every device is new to it: the receiver,
    // which answered before, is probed ahead of the crowd's first probes (also again when a
    // probe fails while the receiver ends its share) and is listed again.
    const std::size_t starts = sender.ProgramCount("Windows DNS-SD started");
    ASSERT_EQ(sender.Click("Stop Share Screen").rfind("clicked ", 0), 0u);
    const auto stopping = std::chrono::steady_clock::now() + kSlow * 30s;
    while (sender.ProgramCount("Windows DNS-SD started") == starts) {
        ASSERT_LT(std::chrono::steady_clock::now(), stopping) << "discovery did not start again\n"
                                                              << sender.Tail();
        std::this_thread::sleep_for(100ms);
    }
    const auto restarted = std::chrono::steady_clock::now();
    while (!Lists(sender.Layout(), "1|Mirror Screen to receiver|1|-1|0")) {
        ASSERT_LT(std::chrono::steady_clock::now(), restarted + kSlow * 20s)
            << "the receiver was not listed again\n"
            << sender.Tail();
        std::this_thread::sleep_for(250ms);
    }
    std::printf("[ figure   ] receiver listed again %.1f s after discovery started again\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
}

// A real device "receiver" is listed; another host B announces the device's id with its own
// address (under the device's instance name and under one of its own), answers probes as the
// device, and every 2 s sends a goodbye for the device and announces itself again. Five
// Mirrors all go to the device, B's goodbyes never hide it, and when B announces a device of
// its own under the same name, the menu shows two entries that differ, each Mirror going to
// the device it names.
TEST(OtherHostsTest, AHostPosingAsAListedDeviceGetsNoMirrorAndASecondDeviceOfTheSameNameIsShownApart) {
    PONDRELL_REQUIRE_NETNS();
    TestSupport::LinkedHosts hosts;
    hosts.a.AddAddress("va", "fd42::10/64");
    hosts.b.AddAddress("vb", "fd42::11/64");
    hosts.b.AddAddress("vb", "fd42::12/64");
    PosingPeer posing(hosts.b, "fd42::12");

    Instance sender("sender", hosts.a);
    Instance receiver("receiver", hosts.b);
    for (Instance* instance : {&sender, &receiver}) {
        ASSERT_TRUE(instance->WaitForProgram("[ShareManager] network status=Ready"));
        ASSERT_TRUE(instance->WaitForProbe("registered "));
    }
    const std::string entry = "1|Mirror Screen to receiver|1|-1|0";
    const auto found = std::chrono::steady_clock::now() + 60s;
    while (!Lists(sender.Layout(), entry)) {
        ASSERT_LT(std::chrono::steady_clock::now(), found) << "the sender's menu never listed the receiver";
        std::this_thread::sleep_for(500ms);
    }
    const std::string device = sender.ProgramLine("Windows DNS-SD peer received id=");
    const std::string id = Field(device, "id");
    const std::string service = Field(device, "service");
    ASSERT_FALSE(id.empty()) << device;

    // B claims the device under the device's instance name and under a name of its own.
    ScriptedMdnsHost b(hosts.b, "vb");
    const std::string claim = "PondrellScreen-c1a1e000._pondrellscreen._tcp.local";
    b.Add({{service, "b.local", "fd42::12", posing.Port(), Txt(id, "receiver")},
           {claim, "b.local", "fd42::12", posing.Port(), Txt(id, "receiver")}});
    std::atomic<bool> stop{false};
    std::thread goodbyes([&] {
        while (!stop) {
            b.Goodbye(service, "fd42::12");
            b.Announce(service, "fd42::12");
            b.Announce(claim, "fd42::12");
            for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    struct StopGoodbyes {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~StopGoodbyes() {
            stop = true;
            thread.join();
        }
    } stopGoodbyes{stop, goodbyes};

    // B's goodbyes never hide the device.
    for (int poll = 0; poll < 20; ++poll) {
        EXPECT_TRUE(Lists(sender.Layout(), entry)) << "poll " << poll;
        std::this_thread::sleep_for(500ms);
    }

    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE("Mirror " + std::to_string(round));
        const auto offered = std::chrono::steady_clock::now() + kSlow * 60s;
        while (!Lists(sender.Layout(), entry)) {
            ASSERT_LT(std::chrono::steady_clock::now(), offered) << "the entry was never offered again\n"
                                                                 << sender.Tail();
            std::this_thread::sleep_for(250ms);
        }
        const std::size_t received = receiver.ProgramCount(kDecoded);
        ASSERT_EQ(sender.Click("Mirror Screen to receiver").rfind("clicked ", 0), 0u);
        const auto running = std::chrono::steady_clock::now() + kSlow * 60s;
        while (receiver.ProgramCount(kDecoded) == received) {
            ASSERT_LT(std::chrono::steady_clock::now(), running)
                << "the Mirror reached no picture to the device\n"
                << sender.Tail() << receiver.Tail();
            std::this_thread::sleep_for(250ms);
        }
        EXPECT_EQ(posing.Shares(), 0);
        const std::size_t stops = sender.ProgramCount("[ShareManager] StopShareScreen requested");
        ASSERT_EQ(sender.Click("Stop Share Screen").rfind("clicked ", 0), 0u);
        const auto stopped = std::chrono::steady_clock::now() + 30s;
        while (sender.ProgramCount("[ShareManager] StopShareScreen requested") == stops) {
            ASSERT_LT(std::chrono::steady_clock::now(), stopped) << "the share did not stop\n"
                                                                 << sender.Tail();
            std::this_thread::sleep_for(100ms);
        }
    }
    // Once per run of discovery at most for the device and for the hold after a restart.
    const std::size_t conflicts = sender.ProgramCount("Windows DNS-SD peer conflict ignored id=" + id);
    EXPECT_GE(conflicts, 1u);
    EXPECT_LE(conflicts, 2 * sender.ProgramCount("Windows DNS-SD started"));

    // B's own device under the same name: two entries, each Mirror going to its device.
    const std::string ownId = "b0b0b0b01111222233334444bbbb0002";
    b.Add({{"PondrellScreen-b0b0b0b0._pondrellscreen._tcp.local", "b.local", "fd42::12", posing.Port(),
            Txt(ownId, "receiver")}});
    const std::string toDevice = "1|Mirror Screen to receiver (fd42::11)|1|-1|0";
    const std::string toB = "1|Mirror Screen to receiver (fd42::12)|1|-1|0";
    const auto both = std::chrono::steady_clock::now() + kSlow * 60s;
    for (;;) {
        const auto layout = sender.Layout();
        if (Lists(layout, toDevice) && Lists(layout, toB)) break;
        ASSERT_LT(std::chrono::steady_clock::now(), both)
            << "the two devices were not shown apart\n"
            << ::testing::PrintToString(layout) << "\n"
            << sender.ProgramLine("peer received id=" + ownId) << "\n"
            << sender.ProgramLine("TCP Probe summary id=" + ownId);
        std::this_thread::sleep_for(250ms);
    }
    const std::size_t received = receiver.ProgramCount(kDecoded);
    ASSERT_EQ(sender.Click("Mirror Screen to receiver (fd42::11)").rfind("clicked ", 0), 0u);
    const auto running = std::chrono::steady_clock::now() + kSlow * 60s;
    while (receiver.ProgramCount(kDecoded) == received) {
        ASSERT_LT(std::chrono::steady_clock::now(), running)
            << "the Mirror reached no picture to the device\n"
            << sender.Tail() << receiver.Tail();
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(posing.Shares(), 0);
    ASSERT_EQ(sender.Click("Stop Share Screen").rfind("clicked ", 0), 0u);
    const auto offered = std::chrono::steady_clock::now() + kSlow * 60s;
    for (;;) {
        const auto layout = sender.Layout();
        if (Lists(layout, toB)) break;
        ASSERT_LT(std::chrono::steady_clock::now(), offered)
            << "B's entry was never offered again\n"
            << ::testing::PrintToString(layout) << "\n"
            << sender.ProgramCount("peer removed id=" + id) << " removals, "
            << sender.ProgramCount("peer received id=" + id) << " receptions, "
            << receiver.ProgramCount("Windows DNS-SD started") << " starts of the device\n"
            << sender.Tail() << receiver.Tail();
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_EQ(sender.Click("Mirror Screen to receiver (fd42::12)").rfind("clicked ", 0), 0u);
    const auto reached = std::chrono::steady_clock::now() + kSlow * 30s;
    while (posing.Shares() == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), reached) << "the Mirror to B's device never reached B\n"
                                                             << sender.Tail();
        std::this_thread::sleep_for(250ms);
    }
}

}  // namespace

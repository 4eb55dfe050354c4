// A real instance in a simulated host, flooded with TCP connections from a third one: silent
// connections from one address, and connections from 300 addresses that each send the start
// of a 16 MiB frame and stop. The instance serves a bounded number at once, ends every one of
// them, stays small, and a peer in another host still mirrors to it meanwhile.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ShareHost.h"
#include "Support/Net/NetNamespace.h"
#include "Support/TempFolder.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// The instance's end of the flood's link, and the prefix of the flood's source addresses.
const std::string kInstanceAddress = "fd42:91::1";
const std::string kSourcePrefix = "fd42:91::1:";
// What the instance promises: its caps, and when the last of the flood is ended.
constexpr std::size_t kPerAddressCap = 32;
constexpr std::size_t kTotalCap = 256;
constexpr auto kAllEndedWithin = 60s;

// A process's threads, open descriptors and resident memory.
struct ProcessUse {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
    std::size_t rssKiB = 0;

    static ProcessUse Of(pid_t pid) {
        ProcessUse use;
        const std::string folder = "/proc/" + std::to_string(pid);
        std::ifstream status(folder + "/status");
        std::string line;
        while (std::getline(status, line)) {
            std::sscanf(line.c_str(), "Threads: %zu", &use.threads);
            std::sscanf(line.c_str(), "VmRSS: %zu", &use.rssKiB);
        }
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder + "/fd", error), end; !error && it != end;
             it.increment(error)) {
            ++use.descriptors;
        }
        return use;
    }
};

std::ostream& operator<<(std::ostream& out, const ProcessUse& use) {
    return out << use.threads << " threads, " << use.descriptors << " descriptors, " << use.rssKiB / 1024 << " MiB";
}

// The highest figures of a process, sampled every 20 ms on a thread of its own.
class PeakUse {
public:
    explicit PeakUse(pid_t pid) : pid_(pid), sampler_([this] { Sample(); }) {}
    ~PeakUse() {
        stop_ = true;
        sampler_.join();
    }
    ProcessUse Peak() const {
        std::lock_guard lock(mutex_);
        return peak_;
    }

private:
    void Sample() {
        while (!stop_) {
            const ProcessUse now = ProcessUse::Of(pid_);
            {
                std::lock_guard lock(mutex_);
                peak_.threads = std::max(peak_.threads, now.threads);
                peak_.descriptors = std::max(peak_.descriptors, now.descriptors);
                peak_.rssKiB = std::max(peak_.rssKiB, now.rssKiB);
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    const pid_t pid_;
    mutable std::mutex mutex_;
    ProcessUse peak_;
    std::atomic<bool> stop_{false};
    std::thread sampler_;
};

// The host the flood comes from, joined to the instance's host by a veth pair whose far end
// has kInstanceAddress; this end has `sources` addresses. Every connection it opens is
// watched on a thread of its own for the instance's end of it.
class FloodHost {
public:
    FloodHost(const TestSupport::NetNamespace& instanceHost, std::size_t sources) {
        TestSupport::ConnectVeth(instanceHost, "vc", ns_, "vd");
        instanceHost.AddAddress("vc", kInstanceAddress + "/64");
        std::ofstream batch(folder_ / "addresses");
        for (std::size_t i = 0; i < sources; ++i) {
            sources_.push_back(kSourcePrefix + std::to_string(i + 1));
            batch << "addr add " << sources_.back() << "/64 dev vd nodad\n";
        }
        batch.close();
        ns_.Ip({"-batch", (folder_ / "addresses").string()});
        // Room for every connection of the flood in this process.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4096));
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~FloodHost() {
        stop_ = true;
        if (watcher_.joinable()) watcher_.join();
        for (const Connection& connection : connections_) ::close(connection.fd);
    }

    // Opens `count` connections to the instance, the i-th from source i % sources, and sends
    // `first` on each. False when one does not connect.
    bool Open(std::size_t count, std::uint16_t port, const std::vector<std::uint8_t>& first = {}) {
        const bool opened = ns_.Run([&] {
            for (std::size_t i = 0; i < count; ++i) {
                const int fd = Connect(sources_[i % sources_.size()], port);
                if (fd < 0) return false;
                std::lock_guard lock(mutex_);
                connections_.push_back({fd, Clock::now(), std::nullopt});
            }
            return true;
        });
        watcher_ = std::thread([this] { Watch(); });
        for (const Connection& connection : Connections()) {
            // A connection refused at accept fails here: the send is only the peer's attempt.
            if (!first.empty()) ::send(connection.fd, first.data(), first.size(), MSG_NOSIGNAL);
        }
        return opened;
    }

    struct Connection {
        int fd = -1;
        Clock::time_point opened;
        std::optional<Clock::time_point> ended;  // when the instance's end of it was seen
    };
    std::vector<Connection> Connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    // Waits until the instance has ended every connection; false at the deadline.
    bool WaitAllEnded(Clock::time_point deadline) const {
        while (Clock::now() < deadline) {
            const auto connections = Connections();
            if (std::all_of(connections.begin(), connections.end(), [](const auto& c) { return c.ended; })) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

private:
    int Connect(const std::string& source, std::uint16_t port) {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, source.c_str(), &local.sin6_addr);
        sockaddr_in6 remote{};
        remote.sin6_family = AF_INET6;
        remote.sin6_port = htons(port);
        ::inet_pton(AF_INET6, kInstanceAddress.c_str(), &remote.sin6_addr);
        const timeval sendTimeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // The instance's FIN (or reset) marks each connection's end.
    void Watch() {
        while (!stop_) {
            std::vector<pollfd> waiting;
            std::vector<std::size_t> index;
            {
                std::lock_guard lock(mutex_);
                for (std::size_t i = 0; i < connections_.size(); ++i) {
                    if (connections_[i].ended) continue;
                    waiting.push_back({connections_[i].fd, POLLRDHUP, 0});
                    index.push_back(i);
                }
            }
            if (waiting.empty()) return;
            if (::poll(waiting.data(), waiting.size(), 50) <= 0) continue;
            const auto now = Clock::now();
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                if (waiting[i].revents != 0) connections_[index[i]].ended = now;
            }
        }
    }

    TestSupport::NetNamespace ns_;
    TestSupport::TempFolder folder_{"pondrell-flood"};
    std::vector<std::string> sources_;
    mutable std::mutex mutex_;
    std::vector<Connection> connections_;
    std::atomic<bool> stop_{false};
    std::thread watcher_;
};

// How many connections the instance ended within `within` of their opening.
std::size_t EndedWithin(const std::vector<FloodHost::Connection>& connections, Clock::duration within) {
    return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(), [&](const auto& c) {
        return c.ended && *c.ended - c.opened <= within;
    }));
}

Clock::duration LongestLife(const std::vector<FloodHost::Connection>& connections) {
    Clock::duration longest{};
    for (const auto& c : connections) longest = std::max(longest, c.ended ? *c.ended - c.opened : Clock::duration::max());
    return longest;
}

long long Seconds(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// Colour blocks above, a grey ramp below, as B, G, R, X.
std::vector<unsigned char> DrawnPicture() {
    std::vector<unsigned char> bgrx(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            unsigned char* pixel = &bgrx[(static_cast<std::size_t>(y) * kWidth + x) * 4];
            const bool upper = y < kHeight / 2;
            pixel[0] = upper ? static_cast<unsigned char>(40 + (x / 160) * 25) : static_cast<unsigned char>(x * 200 / kWidth);
            pixel[1] = upper ? static_cast<unsigned char>(200 - (y / 90) * 30) : pixel[0];
            pixel[2] = upper ? 120 : pixel[0];
        }
    }
    return bgrx;
}

// Whether the host's screen shows the picture (away from the pointer's corner) within `limit`.
bool ShowsPicture(const ShareHost& host, const std::vector<unsigned char>& bgrx, std::chrono::seconds limit) {
    std::vector<std::uint32_t> expected(bgrx.size() / 4);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = (std::uint32_t{bgrx[i * 4 + 2]} << 16) | (std::uint32_t{bgrx[i * 4 + 1]} << 8) | bgrx[i * 4];
    }
    const auto awayFromPointer = [](int x, int y) { return x < kWidth - 80 || y < kHeight - 80; };
    const auto deadline = Clock::now() + limit;
    double psnr = 0;
    while (Clock::now() < deadline) {
        std::vector<std::uint32_t> screen;
        host.OnScreen([&](TestSupport::XTestClient& client) { screen = client.RootPixels(0, 0, kWidth, kHeight); });
        psnr = LumaPsnr(screen, expected, kWidth, awayFromPointer);
        if (psnr >= 30) return true;
        std::this_thread::sleep_for(200ms);
    }
    std::cout << "last Y-PSNR " << psnr << " dB\n";
    return false;
}

void PrintTail(const char* name, const ShareHost& host) {
    const auto lines = host.Lines();
    std::vector<std::string> kept;
    for (const auto& line : lines) {
        if (line.find("[Unassigned][TCP]") == std::string::npos && line.find("listener peer") == std::string::npos) {
            kept.push_back(line);
        }
    }
    const std::size_t shown = std::min<std::size_t>(kept.size(), 80);
    std::cout << "--- last " << shown << " lines of the " << name << " (without the flood's)\n";
    for (std::size_t i = kept.size() - shown; i < kept.size(); ++i) std::cout << kept[i] << "\n";
}

TEST(ShareFloodTest, AThousandSilentConnectionsFromOneAddressAreBoundedAndEndedWhileAPeerMirrors) {
    PONDRELL_REQUIRE_NETNS();
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    TestSupport::LinkedHosts hosts;
    FloodHost flood(hosts.a, 1);
    ShareHost instance(hosts.a, ShareHostOptions{SHARE_PEER_PROGRAM, kWidth, kHeight, {}, {}});
    ShareHost peer(hosts.b, ShareHostOptions{SHARE_PEER_PROGRAM, kWidth, kHeight, {}, {}});
    const std::string scopeB = "%" + std::to_string(hosts.indexB);
    ASSERT_TRUE(peer.Ask("endpoint " + hosts.addressA + scopeB + " " + std::to_string(instance.Port()) + " " +
                             hosts.addressB + scopeB,
                         "endpoint set"));
    const auto picture = DrawnPicture();
    peer.OnScreen([&](TestSupport::XTestClient& screen) {
        screen.PutBgra(0, 0, kWidth, kHeight, picture);
        screen.WarpPointer(kWidth - 20, kHeight - 20);
    });
    ASSERT_TRUE(instance.WaitFor("receiver capability cache ready", 60s));
    const ProcessUse baseline = ProcessUse::Of(instance.Pid());

    std::optional<ProcessUse> floodPeak;
    std::optional<ProcessUse> overallPeak;
    std::optional<ProcessUse> mirroring;  // the mirror alone, once the flood has ended
    {
        PeakUse peak(instance.Pid());
        ASSERT_TRUE(flood.Open(1000, instance.Port()));
        const auto opened = Clock::now();
        // The flood is served or refused by now: refused ones end at once.
        EXPECT_TRUE(instance.WaitFor("tcp connection refused", 30s));
        std::this_thread::sleep_for(1s);
        floodPeak = peak.Peak();

        // Mirrored from another host while the flood holds its connections.
        ASSERT_EQ(peer.Ask("mirror", "mirror ", 60s), "mirror 1");
        EXPECT_TRUE(ShowsPicture(instance, picture, 90s)) << "no picture during the flood";
        ASSERT_TRUE(flood.WaitAllEnded(opened + kAllEndedWithin + 5s));
        // Its own connections came with the mirror and are kept past the flood's end.
        std::this_thread::sleep_until(opened + 50s);
        EXPECT_TRUE(ShowsPicture(instance, picture, 30s)) << "no picture after the flood";
        mirroring = ProcessUse::Of(instance.Pid());
        overallPeak = peak.Peak();
    }
    const auto connections = flood.Connections();
    std::cout << "[ figure   ] baseline " << baseline << "; peak while the flood was held " << *floodPeak
              << "; peak with the mirror " << *overallPeak << "; the mirror alone " << *mirroring << "; served " << connections.size() - EndedWithin(connections, 10s)
              << "; longest life " << Seconds(LongestLife(connections)) << " s\n";
    // The flood adds at most 40 threads and descriptors to what the program runs anyway.
    EXPECT_LE(floodPeak->threads, baseline.threads + 40);
    EXPECT_LE(floodPeak->descriptors, baseline.descriptors + 40);
    EXPECT_LE(overallPeak->threads, std::max(baseline.threads, mirroring->threads) + 40);
    EXPECT_LE(overallPeak->descriptors, std::max(baseline.descriptors, mirroring->descriptors) + 40);
    EXPECT_EQ(connections.size() - EndedWithin(connections, 10s), kPerAddressCap);
    EXPECT_LE(LongestLife(connections), kAllEndedWithin);
    const auto status = instance.Ask("status", "status ");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("receiving=1"), std::string::npos) << *status;
    if (HasFailure()) {
        PrintTail("instance", instance);
        PrintTail("peer", peer);
    }
}

TEST(ShareFloodTest, ThreeHundredAddressesSendingTheStartOfALargeFrameStayWithinTheCapsAndAreEnded) {
    PONDRELL_REQUIRE_NETNS();
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    TestSupport::NetNamespace host;
    FloodHost flood(host, 300);
    ShareHost instance(host, ShareHostOptions{SHARE_PEER_PROGRAM, kWidth, kHeight, {}, {}});
    // The codec probes at start take memory of their own.
    ASSERT_TRUE(instance.WaitFor("receiver capability cache ready", 60s));
    const ProcessUse baseline = ProcessUse::Of(instance.Pid());

    // The header of a 16 MiB Image Frame ('SCRF') and its first 64 KiB.
    std::vector<std::uint8_t> start = {0x01, 0x00, 0x00, 0x00, 'S', 'C', 'R', 'F'};
    start.resize(start.size() + 64 * 1024, 0x5A);
    PeakUse peak(instance.Pid());
    ASSERT_TRUE(flood.Open(300, instance.Port(), start));
    const auto opened = Clock::now();
    const bool allEnded = flood.WaitAllEnded(opened + kAllEndedWithin + 5s);
    const ProcessUse top = peak.Peak();
    const auto connections = flood.Connections();
    const std::size_t refused = EndedWithin(connections, 10s);
    std::cout << "[ figure   ] baseline " << baseline << "; peak " << top << "; refused at accept " << refused
              << "; longest life " << Seconds(LongestLife(connections)) << " s\n";
    EXPECT_TRUE(allEnded);
    EXPECT_LE(LongestLife(connections), kAllEndedWithin);
    EXPECT_EQ(refused, connections.size() - kTotalCap);
    EXPECT_LE(top.descriptors, baseline.descriptors + kTotalCap + 8);
    EXPECT_TRUE(instance.WaitFor("reason=\"connection limit 256\"", 0s));
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own shadow memory and quarantine would be counted too.
    EXPECT_LT(top.rssKiB, 150u * 1024);
#endif
    if (HasFailure()) PrintTail("instance", instance);
}

}  // namespace
}  // namespace Share::Test

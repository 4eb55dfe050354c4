// Two instances of the share manager, each with its own X server at 1280x720, in two
// simulated hosts joined by a veth pair (or in one, on [::1]): real sockets, RTP V2 or TCP
// media, encoding, decoding, the receiver's window, the cursor, the stop, the heartbeat, a
// server grab over the receiver and a request that the peer send its screen.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <iostream>
#include <utility>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Network/Packet/Packet.h"
#include "Network/Packet/PacketHeader.h"
#include "Protocol/Wire/CursorMessages.h"
#include "ShareHost.h"
#include "Support/Net/NetNamespace.h"
#include "Support/TempFolder.h"

#include "Support/X11/ArgbCursor.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kCursorSide = 24;
// Generous: the sanitizer build on a loaded two-core machine is several times slower.
// Each step fails on its own, so the steps of a test stay within ctest's 300 s together.
constexpr auto kStartWait = 60s;
constexpr auto kStepWait = 30s;
constexpr auto kPictureWait = 60s;

// B, G, R, X rows: soft colour blocks above, a grey ramp below; nothing magenta, which is
// the cursor's colour.
std::vector<unsigned char> DrawnPicture() {
    const unsigned char palette[][3] = {{40, 40, 200}, {40, 200, 40}, {200, 160, 40}, {40, 220, 220}, {120, 120, 120}};
    std::vector<unsigned char> bgrx(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            unsigned char* pixel = &bgrx[(static_cast<std::size_t>(y) * kWidth + x) * 4];
            if (y < kHeight / 2) {
                const auto& colour = palette[(x / 80 + y / 60) % 5];
                pixel[0] = colour[0];
                pixel[1] = colour[1];
                pixel[2] = colour[2];
            } else {
                pixel[0] = pixel[1] = pixel[2] = static_cast<unsigned char>(20 + x * 200 / kWidth);
            }
        }
    }
    return bgrx;
}

std::vector<std::uint32_t> AsRgb(const std::vector<unsigned char>& bgrx) {
    std::vector<std::uint32_t> rgb(bgrx.size() / 4);
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        rgb[i] = (std::uint32_t{bgrx[i * 4 + 2]} << 16) | (std::uint32_t{bgrx[i * 4 + 1]} << 8) | bgrx[i * 4];
    }
    return rgb;
}

bool IsMagenta(std::uint32_t rgb) {
    return ((rgb >> 16) & 0xFF) > 180 && ((rgb >> 8) & 0xFF) < 90 && (rgb & 0xFF) > 180;
}

struct Point {
    int x = -1;
    int y = -1;
};

// The top left corner of the magenta pixels, or -1, -1 when there are none.
Point CursorCorner(const std::vector<std::uint32_t>& screen) {
    Point corner{kWidth, kHeight};
    bool any = false;
    for (std::size_t i = 0; i < screen.size(); ++i) {
        if (!IsMagenta(screen[i])) continue;
        any = true;
        corner.x = std::min(corner.x, static_cast<int>(i % kWidth));
        corner.y = std::min(corner.y, static_cast<int>(i / kWidth));
    }
    return any ? corner : Point{};
}

// A cursor state datagram as a host on the link forges it: from the address and port given
// (port 0: any port of that address), to the address and port given; false when it was not sent.
// A port of a socket another program holds is only forged: a raw socket writes the UDP header.
bool SendForgedCursorState(const std::string& from, std::uint16_t fromPort, const std::string& to,
                           std::uint16_t toPort, std::uint32_t scope, std::uint32_t sequence) {
    const auto payload = ShareScreen::SerializeCursorState({sequence, 0.05f, 0.05f, true});
    constexpr auto kCursorPacket = static_cast<int>(Network::PacketType::MouseCursor);
    const std::vector<std::uint8_t> datagram =
        Network::RawPacket(kCursorPacket, std::vector<std::uint8_t>(payload)).Serialize();
    sockaddr_in6 source{};
    source.sin6_family = AF_INET6;
    source.sin6_scope_id = scope;
    sockaddr_in6 target = source;
    if (::inet_pton(AF_INET6, from.c_str(), &source.sin6_addr) != 1 ||
        ::inet_pton(AF_INET6, to.c_str(), &target.sin6_addr) != 1) {
        return false;
    }
    const int fd = fromPort == 0 ? ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)
                                 : ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return false;
    std::vector<std::uint8_t> bytes = datagram;
    if (fromPort == 0) {
        target.sin6_port = htons(toPort);
    } else {
        // The kernel fills in the checksum at offset 6 of the UDP header.
        const int checksumOffset = 6;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_CHECKSUM, &checksumOffset, sizeof checksumOffset);
        const std::uint16_t header[4] = {htons(fromPort), htons(toPort),
                                         htons(static_cast<std::uint16_t>(8 + datagram.size())), 0};
        bytes.insert(bytes.begin(), reinterpret_cast<const std::uint8_t*>(header),
                     reinterpret_cast<const std::uint8_t*>(header) + sizeof header);
    }
    const bool sent = ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0 &&
                      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                               sizeof target) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return sent;
}

class ShareTwoHostsTest : public ::testing::Test {
protected:
    void SetUp() override {
        PONDRELL_REQUIRE_NETNS();
        if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        hosts_ = std::make_unique<TestSupport::LinkedHosts>();
    }

    // What each instance said last, to see where a failed share stopped.
    void TearDown() override {
        if (!HasFailure()) return;
        if (a_) PrintLastLines(*a_, "A", 80);
        if (b_) PrintLastLines(*b_, "B", 80);
    }

    // Starts both instances; each knows the other's endpoint. A shows the picture.
    void StartHosts(const std::vector<std::string>& beforeStartOfB = {}) {
        a_ = std::make_unique<ShareHost>(hosts_->a, ShareHostOptions{SHARE_PEER_PROGRAM, kWidth, kHeight, {}, {}});
        b_ = std::make_unique<ShareHost>(hosts_->b,
                                         ShareHostOptions{SHARE_PEER_PROGRAM, kWidth, kHeight, {}, beforeStartOfB});
        ASSERT_TRUE(Introduce(*a_, *b_, *hosts_));
        ShowPictureAndCursor(*a_);
    }

    // Starts both instances in one simulated host, each knowing the other at [::1]. B shows
    // the picture.
    void StartHostsOnLoopback() {
        a_ = std::make_unique<ShareHost>(hosts_->a, ShareHostOptions{SHARE_PEER_PROGRAM, kWidth, kHeight, {}, {}});
        b_ = std::make_unique<ShareHost>(hosts_->a, ShareHostOptions{SHARE_PEER_PROGRAM, kWidth, kHeight, {}, {}});
        ASSERT_TRUE(a_->Ask("endpoint ::1 " + std::to_string(b_->Port()), "endpoint set"));
        ASSERT_TRUE(b_->Ask("endpoint ::1 " + std::to_string(a_->Port()), "endpoint set"));
        ShowPictureAndCursor(*b_);
    }

    // The drawn picture, and a magenta cursor near the bottom right corner.
    void ShowPictureAndCursor(const ShareHost& host) const {
        host.OnScreen([&](TestSupport::XTestClient& screen) {
            screen.PutBgra(0, 0, kWidth, kHeight, picture_);
            Display* display = screen.connection().display();
            const std::vector<std::uint32_t> magenta(kCursorSide * kCursorSide, 0xFFFF00FFu);
            XDefineCursor(display, screen.connection().root(),
                          TestSupport::MakeArgbCursor(display, magenta, kCursorSide, kCursorSide, 0, 0));
            screen.WarpPointer(kWidth - 100, kHeight - 100);
        });
    }

    // A mirrors to B and the negotiation commits.
    void Mirror(const std::string& transport) {
        ASSERT_TRUE(b_->WaitFor("receiver capability cache ready", kStartWait));
        const std::size_t fromA = a_->Mark();
        const std::size_t fromB = b_->Mark();
        ASSERT_EQ(a_->Ask("mirror", "mirror ", kStartWait), "mirror 1");
        ASSERT_TRUE(a_->WaitFor("Mirror sender negotiation started", kStepWait, fromA));
        ASSERT_TRUE(b_->WaitFor("StartReceiver", kStartWait, fromB));
        ASSERT_TRUE(a_->WaitFor("media transport selected=" + transport, kStepWait, fromA));
        ASSERT_TRUE(a_->WaitFor("video negotiation committed", kStepWait, fromA));
    }

    static std::vector<std::uint32_t> ScreenOf(const ShareHost& host) {
        std::vector<std::uint32_t> pixels;
        host.OnScreen([&](TestSupport::XTestClient& screen) { pixels = screen.RootPixels(0, 0, kWidth, kHeight); });
        return pixels;
    }

    // Waits until the host shows the drawn picture, away from the cursor at `pointer`; the
    // last Y-PSNR.
    double WaitForPicture(const ShareHost& host, Point pointer) const {
        const auto counted = [&](int x, int y) {
            return x < pointer.x - 16 || x > pointer.x + kCursorSide + 16 || y < pointer.y - 16 ||
                   y > pointer.y + kCursorSide + 16;
        };
        double psnr = 0;
        const auto deadline = std::chrono::steady_clock::now() + kPictureWait;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto screen = ScreenOf(host);
            psnr = screen.size() == expected_.size() ? LumaPsnr(screen, expected_, kWidth, counted) : 0;
            if (psnr >= 30) break;
            std::this_thread::sleep_for(200ms);
        }
        return psnr;
    }

    // Waits until the host's cursor corner lies within 8 px of the point; the last corner seen.
    static Point WaitForCursor(const ShareHost& host, Point pointer) {
        Point corner;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            corner = CursorCorner(ScreenOf(host));
            if (std::abs(corner.x - pointer.x) <= 8 && std::abs(corner.y - pointer.y) <= 8) break;
            std::this_thread::sleep_for(100ms);
        }
        return corner;
    }

    // 100 more addresses from one /64 on the host's link, added with nodad: libnice ranks
    // a host candidate by where its address stands among all of the machine's, and the
    // link-local address the share runs on now stands behind them all.
    static void AddManyAddresses(const TestSupport::NetNamespace& host, const std::string& link) {
        const TestSupport::TempFolder folder{"pondrell-many-addresses"};
        const auto path = folder / "addresses";
        {
            std::ofstream batch(path);
            for (int i = 1; i <= 100; ++i) batch << "addr add 2001:db8:5e::" << std::hex << i << "/64 dev " << link << " nodad\n";
        }
        host.Ip({"-batch", path.string()});
    }

    // A mirrors to B. The host with many addresses offers no RTP V2, which it could not run,
    // and the share runs on the TCP media connection: B shows A's picture.
    void MirrorRunsOverTcpWithManyAddressesOn(bool receiver) {
        StartHosts();
        const ShareHost& many = receiver ? *b_ : *a_;
        const std::size_t fromMany = many.Mark();
        ASSERT_NO_FATAL_FAILURE(Mirror("TCP"));
        EXPECT_TRUE(many.WaitFor("video capability advertisement without webrtc-rtp-v2", 0s, fromMany));
        EXPECT_GE(WaitForPicture(*b_, {kWidth - 100, kHeight - 100}), 30.0);
        const auto status = b_->Ask("status", "status ");
        ASSERT_TRUE(status);
        EXPECT_NE(status->find("receiving=1"), std::string::npos) << *status;
        EXPECT_NE(status->find("transport=TCP"), std::string::npos) << *status;
    }

    static bool Idle(ShareHost& host) {
        const auto status = host.Ask("status", "status ");
        return status && status->find("sending=0 receiving=0 pending=0 negotiating=0") != std::string::npos;
    }

    const std::vector<unsigned char> picture_ = DrawnPicture();
    const std::vector<std::uint32_t> expected_ = AsRgb(picture_);
    std::unique_ptr<TestSupport::LinkedHosts> hosts_;
    std::unique_ptr<ShareHost> a_;
    std::unique_ptr<ShareHost> b_;
};

TEST_F(ShareTwoHostsTest, MirrorShowsThePictureAndTheCursorOnTheOtherHostUntilTheSenderStops) {
    StartHosts();
    ASSERT_NO_FATAL_FAILURE(Mirror("RTP/SRTP V2"));
    const auto status = a_->Ask("status", "status ");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("sending=1"), std::string::npos) << *status;
    EXPECT_NE(status->find("transport=RTP/SRTP"), std::string::npos) << *status;
    EXPECT_NE(status->find("codec=H.26"), std::string::npos) << *status;

    EXPECT_GE(WaitForPicture(*b_, {kWidth - 100, kHeight - 100}), 30.0);
    for (const Point pointer : {Point{300, 200}, Point{900, 500}}) {
        a_->OnScreen([&](TestSupport::XTestClient& screen) { screen.WarpPointer(pointer.x, pointer.y); });
        const Point corner = WaitForCursor(*b_, pointer);
        EXPECT_NEAR(corner.x, pointer.x, 8);
        EXPECT_NEAR(corner.y, pointer.y, 8);
    }

    const std::size_t fromB = b_->Mark();
    EXPECT_EQ(a_->Ask("stop", "share stopped"), "share stopped");
    EXPECT_TRUE(b_->WaitFor("StopReceiver completed wasReceiving=YES", 30s, fromB));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (b_->HasMappedWindow() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(b_->HasMappedWindow());
    EXPECT_TRUE(Idle(*a_));
    EXPECT_TRUE(Idle(*b_));
}

// Another client of the receiver's X server grabs it for a second in the middle of a Mirror,
// while the sender's pointer keeps moving: the receiver's window holds its pictures behind
// the one put the server has not answered, and shows the whole picture again afterwards.
TEST_F(ShareTwoHostsTest, AServerGrabOverTheReceiverHoldsOnePutAndThePictureIsWholeAfterIt) {
    StartHosts();
    ASSERT_NO_FATAL_FAILURE(Mirror("RTP/SRTP V2"));
    ASSERT_GE(WaitForPicture(*b_, {kWidth - 100, kHeight - 100}), 30.0);
    if (!b_->WaitFor("render window presentation path=MIT-SHM", 0s)) {
        GTEST_SKIP() << "the receiver's window does not present through shared memory here";
    }
    const std::size_t fromB = b_->Mark();
    // DISPLAY is the process's: only the grab's thread may set it while the grab runs.
    const auto senderScreen = a_->OpenScreen();
    std::atomic<bool> grabbed{false};
    std::atomic<bool> released{false};
    std::string grabFailure;
    std::jthread grab([&] {
        try {
            b_->OnScreen([&](TestSupport::XTestClient& screen) {
                Display* display = screen.connection().display();
                XGrabServer(display);
                XSync(display, False);
                grabbed = true;
                std::this_thread::sleep_for(1s);
                XUngrabServer(display);
                XSync(display, False);
            });
        } catch (const std::exception& error) {
            grabFailure = error.what();
        }
        released = true;
    });
    // The sender's pointer moves all through the grab: each move is one more present for the
    // receiver's window.
    const Point places[] = {{300, 200}, {900, 500}};
    while (!grabbed && !released) std::this_thread::sleep_for(5ms);
    for (int i = 0; !released; ++i) {
        senderScreen->WarpPointer(places[i % 2].x, places[i % 2].y);
        std::this_thread::sleep_for(50ms);
    }
    grab.join();
    ASSERT_EQ(grabFailure, "");
    const Point last{600, 300};
    a_->OnScreen([&](TestSupport::XTestClient& screen) { screen.WarpPointer(last.x, last.y); });

    EXPECT_TRUE(b_->WaitFor("render window MIT-SHM put not answered within 500 ms", kStepWait, fromB));
    const auto answered = b_->WaitFor("render window MIT-SHM put answered after ", kStepWait, fromB);
    ASSERT_TRUE(answered);
    EXPECT_NE(answered->find(" most puts in flight=1"), std::string::npos) << *answered;
    EXPECT_GE(WaitForPicture(*b_, last), 30.0);
    const Point corner = WaitForCursor(*b_, last);
    EXPECT_NEAR(corner.x, last.x, 8);
    EXPECT_NEAR(corner.y, last.y, 8);
}

// The sender vanishes without a word: its link goes down first, so not even the kernel's
// FIN of the killed process reaches the receiver, which must notice the silence itself.
TEST_F(ShareTwoHostsTest, AReceiverWhoseSenderFallsSilentStopsOnItsHeartbeat) {
    StartHosts();
    ASSERT_NO_FATAL_FAILURE(Mirror("RTP/SRTP V2"));
    EXPECT_GE(WaitForPicture(*b_, {kWidth - 100, kHeight - 100}), 30.0);
    const std::size_t fromB = b_->Mark();
    hosts_->a.Ip({"link", "set", "va", "down"});
    a_->Kill();
    EXPECT_TRUE(b_->WaitFor(
        "heartbeat disconnect triggered reason=receiver activity timeout: no video/cursor/PING (5000 ms)", 60s, fromB));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (b_->HasMappedWindow() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(b_->HasMappedWindow());
}

// A killed sender whose kernel closes its sockets: the receiver stops at once on the closed
// connection. The kernel ends it with a FIN, or with a reset when unread bytes were left in
// the killed process's socket; both are the sender's socket going away.
TEST_F(ShareTwoHostsTest, AReceiverWhoseSenderIsKilledStopsOnTheClosedSocket) {
    StartHosts();
    ASSERT_NO_FATAL_FAILURE(Mirror("RTP/SRTP V2"));
    EXPECT_GE(WaitForPicture(*b_, {kWidth - 100, kHeight - 100}), 30.0);
    const std::size_t fromB = b_->Mark();
    a_->Kill();
    const auto stop = b_->WaitFor("receiver graceful stop reason=", 60s, fromB);
    ASSERT_TRUE(stop);
    const bool closed = stop->find("reason=\"active socket closed endpoint=") != std::string::npos;
    const bool reset = stop->find("reason=\"active socket error: ") != std::string::npos &&
                       stop->find("Connection reset by peer") != std::string::npos;
    EXPECT_TRUE(closed || reset) << *stop;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (b_->HasMappedWindow() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(b_->HasMappedWindow());
}

TEST_F(ShareTwoHostsTest, AReceiverWithoutRtpV2GetsThePicturesOnTheTcpMediaConnection) {
    StartHosts({"rtpv2 off"});
    ASSERT_NO_FATAL_FAILURE(Mirror("TCP"));
    EXPECT_TRUE(a_->WaitFor("tcp-media-v1", 5s));
    EXPECT_GE(WaitForPicture(*b_, {kWidth - 100, kHeight - 100}), 30.0);
    const auto status = b_->Ask("status", "status ");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("receiving=1"), std::string::npos) << *status;
    EXPECT_NE(status->find("transport=TCP"), std::string::npos) << *status;
}

// A host whose link carries so many addresses that ICE cannot rank the one the share runs on
// takes a Mirror, or sends one.
TEST_F(ShareTwoHostsTest, AReceiverWithManyAddressesShowsTheMirrorOverTcpMedia) {
    AddManyAddresses(hosts_->b, "vb");
    MirrorRunsOverTcpWithManyAddressesOn(true);
}

TEST_F(ShareTwoHostsTest, ASenderWithManyAddressesMirrorsOverTcpMedia) {
    AddManyAddresses(hosts_->a, "va");
    MirrorRunsOverTcpWithManyAddressesOn(false);
}

// While A mirrors to B over TCP media, its cursor going over UDP and the Media connection, a
// host on A's link forges cursor datagrams with A's address, numbered 2^30 ahead of A's own:
// one from another port, one from A's own cursor port. B draws A's next cursor moves all the
// same.
TEST_F(ShareTwoHostsTest, ForgedCursorDatagramsFromThePeersAddressLockOutNoCursor) {
    StartHosts({"rtpv2 off"});
    ASSERT_NO_FATAL_FAILURE(Mirror("TCP"));
    // Told about B by discovery again, as the tray program is, A sends its cursor over UDP too.
    const std::size_t fromA = a_->Mark();
    ASSERT_TRUE(Introduce(*a_, *b_, *hosts_));
    ASSERT_TRUE(a_->WaitFor("cursor UDP peer resolved from Discovery", kStepWait, fromA));
    EXPECT_GE(WaitForPicture(*b_, {kWidth - 100, kHeight - 100}), 30.0);
    const Point before{300, 200};
    a_->OnScreen([&](TestSupport::XTestClient& screen) { screen.WarpPointer(before.x, before.y); });
    Point corner = WaitForCursor(*b_, before);
    ASSERT_NEAR(corner.x, before.x, 8);

    const std::size_t fromB = b_->Mark();
    const std::uint32_t ahead = (1u << 30) + 1;
    // The other port's datagram goes last: once B says it turned it down, B's one receive
    // thread has taken the first.
    const auto forge = [&](std::uint16_t fromPort, std::uint32_t sequence) {
        return hosts_->a.Run([&] {
            return SendForgedCursorState(hosts_->addressA, fromPort, hosts_->addressB, b_->Port(),
                                         hosts_->indexA, sequence);
        });
    };
    ASSERT_TRUE(forge(a_->Port(), ahead));
    ASSERT_TRUE(forge(0, ahead + 1));
    const std::string ignored = "UDP cursor packet ignored: unexpected endpoint=[" + hosts_->addressA;
    EXPECT_TRUE(b_->WaitFor(ignored, kStepWait, fromB));

    const Point after{900, 500};
    a_->OnScreen([&](TestSupport::XTestClient& screen) { screen.WarpPointer(after.x, after.y); });
    corner = WaitForCursor(*b_, after);
    EXPECT_NEAR(corner.x, after.x, 8);
    EXPECT_NEAR(corner.y, after.y, 8);
    // A's own datagrams were taken all along.
    for (const std::string& line : b_->Lines()) {
        if (line.find("UDP cursor packet ignored") == std::string::npos) continue;
        EXPECT_FALSE(line.ends_with(":" + std::to_string(a_->Port()))) << line;
    }
}

// A asks B to send its screen and B's user allows it: B's picture and cursor reach A's window
// over RTP V2 until A stops.
TEST_F(ShareTwoHostsTest, APeerAskedToSendItsScreenShowsItHereOnceItsUserAllows) {
    StartHostsOnLoopback();
    ASSERT_TRUE(a_->WaitFor("receiver capability cache ready", kStartWait));
    ASSERT_TRUE(a_->Ask("size 1280 720", "size set"));
    const std::size_t fromB = b_->Mark();
    ASSERT_EQ(a_->Ask("from", "from "), "from 1");
    ASSERT_TRUE(b_->WaitFor("approval ", kStepWait, fromB));
    b_->Send("approve yes");
    ASSERT_TRUE(a_->WaitFor("listener remoteStart 3 ", kStartWait));  // Started
    ASSERT_TRUE(b_->WaitFor("listener mirrorSenderStarted", kStepWait, fromB));
    EXPECT_GE(WaitForPicture(*a_, {kWidth - 100, kHeight - 100}), 30.0);
    const auto status = a_->Ask("status", "status ");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("receiving=1"), std::string::npos) << *status;
    EXPECT_NE(status->find("transport=RTP/SRTP"), std::string::npos) << *status;
    EXPECT_NE(status->find("codec=H.26"), std::string::npos) << *status;
    const Point pointer{300, 200};
    b_->OnScreen([&](TestSupport::XTestClient& screen) { screen.WarpPointer(pointer.x, pointer.y); });
    const Point corner = WaitForCursor(*a_, pointer);
    EXPECT_NEAR(corner.x, pointer.x, 8);
    EXPECT_NEAR(corner.y, pointer.y, 8);

    const std::size_t fromA = a_->Mark();
    const std::size_t stopOfB = b_->Mark();
    EXPECT_EQ(a_->Ask("stop", "share stopped"), "share stopped");
    EXPECT_TRUE(a_->WaitFor("listener remoteStart 0 ", kStepWait, fromA));  // Idle
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((!Idle(*b_) || a_->HasMappedWindow()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(Idle(*a_));
    EXPECT_TRUE(Idle(*b_));
    EXPECT_FALSE(a_->HasMappedWindow());
    // The receiver's stop is the share's normal end: neither side tells of a failure.
    for (const auto& [name, host, from] : {std::tuple{"A", a_.get(), fromA}, std::tuple{"B", b_.get(), stopOfB}}) {
        for (const std::string& line : host->Lines(from)) {
            EXPECT_EQ(line.find("V2 negotiation/media failed"), std::string::npos) << name << ": " << line;
            EXPECT_EQ(line.find("media transport lost"), std::string::npos) << name << ": " << line;
        }
    }
}

}  // namespace
}  // namespace Share::Test

// Sends to a peer that takes bytes slowly, pauses or stops: what the kernel takes decides, and a
// Media connection loses frames, never a part of one.
#include "Network/Socket/TcpConnection.h"

#include "Network/Packet/PacketHeader.h"
#include "TcpRecorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace Network {
namespace {

using Testing::RawSocket;
using Testing::Recorder;
using namespace std::chrono_literals;

constexpr auto kImage = static_cast<int>(PacketType::ImageFrame);
constexpr std::size_t kKiB = 1024;

// A frame whose payload starts with its number and is filled with the number's low byte.
RawPacket NumberedFrame(std::uint32_t number, std::size_t payloadSize) {
    std::vector<std::uint8_t> payload(payloadSize, static_cast<std::uint8_t>(number));
    std::memcpy(payload.data(), &number, sizeof number);
    return RawPacket(kImage, std::move(payload));
}

std::uint32_t BigEndian(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// The accepted end of a connection, read on its own thread in pieces of `piece` bytes at most
// (each after `pause` when one is given) and parsed into the numbered frames above. Reading
// stops while Hold is in force. Its receive buffer is small, so the connection's sender
// cannot hand it much more than it reads.
class ReadingPeer {
public:
    ReadingPeer(int fd, std::size_t piece, std::chrono::milliseconds pause) : fd_(fd), piece_(piece), pause_(pause) {
        reader_ = std::thread([this] { Read(); });
    }
    ~ReadingPeer() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            held_ = false;
        }
        changed_.notify_all();
        ::shutdown(fd_.get(), SHUT_RDWR);
        reader_.join();
    }

    void Hold(bool held) {
        {
            std::lock_guard lock(mutex_);
            held_ = held;
        }
        changed_.notify_all();
    }
    // Waits until `count` whole frames arrived.
    bool WaitFrames(std::size_t count, std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return numbers_.size() >= count || broken_; }) && !broken_;
    }
    std::vector<std::uint32_t> Numbers() {
        std::lock_guard lock(mutex_);
        return numbers_;
    }
    // Waits until a frame numbered above `number` arrived.
    bool WaitFrameAfter(std::uint32_t number, std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return (!numbers_.empty() && numbers_.back() > number) || broken_; }) &&
               !broken_;
    }
    // A frame arrived whose length, type or bytes were not those of a whole numbered frame.
    bool Broken() {
        std::lock_guard lock(mutex_);
        return broken_;
    }

private:
    void Read() {
        std::vector<std::uint8_t> pending;
        std::vector<std::uint8_t> buffer(piece_);
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !held_ || stop_; });
                if (stop_) return;
            }
            const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
            if (got <= 0) return;
            pending.insert(pending.end(), buffer.begin(), buffer.begin() + got);
            Parse(pending);
            if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
        }
    }
    void Parse(std::vector<std::uint8_t>& pending) {
        while (pending.size() >= kPacketHeaderSize) {
            const std::uint32_t length = BigEndian(pending.data());
            if (pending.size() < length) return;
            std::uint32_t number = 0;
            bool whole = length >= kPacketHeaderSize + sizeof number &&
                         BigEndian(pending.data() + 4) == static_cast<std::uint32_t>(kImage);
            if (whole) {
                std::memcpy(&number, pending.data() + kPacketHeaderSize, sizeof number);
                for (std::size_t i = kPacketHeaderSize + sizeof number; i < length && whole; ++i) {
                    whole = pending[i] == static_cast<std::uint8_t>(number);
                }
            }
            {
                std::lock_guard lock(mutex_);
                if (whole) {
                    numbers_.push_back(number);
                } else {
                    broken_ = true;
                }
            }
            changed_.notify_all();
            if (!whole) return;
            pending.erase(pending.begin(), pending.begin() + length);
        }
    }

    RawSocket fd_;
    const std::size_t piece_;
    const std::chrono::milliseconds pause_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool stop_ = false;
    bool broken_ = false;
    std::vector<std::uint32_t> numbers_;
    std::thread reader_;
};

// A connection with a role to a raw peer with a small receive buffer.
struct Link {
    explicit Link(const std::string& role) {
        std::uint16_t port = 0;
        listener = Testing::ListenRaw(port);
        const int small = 4 * kKiB;
        ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        client->SetListener(recorder);
        connected = client->Connect("::1", port, 5000ms, "");
        accepted = ::accept(listener.get(), nullptr, nullptr);
        client->AssignRole(role);
    }
    ~Link() { client->Close("test end"); }

    RawSocket listener;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<TcpConnection> client = std::make_shared<TcpConnection>(nullptr);
    bool connected = false;
    int accepted = -1;
};

std::size_t Errors(const Recorder& recorder) {
    std::size_t count = 0;
    for (const std::string& what : recorder.What()) count += what.rfind("error: ", 0) == 0 ? 1 : 0;
    return count;
}

// A peer that reads 4 KiB every 250 ms takes a 64 KiB frame in seconds, far more than the
// send time-out, while the kernel holds little of it: the send goes on while bytes go out, on
// either role.
TEST(TcpSendProgress, APeerThatTakesBytesSlowlyGetsWholeFramesOnEitherRole) {
    for (const char* role : {"Control", "Media"}) {
        SCOPED_TRACE(role);
        Link link(role);
        ASSERT_TRUE(link.connected);
        ASSERT_GE(link.accepted, 0);
        ReadingPeer peer(link.accepted, 4 * kKiB, 250ms);
        EXPECT_TRUE(link.client->Send(NumberedFrame(1, 64 * kKiB)));
        EXPECT_TRUE(link.client->Send(NumberedFrame(2, 4 * kKiB)));
        ASSERT_TRUE(peer.WaitFrames(2));
        EXPECT_EQ(peer.Numbers(), (std::vector<std::uint32_t>{1, 2}));
        EXPECT_EQ(Errors(*link.recorder), 0u);
        EXPECT_TRUE(link.client->IsConnected());
    }
}

// The peer stops reading until sends have failed for want of its taking bytes, then reads on:
// the Media connection dropped frames while it waited, but every frame the peer gets is
// whole and in order, nothing was reported and the connection lives on.
TEST(TcpSendProgress, AMediaPeerThatPausesLosesFramesButNeverAPartOfOne) {
    Link link("Media");
    ASSERT_TRUE(link.connected);
    ASSERT_GE(link.accepted, 0);
    ReadingPeer peer(link.accepted, 64 * kKiB, 0ms);

    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> dropped{0};
    std::atomic<std::uint32_t> lastTaken{0};
    std::thread sender([&] {
        for (std::uint32_t number = 1; !stop.load(); ++number) {
            if (link.client->Send(NumberedFrame(number, 100 * kKiB))) {
                lastTaken = number;
            } else {
                ++dropped;
                dropped.notify_all();
            }
        }
    });
    ASSERT_TRUE(peer.WaitFrames(3));
    peer.Hold(true);
    // The first frame dropped for want of the peer's taking bytes (the sender sends on at once,
    // so the connection's own calls would wait behind it).
    dropped.wait(0);
    const std::uint32_t beforeResume = lastTaken.load();
    peer.Hold(false);
    // A frame sent after the pause reaches the peer.
    const bool after = peer.WaitFrameAfter(beforeResume);
    stop = true;
    sender.join();

    EXPECT_TRUE(after);
    EXPECT_FALSE(peer.Broken());
    EXPECT_GE(dropped.load(), 1u);
    const auto numbers = peer.Numbers();
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
                std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end());
    EXPECT_EQ(Errors(*link.recorder), 0u);
    EXPECT_TRUE(link.client->IsConnected());
}

}  // namespace
}  // namespace Network

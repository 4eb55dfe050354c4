// Feeds TCP connections what their peers send, through socket pairs: the frame reader's header
// checks, its payload growth and the frame memory pool that several connections share, small
// enough that frames are given up. A finding is a delivered packet that is not the next whole
// frame its peer sent (or is over the size limit), a connection that does not end by itself
// at a header it must refuse, one that ends twice or not at all once its peer has closed, or
// pool memory still held after every connection has ended. A hang is a finding too.
//
// Input (counts big-endian):
//   byte 0    bits 0-1  the number of connections - 1 (1 to 4)
//             bits 2-4  the pool's limit: kPoolLimits[bits]
//             bits 5-7  bit 4 + i set: connection i's peer has kAddresses[1], else kAddresses[0]
//                       (connection 0's always has kAddresses[0])
//   then steps until the input ends, each:
//     op      bits 0-1  the connection (modulo their number)
//             bit 2     fill: `count` * kFillUnit copies of the one byte that follows `count`;
//                       else the `count` bytes that follow (fewer at the input's end)
//             bit 3     afterwards wait until the connection has read all it was sent, or ended
//             bit 4     afterwards close that peer's socket; later steps for it send nothing
//     count   2 bytes
// After the last step every peer socket still open is closed.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Network/Packet/Packet.h"
#include "Network/Socket/FrameMemoryPool.h"
#include "Network/Socket/TcpConnection.h"

namespace {

using Network::FrameMemoryPool;
using Network::TcpConnection;

constexpr std::size_t kHeaderSize = 8;
constexpr std::uint32_t kMaxFrameLength = 0x1000000;  // the wire's limit, header included
constexpr std::size_t kMaxConnections = 4;
// From below one read's worth (every larger frame refused outright) through a few frames past
// the first growth steps to the program's own pool, which nothing here can fill.
constexpr std::size_t kKiB = 1024;
constexpr std::array<std::size_t, 8> kPoolLimits = {16 * kKiB,  48 * kKiB,  64 * kKiB,  96 * kKiB,
                                                    128 * kKiB, 160 * kKiB, 256 * kKiB, 32 * 1024 * kKiB};
constexpr std::array<const char*, 2> kAddresses = {"fd00::a", "fd00::b"};
// What one input may send in all: past every growth step of the pools above, yet cheap next to
// the receive threads each input starts. The largest frame (16 MiB) is out of reach; a header
// announcing more must end its connection at once, which is checked without sending the bytes.
constexpr std::size_t kMaxTotalBytes = 320 * kKiB;
constexpr std::size_t kFillUnit = 8;
constexpr unsigned kSpinChecks = 2000;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "TcpFrameFuzzer: %s\n", what);
    std::abort();
}

void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

std::uint32_t ReadBigEndian32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

struct Step {
    std::size_t connection = 0;
    std::size_t begin = 0;  // the bytes [begin, end) of that connection's stream
    std::size_t end = 0;
    bool wait = false;
    bool close = false;
};

struct Plan {
    std::size_t connections = 1;
    std::size_t poolLimit = 0;
    std::array<std::size_t, kMaxConnections> hosts{};  // indexes into kAddresses
    std::array<std::vector<std::uint8_t>, kMaxConnections> streams;  // what each peer sends
    std::vector<Step> steps;
};

Plan ReadPlan(const std::uint8_t* data, std::size_t size) {
    Plan plan;
    plan.connections = (data[0] & 0x3u) + 1;
    plan.poolLimit = kPoolLimits[(data[0] >> 2) & 0x7u];
    for (std::size_t i = 1; i < kMaxConnections; ++i) {
        plan.hosts[i] = (data[0] >> (4 + i)) & 0x1u;
    }
    std::array<bool, kMaxConnections> closed{};
    std::size_t total = 0;
    std::size_t at = 1;
    while (size - at >= 3) {
        const std::uint8_t op = data[at];
        const std::size_t count = static_cast<std::size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        Step step;
        step.connection = (op & 0x3u) % plan.connections;
        step.wait = (op & 0x8u) != 0;
        step.close = (op & 0x10u) != 0;
        std::vector<std::uint8_t>& stream = plan.streams[step.connection];
        step.begin = step.end = stream.size();
        if ((op & 0x4u) != 0) {
            if (at == size) break;
            const std::size_t length = std::min(count * kFillUnit, kMaxTotalBytes - total);
            if (!closed[step.connection]) stream.insert(stream.end(), length, data[at]);
            at += 1;
        } else {
            const std::size_t length = std::min({count, size - at, kMaxTotalBytes - total});
            if (!closed[step.connection]) stream.insert(stream.end(), data + at, data + at + length);
            at += std::min(count, size - at);
        }
        total += stream.size() - step.begin;
        step.end = stream.size();
        closed[step.connection] = closed[step.connection] || step.close;
        plan.steps.push_back(step);
    }
    return plan;
}

// What a sound reader makes of one peer's bytes: the whole frames before the first header it
// must refuse, in order, the largest payload any of its headers announces, and whether such a
// header arrives.
struct Expected {
    struct Frame {
        std::uint32_t type = 0;
        std::size_t offset = 0;  // of the payload in the stream
        std::size_t size = 0;
    };
    std::vector<Frame> frames;
    std::size_t largestPayload = 0;
    bool refusedHeader = false;
};

Expected Expect(const std::vector<std::uint8_t>& stream) {
    Expected expected;
    std::size_t at = 0;
    while (stream.size() - at >= kHeaderSize) {
        const std::uint32_t length = ReadBigEndian32(&stream[at]);
        if (length < kHeaderSize || length > kMaxFrameLength) {
            expected.refusedHeader = true;
            break;
        }
        const std::size_t payload = length - kHeaderSize;
        expected.largestPayload = std::max(expected.largestPayload, payload);
        if (stream.size() - at - kHeaderSize < payload) break;
        expected.frames.push_back({ReadBigEndian32(&stream[at + 4]), at + kHeaderSize, payload});
        at += length;
    }
    return expected;
}

// Tells the input's thread that connections have ended.
class Ends {
public:
    void Notify() {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    template <typename Condition>
    void WaitUntil(Condition condition) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, condition);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Compares what one connection delivers with what its peer sent, on the receive thread.
class Watch : public Network::TcpConnectionListener {
public:
    Watch(const std::vector<std::uint8_t>& stream, Expected expected, Ends& ends)
        : stream_(stream), expected_(std::move(expected)), ends_(ends) {}

    void OnPacket(TcpConnection* /*connection*/, std::unique_ptr<Network::Packet> packet) override {
        const auto* raw = dynamic_cast<const Network::RawPacket*>(packet.get());
        Check(raw != nullptr, "a frame did not become a raw packet");
        Check(raw->Payload().size() <= kMaxFrameLength - kHeaderSize, "a packet over the size limit was delivered");
        Check(delivered_ < expected_.frames.size(), "a packet was delivered that its peer never sent whole");
        const Expected::Frame& frame = expected_.frames[delivered_++];
        const auto* sent = stream_.data() + frame.offset;
        Check(static_cast<std::uint32_t>(raw->Type()) == frame.type && raw->Payload().size() == frame.size &&
                  std::equal(raw->Payload().begin(), raw->Payload().end(), sent),
              "a delivered packet differs from the frame its peer sent");
    }
    void OnDisconnected(TcpConnection* /*connection*/) override {
        ++endsSeen_;
        ends_.Notify();
    }

    std::size_t Delivered() const { return delivered_; }
    const Expected& Frames() const { return expected_; }
    int EndsSeen() const { return endsSeen_; }

private:
    const std::vector<std::uint8_t>& stream_;
    const Expected expected_;
    Ends& ends_;
    std::size_t delivered_ = 0;  // on the receive thread; read after it was joined
    std::atomic<int> endsSeen_{0};
};

struct Peer {
    int fd = -1;  // the peer's end of the socket pair
    std::size_t sent = 0;
    std::shared_ptr<Watch> watch;
    std::shared_ptr<TcpConnection> connection;

    void Send(const std::uint8_t* data, std::size_t size) {
        for (std::size_t done = 0; fd >= 0 && done < size;) {
            const ssize_t result = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
            if (result < 0 && errno == EINTR) continue;
            // Refused only once the connection has ended (and shut or closed its end).
            if (result <= 0) return;
            done += static_cast<std::size_t>(result);
            sent += static_cast<std::size_t>(result);
        }
    }
    // Waits for an event, never a time: the receive thread reads everything it is sent until
    // its connection ends. A short spin covers a reader that is running; then each check
    // first gives the processor away, to a reader that may be waiting for it.
    void WaitUntilRead() const {
        for (unsigned checks = 0;; ++checks) {
            const TcpConnection::ReceiveProgress progress = connection->Progress();
            if (!progress.receiving || progress.bytes >= sent) return;
            if (checks >= kSpinChecks) std::this_thread::yield();
        }
    }
    void CloseSocket() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// True when no frame could be given up or refused: every address's frames together need less
// than half of the pool.
bool PoolHasRoomForAll(const Plan& plan, const std::vector<Peer>& peers) {
    for (std::size_t address = 0; address < kAddresses.size(); ++address) {
        std::size_t need = 0;
        for (std::size_t i = 0; i < plan.connections; ++i) {
            if (plan.hosts[i] == address) need += peers[i].watch->Frames().largestPayload;
        }
        if (2 * need >= plan.poolLimit) return false;
    }
    return true;
}

// Every end of a connection is logged; millions of them would fill the disk. Runs before
// anything logs: the logger's folder then cannot be made, and it drops what it cannot write.
bool DiscardLogs() { return ::setenv("XDG_STATE_HOME", "/dev/null/TcpFrameFuzzer", 1) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool logsDiscarded = DiscardLogs();
    Check(logsDiscarded, "the log folder could not be set");
    if (size == 0) return 0;
    const Plan plan = ReadPlan(data, size);

    const auto pool = std::make_shared<FrameMemoryPool>(plan.poolLimit);
    Ends ends;
    std::vector<Peer> peers(plan.connections);
    for (std::size_t i = 0; i < plan.connections; ++i) {
        int pair[2] = {-1, -1};
        Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "no socket pair");
        Peer& peer = peers[i];
        peer.fd = pair[1];
        peer.watch = std::make_shared<Watch>(plan.streams[i], Expect(plan.streams[i]), ends);
        peer.connection = std::make_shared<TcpConnection>(nullptr);
        peer.connection->SetListener(peer.watch);
        peer.connection->SetFrameMemoryPool(pool);
        Check(peer.connection->Attach(pair[0], kAddresses[plan.hosts[i]], static_cast<std::uint16_t>(40000 + i)),
              "attach failed");
    }

    for (const Step& step : plan.steps) {
        Peer& peer = peers[step.connection];
        peer.Send(plan.streams[step.connection].data() + step.begin, step.end - step.begin);
        if (step.wait) peer.WaitUntilRead();
        if (step.close) peer.CloseSocket();
    }
    // A header the reader must refuse ends its connection without the peer closing.
    ends.WaitUntil([&] {
        return std::all_of(peers.begin(), peers.end(), [](const Peer& peer) {
            return !peer.watch->Frames().refusedHeader || peer.watch->EndsSeen() > 0;
        });
    });
    for (Peer& peer : peers) peer.CloseSocket();
    ends.WaitUntil([&] {
        return std::all_of(peers.begin(), peers.end(), [](const Peer& peer) { return peer.watch->EndsSeen() > 0; });
    });
    for (Peer& peer : peers) peer.connection->Close("input done");  // joins the receive thread
    Check(pool->Used() == 0, "frame memory is still held after every connection ended");
    const bool roomForAll = PoolHasRoomForAll(plan, peers);
    for (const Peer& peer : peers) {
        Check(peer.watch->EndsSeen() == 1, "a connection did not end exactly once");
        Check(!roomForAll || peer.watch->Delivered() == peer.watch->Frames().frames.size(),
              "a whole frame was lost although the pool had room for it");
    }
    return 0;
}

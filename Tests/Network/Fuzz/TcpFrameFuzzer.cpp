// Feeds TCP connections what their peers send, through socket pairs: the frame reader's header
// checks, its payload growth and the frame memory pool that several connections share, small
// enough that frames are given up. A finding is a delivered packet that is not the next whole
// frame its peer sent (or is over the size limit), a connection that does not end by itself
// at a header it must refuse, one that ends twice or not at all once its peer has closed, or
// pool memory still held after every connection has ended. A hang is a finding too.
// In the second mode the connections are accepted ones whose lines pass the bounds of
// connections another host opens at will, while their owner holds them, gives its word that what
// they carry came at will, or takes it back, as the receive threads log: a kind of line written
// more often than its bounds allow is a finding too. Behind them is the engine's command handling
// (on fake components and a clock that stands still), as the share manager puts it behind a
// connection another host took at will: every delivered packet goes to it, and a kind of line that
// its handling writes (LineKind) more often than the owner's at-will bounds allow is a finding,
// also once the engine took a share up: no user consented to it.
//
// Input (counts big-endian):
//   byte 0    bit 0     the mode: set, the connections' lines pass bounds (one set of bounds for
//                       all, as the server's, and one for the owner's word), else every line is
//                       written and bits 5-7 of each op are ignored
//             bits 1-2  the burst of those bounds: kBursts[bits]
//   byte 1    bits 0-1  the number of connections - 1 (1 to 4)
//             bits 2-4  the pool's limit: kPoolLimits[bits]
//             bits 5-7  bit 4 + i set: connection i's peer has kAddresses[1], else kAddresses[0]
//                       (connection 0's always has kAddresses[0])
//   then steps until the input ends, each:
//     op      bits 0-1  the connection (modulo their number)
//             bit 2     fill: `count` * kFillUnit copies of the one byte that follows `count`;
//                       else the `count` bytes that follow (fewer at the input's end)
//             bit 3     afterwards wait until the connection has read all it was sent, or ended
//             bit 4     afterwards close that peer's socket; later steps for it send nothing
//             bit 5     afterwards the owner takes a hold on the connection, or drops the one it has
//             bit 6     afterwards the owner gives its word on the connection, or takes it back
//             bit 7     a hold taken is for a session (its lines are no longer bounded), else pending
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
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Logging/LineLimit.h"
#include "Logging/LineScope.h"
#include "Network/Packet/Packet.h"
#include "Network/Socket/ConnectionHold.h"
#include "Network/Socket/FrameMemoryPool.h"
#include "Network/Socket/TcpConnection.h"
#include "Platform/Debug/DebugOutput.h"
#include "ShareScreen/ShareScreenManager.h"
#include "Support/Engine/FakeEngineComponents.h"
#include "Support/Engine/ManualEngineClock.h"
#include "Support/Rtp/FakeRtpV2Session.h"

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
constexpr std::array<std::size_t, 4> kBursts = {0, 1, 2, 5};
// Longer than any input runs: no line is earned back within one, so each bound's count is exact.
constexpr std::chrono::hours kLineInterval{24};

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
    bool toggleHold = false;
    bool toggleWord = false;
    bool sessionHold = false;
};

struct Plan {
    bool boundLines = false;
    std::size_t burst = 0;
    std::size_t connections = 1;
    std::size_t poolLimit = 0;
    std::array<std::size_t, kMaxConnections> hosts{};  // indexes into kAddresses
    std::array<std::vector<std::uint8_t>, kMaxConnections> streams;  // what each peer sends
    std::vector<Step> steps;
};

// `size` is at least 2.
Plan ReadPlan(const std::uint8_t* data, std::size_t size) {
    Plan plan;
    plan.boundLines = (data[0] & 0x1u) != 0;
    plan.burst = kBursts[(data[0] >> 1) & 0x3u];
    plan.connections = (data[1] & 0x3u) + 1;
    plan.poolLimit = kPoolLimits[(data[1] >> 2) & 0x7u];
    for (std::size_t i = 1; i < kMaxConnections; ++i) {
        plan.hosts[i] = (data[1] >> (4 + i)) & 0x1u;
    }
    std::array<bool, kMaxConnections> closed{};
    std::size_t total = 0;
    std::size_t at = 2;
    while (size - at >= 3) {
        const std::uint8_t op = data[at];
        const std::size_t count = static_cast<std::size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        Step step;
        step.connection = (op & 0x3u) % plan.connections;
        step.wait = (op & 0x8u) != 0;
        step.close = (op & 0x10u) != 0;
        step.toggleHold = plan.boundLines && (op & 0x20u) != 0;
        step.toggleWord = plan.boundLines && (op & 0x40u) != 0;
        step.sessionHold = (op & 0x80u) != 0;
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

// Set while this thread is in the engine's handling of a packet: the lines it then writes are
// the handling's.
thread_local bool inEngineHandling = false;

// The engine's command handling behind the connections, as the share manager puts it behind a
// connection another host took at will: the lines of each packet's handling pass the owner's
// at-will bounds, and one they leave out is kept back with its connection. A share the engine
// takes up so stays another host's at will (no user consents to one here): its lines too.
class EngineBehind {
public:
    explicit EngineBehind(std::shared_ptr<Logging::LineLimits> bounds)
        : bounds_(std::move(bounds)), engine_(Options(rtpSessions_)) {}

    // On a receive thread.
    void Handle(TcpConnection& connection, const Network::RawPacket& packet) {
        const auto type = static_cast<std::uint32_t>(packet.Type());
        // The store, not the connection: the engine's threads carry the scope on.
        std::optional<Logging::LineScope> scope;
        scope.emplace(bounds_,
                      [heldBack = connection.HeldBackStore()](const std::string& line) { heldBack->Keep(line); });
        inEngineHandling = true;
        engine_.HandlePacket(type, packet.Payload());
        inEngineHandling = false;
        scope.reset();
    }

private:
    static ShareScreen::ShareScreenManagerOptions Options(RtpTest::FakeRtpV2SessionFactory& sessions) {
        ShareScreen::ShareScreenManagerOptions options;
        options.components = std::make_shared<TestSupport::FakeEngineComponents>();
        options.clock = std::make_shared<TestSupport::ManualEngineClock>();
        options.rtpSessions = sessions.Factory();
        return options;
    }

    const std::shared_ptr<Logging::LineLimits> bounds_;
    RtpTest::FakeRtpV2SessionFactory rtpSessions_;
    ShareScreen::ShareScreenManager engine_;  // last: its threads end first
};

// Compares what one connection delivers with what its peer sent, on the receive thread, and hands
// it on to the engine when one is behind.
class Watch : public Network::TcpConnectionListener {
public:
    Watch(const std::vector<std::uint8_t>& stream, Expected expected, Ends& ends, EngineBehind* engine)
        : stream_(stream), expected_(std::move(expected)), ends_(ends), engine_(engine) {}

    void OnPacket(TcpConnection* connection, std::unique_ptr<Network::Packet> packet) override {
        const auto* raw = dynamic_cast<const Network::RawPacket*>(packet.get());
        Check(raw != nullptr, "a frame did not become a raw packet");
        Check(raw->Payload().size() <= kMaxFrameLength - kHeaderSize, "a packet over the size limit was delivered");
        Check(delivered_ < expected_.frames.size(), "a packet was delivered that its peer never sent whole");
        const Expected::Frame& frame = expected_.frames[delivered_++];
        const auto* sent = stream_.data() + frame.offset;
        Check(static_cast<std::uint32_t>(raw->Type()) == frame.type && raw->Payload().size() == frame.size &&
                  std::equal(raw->Payload().begin(), raw->Payload().end(), sent),
              "a delivered packet differs from the frame its peer sent");
        if (engine_ != nullptr) engine_->Handle(*connection, *raw);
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
    EngineBehind* const engine_;
    std::size_t delivered_ = 0;  // on the receive thread; read after it was joined
    std::atomic<int> endsSeen_{0};
};

struct Peer {
    int fd = -1;  // the peer's end of the socket pair
    std::size_t sent = 0;
    std::shared_ptr<Watch> watch;
    std::shared_ptr<TcpConnection> connection;
    Network::ConnectionHold hold;
    bool word = false;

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

// Counts the connections' lines by kind ("[<role>][TCP] <event>", "tcp connection error") as the
// process logger echoes them to the debug output, and apart from them the lines of the engine's
// handling of a packet by LineKind. Cleared before each input, whose receive threads have all
// ended before the counts are read.
class LineCounts final : public Platform::Debug::IDebugSink {
public:
    void Write(std::string_view text) noexcept override {
        try {
            if (inEngineHandling) {
                const std::string_view line = HandlingLine(text);
                if (line.empty()) return;
                std::lock_guard lock(mutex_);
                ++handlingCounts_[std::string(Logging::LineKind(line))];
                return;
            }
            const std::string_view kind = KindOf(text);
            if (kind.empty()) return;
            std::lock_guard lock(mutex_);
            ++counts_[std::string(kind)];
        } catch (...) {
        }
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        counts_.clear();
        handlingCounts_.clear();
    }
    std::size_t Most() {
        std::lock_guard lock(mutex_);
        return MostOf(counts_);
    }
    std::size_t MostOfHandling() {
        std::lock_guard lock(mutex_);
        return MostOf(handlingCounts_);
    }

private:
    static std::string_view KindOf(std::string_view text) {
        constexpr std::string_view kTag = "[Pondrell Screen][Network] ";
        const std::size_t tag = text.find(kTag);
        if (tag == std::string_view::npos) return {};
        text.remove_prefix(tag + kTag.size());
        if (text.starts_with("tcp connection error ")) return text.substr(0, 20);
        if (!text.starts_with("[") || text.find("[TCP] ") == std::string_view::npos) return {};
        return text.substr(0, text.find(" reason="));
    }

    // The line as written, from its tag on; not the logger's own notes (a day file's part full).
    static std::string_view HandlingLine(std::string_view text) {
        const std::size_t tag = text.find("[Pondrell Screen][");
        if (tag == std::string_view::npos) return {};
        text.remove_prefix(tag);
        return text.starts_with("[Pondrell Screen][Log]") ? std::string_view() : text;
    }
    static std::size_t MostOf(const std::map<std::string, std::size_t, std::less<>>& counts) {
        std::size_t most = 0;
        for (const auto& [kind, count] : counts) most = std::max(most, count);
        return most;
    }

    std::mutex mutex_;
    std::map<std::string, std::size_t, std::less<>> counts_;
    std::map<std::string, std::size_t, std::less<>> handlingCounts_;
};

// Every end of a connection is logged; millions of them would fill the disk. Runs before
// anything logs: the logger's folder then cannot be made, and it drops what it cannot write.
// The lines still reach the debug output, where they are counted.
LineCounts* DiscardLogs() {
    if (::setenv("XDG_STATE_HOME", "/dev/null/TcpFrameFuzzer", 1) != 0) return nullptr;
    auto* counts = new LineCounts;  // never destroyed: a late line may still reach it at exit
    Platform::Debug::SetSink(counts);
    return counts;
}

// Takes or drops the owner's hold, or gives or takes back its word, as the step says.
void TakeOwnersSteps(const Step& step, Peer& peer, const std::shared_ptr<Logging::LineLimits>& atWill,
                     bool& sessionHeld) {
    if (step.toggleHold) {
        if (peer.hold) {
            peer.hold = Network::ConnectionHold();
        } else {
            const auto purpose = step.sessionHold ? Network::HoldPurpose::Session : Network::HoldPurpose::Pending;
            peer.hold = peer.connection->Hold(purpose);
            sessionHeld = sessionHeld || (peer.hold && step.sessionHold);
        }
    }
    if (step.toggleWord) {
        peer.word = !peer.word;
        peer.connection->SetAtWillLineLimits(peer.word ? atWill : nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static LineCounts* const lineCounts = DiscardLogs();
    Check(lineCounts != nullptr, "the log folder could not be set");
    if (size < 2) return 0;
    const Plan plan = ReadPlan(data, size);
    lineCounts->Clear();
    // As the network manager's: one set of bounds for every accepted connection, and the share
    // owner's for what it says came at will.
    const auto strangerLines =
        plan.boundLines ? std::make_shared<Logging::LineLimits>(plan.burst, kLineInterval) : nullptr;
    const auto atWillLines = std::make_shared<Logging::LineLimits>(plan.burst, kLineInterval);
    bool wordGiven = false;
    bool sessionHeld = false;
    // Made first and ended last: the receive threads hand it packets until they are joined.
    std::optional<EngineBehind> engine;
    if (plan.boundLines) engine.emplace(atWillLines);

    const auto pool = std::make_shared<FrameMemoryPool>(plan.poolLimit);
    Ends ends;
    std::vector<Peer> peers(plan.connections);
    for (std::size_t i = 0; i < plan.connections; ++i) {
        int pair[2] = {-1, -1};
        Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "no socket pair");
        Peer& peer = peers[i];
        peer.fd = pair[1];
        peer.watch = std::make_shared<Watch>(plan.streams[i], Expect(plan.streams[i]), ends,
                                             engine ? &*engine : nullptr);
        peer.connection = std::make_shared<TcpConnection>(nullptr);
        peer.connection->SetListener(peer.watch);
        peer.connection->SetFrameMemoryPool(pool);
        peer.connection->SetStrangerLineLimits(strangerLines);
        Check(peer.connection->Attach(pair[0], kAddresses[plan.hosts[i]], static_cast<std::uint16_t>(40000 + i)),
              "attach failed");
    }

    for (const Step& step : plan.steps) {
        Peer& peer = peers[step.connection];
        peer.Send(plan.streams[step.connection].data() + step.begin, step.end - step.begin);
        if (step.wait) peer.WaitUntilRead();
        if (step.close) peer.CloseSocket();
        TakeOwnersSteps(step, peer, atWillLines, sessionHeld);
        wordGiven = wordGiven || step.toggleWord;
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
    for (Peer& peer : peers) {
        peer.connection->Close("input done");  // joins the receive thread
        peer.hold = Network::ConnectionHold();
    }
    // Unheld for a session, every line passed the bounds: each kind at most a burst from each.
    if (plan.boundLines && !sessionHeld) {
        Check(lineCounts->Most() <= plan.burst * (wordGiven ? 2 : 1), "a kind of line passed its bounds");
    }
    // Each kind of line the engine's handling wrote passed the at-will bounds, also once it took a share up.
    if (engine) {
        Check(lineCounts->MostOfHandling() <= plan.burst, "a kind of line of the engine's handling passed its bounds");
    }
    Check(pool->Used() == 0, "frame memory is still held after every connection ended");
    const bool roomForAll = PoolHasRoomForAll(plan, peers);
    for (const Peer& peer : peers) {
        Check(peer.watch->EndsSeen() == 1, "a connection did not end exactly once");
        Check(!roomForAll || peer.watch->Delivered() == peer.watch->Frames().frames.size(),
              "a whole frame was lost although the pool had room for it");
    }
    return 0;
}

// A scripted peer of the share manager on loopback: its connections and what it received.
#include "Support/Share/ScriptedSharePeer.h"

#include "Network/Packet/Packet.h"
#include "Network/Packet/PacketHeader.h"

namespace TestSupport {

namespace {
constexpr auto kScreenCommandPacket = static_cast<std::uint32_t>(Network::PacketType::ScreenCommand);
constexpr auto kMediaHandshakePacket = static_cast<std::uint32_t>(Network::PacketType::MediaConnectionHandshake);
constexpr std::chrono::seconds kConnectTimeout{5};
}  // namespace

// Collects what the server and the connections report. The callbacks change the lists under mutex_
// and wake waiters through changed_, and ScriptedSharePeer reads the same fields under the same
// mutex. Nothing is ever removed, so packets stay readable after their connection has closed.
class ScriptedSharePeer::Recorder final : public Network::TcpConnectionListener, public Network::TcpServerListener {
public:
    void OnAccepted(std::shared_ptr<Network::TcpConnection> connection) override {
        std::lock_guard lock(mutex_);
        // The order of arrival is the index that Accepted() takes. Holding the shared pointer also
        // keeps the address in use, so the maps keyed by raw pointer cannot confuse this
        // connection with a later one.
        accepted_.push_back(connection);
        changed_.notify_all();
    }
    void OnPacket(Network::TcpConnection* connection, std::unique_ptr<Network::Packet> packet) override {
        Share::ScreenPacket received;
        received.type = static_cast<std::uint32_t>(packet->Type());
        // The payload is taken from the serialized frame with its header cut off, which works
        // whatever class the packet has. This is done before locking, to keep the lock short. A
        // frame with nothing after the header is recorded with an empty payload.
        const std::vector<std::uint8_t> frame = packet->Serialize();
        if (frame.size() > Network::kPacketHeaderSize) {
            received.payload.assign(frame.begin() + Network::kPacketHeaderSize, frame.end());
        }
        std::lock_guard lock(mutex_);
        packets_[connection].push_back(std::move(received));
        changed_.notify_all();
    }
    void OnDisconnected(Network::TcpConnection* connection) override {
        std::lock_guard lock(mutex_);
        closed_[connection] = true;
        changed_.notify_all();
    }

    // Returns at once if the predicate already holds, otherwise tests it again after each change,
    // and gives its last result on time-out. The predicate runs with mutex_ held, so it must read
    // the fields directly: locking the mutex again would deadlock.
    template <typename Predicate>
    bool Wait(std::chrono::milliseconds timeout, Predicate predicate) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, predicate);
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::shared_ptr<Network::TcpConnection>> accepted_;
    std::map<const Network::TcpConnection*, std::vector<Share::ScreenPacket>> packets_;
    std::map<const Network::TcpConnection*, bool> closed_;
};

ScriptedSharePeer::ScriptedSharePeer()
    : recorder_(std::make_shared<Recorder>()),
      server_(nullptr),
      udpListener_(std::make_shared<Network::UdpPacketSocketListener>()) {
    // The listeners are set before Start so that the first connection and its packets are not
    // missed.
    server_.SetListener(recorder_);
    server_.SetConnectionListener(recorder_);
    // Port 0 lets the system choose a free port, so tests do not collide on a fixed one. The
    // chosen numbers are read back through Port() and UdpPort().
    server_.Start(0, false);
    udp_.SetListener(udpListener_);
    udp_.Start(0);
}

// The server stops before the connections are closed, so that the list of accepted ones no longer
// grows while it is worked through.
ScriptedSharePeer::~ScriptedSharePeer() {
    server_.Stop();
    udp_.Stop();
    for (const Connection& connection : opened_) connection->Close("scripted peer done");
    std::vector<Connection> accepted;
    {
        // The list is copied under the lock and closed outside it. OnDisconnected takes the same
        // mutex, so a Close that reports back while the lock was held would deadlock.
        std::lock_guard lock(recorder_->mutex_);
        accepted = recorder_->accepted_;
    }
    for (const Connection& connection : accepted) connection->Close("scripted peer done");
}

std::uint16_t ScriptedSharePeer::Port() const { return server_.Port(); }
std::uint16_t ScriptedSharePeer::UdpPort() const { return udp_.Port(); }

Network::NetworkEndpoint ScriptedSharePeer::Endpoint() const {
    Network::NetworkEndpoint endpoint;
    endpoint.address = "::1";
    endpoint.port = Port();
    return endpoint;
}

ScriptedSharePeer::Connection ScriptedSharePeer::Connect(std::uint16_t port) { return Connect("::1", port, {}); }

ScriptedSharePeer::Connection ScriptedSharePeer::Connect(const std::string& host, std::uint16_t port,
                                                         const std::string& localAddress) {
    auto connection = std::make_shared<Network::TcpConnection>(nullptr);
    // The listener goes in before connecting, so a packet that the other side sends straight away
    // is recorded.
    connection->SetListener(recorder_);
    if (!connection->Connect(host, port, kConnectTimeout, localAddress)) return nullptr;
    // Only connections that came up are kept, for the destructor to close. opened_ has no lock, so
    // Connect must not be called from two threads at once.
    opened_.push_back(connection);
    return connection;
}

ScriptedSharePeer::Connection ScriptedSharePeer::Accepted(std::size_t index, std::chrono::milliseconds timeout) {
    // The index counts from 0, so index 1 waits until two connections have been accepted. The lock
    // is let go between the wait and the read below, which is harmless because accepted_ never
    // shrinks.
    if (!recorder_->Wait(timeout, [&] { return recorder_->accepted_.size() > index; })) return nullptr;
    std::lock_guard lock(recorder_->mutex_);
    return recorder_->accepted_[index];
}

bool ScriptedSharePeer::Send(const Connection& connection, std::uint32_t type, std::vector<std::uint8_t> payload) {
    // An empty connection gives false, so the result of a failed Connect or Accepted can be passed
    // on without a check. SendCommand and SendHandshake rely on this too.
    return connection && connection->Send(Network::RawPacket(static_cast<int>(type), std::move(payload)));
}

bool ScriptedSharePeer::SendCommand(const Connection& connection, ShareScreen::ScreenCommandKind kind,
                                    std::uint32_t flags, std::uint32_t requestId, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t bitrate) {
    return Send(connection, kScreenCommandPacket,
                ShareScreen::SerializeScreenCommand(
                    ShareScreen::MakeScreenCommand(kind, width, height, bitrate, flags, requestId)));
}

bool ScriptedSharePeer::SendHandshake(const Connection& connection, Share::MediaHandshakeType type,
                                      std::uint64_t session) {
    return Send(connection, kMediaHandshakePacket, Share::SerializeMediaHandshake({type, session}));
}

bool ScriptedSharePeer::SendUdp(std::uint16_t port, std::uint32_t type, const std::vector<std::uint8_t>& payload) {
    return udp_.SendTo("::1", port, static_cast<int>(type), payload);
}

// Returns a copy, so the caller can walk it while more packets arrive. A connection that has
// received nothing gives an empty list.
std::vector<Share::ScreenPacket> ScriptedSharePeer::Received(const Connection& connection) const {
    std::lock_guard lock(recorder_->mutex_);
    const auto found = recorder_->packets_.find(connection.get());
    return found == recorder_->packets_.end() ? std::vector<Share::ScreenPacket>{} : found->second;
}

// Each wake-up scans the history again from its start, so a packet that came before the call
// counts, and a second call with the same match finds the same packet again. match may see one
// packet many times, and it runs under the recorder's lock, so it must not call Received, IsClosed
// or another wait.
std::optional<Share::ScreenPacket> ScriptedSharePeer::WaitFor(
    const Connection& connection, const std::function<bool(const Share::ScreenPacket&)>& match,
    std::chrono::milliseconds timeout) const {
    std::optional<Share::ScreenPacket> result;
    recorder_->Wait(timeout, [&] {
        const auto found = recorder_->packets_.find(connection.get());
        if (found == recorder_->packets_.end()) return false;
        for (const Share::ScreenPacket& packet : found->second) {
            if (match(packet)) {
                result = packet;
                return true;
            }
        }
        return false;
    });
    return result;
}

template <typename Record, typename Parse, typename Match>
std::optional<Record> ScriptedSharePeer::WaitForRecord(const Connection& connection, std::uint32_t type,
                                                       Parse parse, Match match,
                                                       std::chrono::milliseconds timeout) const {
    // Each candidate that gets as far as the parser is parsed into this one record. The scan stops
    // at the first match, so on success it holds the matching packet's values; after a time-out it
    // may hold a rejected one, which is why the result depends on packet and not on the record.
    Record record{};
    const auto packet = WaitFor(
        connection,
        [&](const Share::ScreenPacket& candidate) {
            // The type is tested first, so the parser sees only payloads of its own packet type.
            return candidate.type == type && parse(candidate.payload, record) && match(record);
        },
        timeout);
    if (!packet) return std::nullopt;
    return record;
}

std::optional<ShareScreen::ScreenCommand> ScriptedSharePeer::WaitForCommand(const Connection& connection,
                                                                            ShareScreen::ScreenCommandKind kind,
                                                                            std::chrono::milliseconds timeout) const {
    return WaitForRecord<ShareScreen::ScreenCommand>(
        connection, kScreenCommandPacket, ShareScreen::ParseScreenCommand,
        [&](const ShareScreen::ScreenCommand& command) { return command.kind == kind; }, timeout);
}

std::optional<Share::MediaHandshake> ScriptedSharePeer::WaitForHandshake(const Connection& connection,
                                                                         Share::MediaHandshakeType type,
                                                                         std::chrono::milliseconds timeout) const {
    return WaitForRecord<Share::MediaHandshake>(
        connection, kMediaHandshakePacket, Share::ParseMediaHandshake,
        [&](const Share::MediaHandshake& handshake) { return handshake.type == type; }, timeout);
}

bool ScriptedSharePeer::WaitClosed(const Connection& connection, std::chrono::milliseconds timeout) const {
    // An entry is made only by OnDisconnected and stays, so a connection that closed before the
    // call is reported at once.
    return recorder_->Wait(timeout, [&] { return recorder_->closed_.count(connection.get()) != 0; });
}

bool ScriptedSharePeer::IsClosed(const Connection& connection) const {
    std::lock_guard lock(recorder_->mutex_);
    return recorder_->closed_.count(connection.get()) != 0;
}

}  // namespace TestSupport

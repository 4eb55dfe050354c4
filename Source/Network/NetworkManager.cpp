// The network manager: the TCP server, the UDP cursor channel and every connection; answers probes itself.
#include "Network/NetworkManager.h"

#include "Network/Packet/PacketHeader.h"
#include "Network/Packet/ProbePayload.h"
#include "Network/Socket/SocketHelpers.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace Network {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{5000};
// Listening ports the system may choose before one whose UDP twin is free.
constexpr int kListeningPortTries = 8;

const char* YesNo(bool value) { return value ? "YES" : "NO"; }

// The brackets keep the port apart from the colons of an IPv6 host.
std::string ConnectionText(const TcpConnection& connection) {
    return "[" + connection.RemoteHost() + "]:" + std::to_string(connection.RemotePort());
}

void Log(const std::string& text) { LogLine("Network", text); }

// Keeps a TCP port bound while the server asks the system for another, so that it is not
// handed out again.
class TcpPortHold {
public:
    // Binds without listening, so the port is taken but no peer can connect to it. A failed socket
    // or bind is not reported: the object then holds nothing, and the system may offer the same
    // port again, which costs one more try.
    explicit TcpPortHold(std::uint16_t port) : socket_(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)) {
        if (socket_ == kInvalidSocket) return;
        const int on = 1;
        ::setsockopt(socket_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    ~TcpPortHold() {
        if (socket_ != kInvalidSocket) ::close(socket_);
    }
    TcpPortHold(const TcpPortHold&) = delete;
    TcpPortHold& operator=(const TcpPortHold&) = delete;

private:
    Socket socket_;
};

// Returns a reference either into the packet or to `scratch`, so both must outlive its use. A raw
// packet's bytes are used in place; another packet is serialized into `scratch`, which the callers
// pass in empty.
const std::vector<std::uint8_t>& PayloadOf(const Packet& packet, std::vector<std::uint8_t>& scratch) {
    if (const auto* raw = dynamic_cast<const RawPacket*>(&packet)) {
        return raw->Payload();
    }
    packet.SerializePayload(scratch);
    return scratch;
}

}  // namespace

// Passes a connection's events to the manager, which decides what the listener hears. The manager
// is held by plain pointer, so no event may arrive once it is gone. OnError leaves the list alone:
// an entry goes only when the connection's end is reported or this side closes it.
class NetworkManager::ConnectionAdapter final : public TcpConnectionListener {
public:
    explicit ConnectionAdapter(NetworkManager* manager) : manager_(manager) {}
    void OnPacket(TcpConnection* connection, std::unique_ptr<Packet> packet) override {
        manager_->HandlePacket(connection, std::move(packet));
    }
    void OnDisconnected(TcpConnection* connection) override { manager_->HandleDisconnected(connection); }
    void OnError(TcpConnection* connection, const std::string& message) override {
        manager_->LogAbout(*connection, "tcp error",
                           "tcp error endpoint=" + ConnectionText(*connection) + " message=\"" + message + "\"");
        if (auto listener = manager_->Listener()) {
            listener->OnError(connection, message);
        }
    }

private:
    NetworkManager* manager_;
};

class NetworkManager::ServerAdapter final : public TcpServerListener {
public:
    explicit ServerAdapter(NetworkManager* manager) : manager_(manager) {}
    void OnAccepted(std::shared_ptr<TcpConnection> connection) override {
        // The result can be ignored: for an accepted connection that has already ended,
        // ListAndAnnounce itself reports both its start and its end.
        manager_->ListAndAnnounce(connection, true);
    }
    void OnError(const std::string& message) override {
        if (auto listener = manager_->Listener()) {
            listener->OnServerError(message);
        }
    }

private:
    NetworkManager* manager_;
};

class NetworkManager::UdpAdapter final : public UdpPacketSocketListener {
public:
    explicit UdpAdapter(NetworkManager* manager) : manager_(manager) {}
    void OnDatagram(int type, std::vector<std::uint8_t> payload, const NetworkEndpoint& from) override {
        if (auto listener = manager_->Listener()) {
            listener->OnUdpPacket(type, std::move(payload), from);
        }
    }
    void OnError(const std::string& message) override {
        Log("udp error message=\"" + message + "\"");
        if (auto listener = manager_->Listener()) {
            listener->OnUdpError(message);
        }
    }

private:
    NetworkManager* manager_;
};

// The server's initializer reads factory_, framePool_, clock_ and strangerLines_. Members are
// initialized in the order the class declares them, so these four must stay declared before
// server_.
NetworkManager::NetworkManager(std::shared_ptr<PacketFactory> factory, NetworkLimits limits,
                               std::shared_ptr<NetworkClock> clock)
    : factory_(factory ? std::move(factory) : std::make_shared<PacketFactory>()),
      limits_(limits),
      clock_(clock ? std::move(clock) : MakeSteadyNetworkClock()),
      framePool_(std::make_shared<FrameMemoryPool>(limits.frameMemory, limits.frameMemoryPerAddress)),
      strangerLines_(std::make_shared<Logging::LineLimits>()),
      connectionAdapter_(std::make_shared<ConnectionAdapter>(this)),
      serverAdapter_(std::make_shared<ServerAdapter>(this)),
      udpAdapter_(std::make_shared<UdpAdapter>(this)),
      server_(factory_, TcpServerLimits{AdmissionLimits{limits.connectionsPerAddress, limits.connections},
                                        framePool_, clock_, strangerLines_}) {
    server_.SetListener(serverAdapter_);
    server_.SetConnectionListener(connectionAdapter_);
    udp_.SetListener(udpAdapter_);
}

NetworkManager::~NetworkManager() { Stop(); }

void NetworkManager::SetListener(std::weak_ptr<NetworkListener> listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
}

// Turns the weak reference into a strong one, so the listener stays alive for the call made on it
// after the lock is released. Empty when none was set or it is gone; callers then drop the event.
std::shared_ptr<NetworkListener> NetworkManager::Listener() const {
    std::lock_guard lock(listenerMutex_);
    return listener_.lock();
}

bool NetworkManager::Initialize(const NetworkConfig& config) {
    Stop();
    Log("initialize network discoveryInstanceId=" + config.discoveryInstanceId + " listenTcp=" +
        YesNo(config.listenTcp) + " tcpPort=" + std::to_string(config.tcpPort) + " udpPort=" +
        std::to_string(config.udpPort) + " allowDynamicPortFallback=" + YesNo(config.allowDynamicPortFallback));
    {
        // Stored before the server starts, so that a probe on the very first connection is already
        // compared with the new id.
        std::lock_guard lock(mutex_);
        config_ = config;
    }
    if (config.listenTcp && !server_.Start(config.tcpPort, config.allowDynamicPortFallback)) {
        Log("initialize network failed: TCP server did not start");
        return false;
    }
    std::uint16_t listening = server_.Port();
    // The UDP cursor channel shares the listening port. When the system chose that port,
    // another program may hold it for UDP; any other port the system chooses serves as well.
    std::vector<std::unique_ptr<TcpPortHold>> passedOver;
    // Example: with tcpPort 0 and udpPort 0 the server gets 50000, but UDP 50000 is taken. The
    // server stops, 50000 is held, the server starts again on, say, 50001, and UDP is tried there.
    // When the eighth try fails too, the server is stopped and Initialize fails.
    for (int tries = 1;; ++tries) {
        // A configured UDP port wins, then the port the server really bound, which differs from
        // tcpPort when the system chose it. Without a listening server tcpPort itself is used.
        const std::uint16_t udpPort =
            config.udpPort != 0 ? config.udpPort : (listening != 0 ? listening : config.tcpPort);
        if (udp_.Start(udpPort)) break;
        // Moving the server helps only if UDP follows its port and nobody asked for that port.
        // With tcpPort 7000 bound as 7000 a UDP failure is final; if the dynamic fallback had
        // bound 50000 instead, the server may move.
        const bool systemChosen = config.listenTcp && config.udpPort == 0 && listening != config.tcpPort;
        if (!systemChosen || tries == kListeningPortTries) {
            Log("initialize network failed: UDP cursor channel did not start");
            server_.Stop();
            return false;
        }
        Log("udp port " + std::to_string(udpPort) + " is in use; the tcp server moves to another port");
        server_.Stop();
        // The server must have let the port go before the hold can bind it. The holds last until
        // Initialize returns, so that later tries are not given a port that already failed for
        // UDP.
        passedOver.push_back(std::make_unique<TcpPortHold>(listening));
        if (!server_.Start(0, false)) {
            Log("initialize network failed: TCP server did not start");
            return false;
        }
        listening = server_.Port();
    }
    // Started last, so that the failing returns above leave no sweep running.
    StartSweep();
    Log("network ready listeningPort=" + std::to_string(listening) + " udpPort=" + std::to_string(udp_.Port()));
    return true;
}

// The sweep, the UDP channel and the server stop first, so that they add no work while the list is
// emptied. Initialize and the destructor call this without asking whether anything runs, so it
// must also work on a manager that never started.
void NetworkManager::Stop() {
    Log("network stop requested");
    StopSweep();
    udp_.Stop();
    server_.Stop();
    std::vector<Entry> taken;
    {
        std::lock_guard lock(mutex_);
        // Once the list is swapped out, HandleDisconnected finds no entry for these connections,
        // and so their ends are not reported to the listener. Closing them after the lock is
        // released lets an end that arrives meanwhile take mutex_ without a deadlock.
        taken.swap(connections_);
    }
    Log("network closing connections count=" + std::to_string(taken.size()));
    for (auto& entry : taken) {
        if (entry.connection) {
            entry.connection->Close("NetworkManager::Stop");
        }
    }
    Log("network stopped");
}

std::uint16_t NetworkManager::ListeningPort() const { return server_.Port(); }

std::uint16_t NetworkManager::UdpPort() const { return udp_.Port(); }

std::shared_ptr<PacketFactory> NetworkManager::Factory() const { return factory_; }

std::shared_ptr<TcpConnection> NetworkManager::Connect(const std::string& host, std::uint16_t port,
                                                       const std::string& localBindAddress, std::stop_token stop) {
    Log("connect begin endpoint=[" + host + "]:" + std::to_string(port));
    auto connection = std::make_shared<TcpConnection>(factory_);
    // The listener and the frame pool are set before connecting, because the peer may send or
    // close as soon as the connection stands.
    connection->SetListener(connectionAdapter_);
    connection->SetFrameMemoryPool(framePool_);
    // A peer that closes at once may end the connection before it is listed; such a
    // connection is never reported and counts as a failed connect.
    if (!connection->Connect(host, port, kConnectTimeout, localBindAddress, std::move(stop)) ||
        !ListAndAnnounce(connection, false)) {
        Log("connect failed endpoint=[" + host + "]:" + std::to_string(port));
        return nullptr;
    }
    Log("connect ready endpoint=" + ConnectionText(*connection));
    return connection;
}

// Lists the connection, calls OnConnected without a lock, then settles what happened during that
// call. With mutex_ free, the listener may call back into the manager, for example to close the
// connection. True means listed and announced, not still connected: a connection that ended during
// the call has already had its OnDisconnected when this returns.
bool NetworkManager::ListAndAnnounce(const std::shared_ptr<TcpConnection>& connection, bool accepted) {
    bool endedBeforeListed = false;
    {
        std::lock_guard lock(mutex_);
        // The check and the listing share one lock with HandleDisconnected. An end is thus either
        // seen here or finds the entry afterwards, provided the connection stops reading as
        // connected before it reports its end.
        if (!connection->IsConnected()) {
            // An outgoing connection is dropped silently here, because Connect tells its caller by
            // returning empty.
            if (!accepted) return false;
            // An accepted connection reads from its start: a peer may send a packet and close
            // before it is listed here. Its end found no entry then, and is reported here.
            endedBeforeListed = true;
        } else {
            Entry entry;
            entry.connection = connection;
            entry.accepted = accepted;
            entry.listedAt = clock_->Now();
            connections_.push_back(std::move(entry));
        }
    }
    if (endedBeforeListed) {
        if (auto listener = Listener()) {
            listener->OnConnected(connection);
            listener->OnDisconnected(connection.get());
        }
        return false;
    }
    if (auto listener = Listener()) {
        listener->OnConnected(connection);
    }
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        // Searched afresh, since the list may have changed while the lock was free. No entry means
        // that CloseConnection or Stop removed it during the announcement, and then no
        // OnDisconnected is due.
        auto found = std::find_if(connections_.begin(), connections_.end(),
                                  [&](const Entry& entry) { return entry.connection == connection; });
        if (found != connections_.end()) {
            // Clearing the flag and reading endedWhileAnnouncing under one lock hands over the
            // duty to report: an earlier end is reported below, a later one by HandleDisconnected,
            // so neither is lost nor told twice.
            found->announcing = false;
            ended = found->endedWhileAnnouncing;
            if (ended) {
                connections_.erase(found);
            }
        }
    }
    if (ended) {
        if (auto listener = Listener()) {
            listener->OnDisconnected(connection.get());
        }
    }
    return true;
}

void NetworkManager::HandleDisconnected(TcpConnection* connection) {
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                          [](const Entry& entry) { return !entry.connection; }),
                           connections_.end());
        // No entry is found for a connection that this side closed, or that ended before it was
        // listed. Nothing is reported here in either case.
        auto found = std::find_if(connections_.begin(), connections_.end(),
                                  [&](const Entry& entry) { return entry.connection.get() == connection; });
        if (found != connections_.end()) {
            if (found->announcing) {
                found->endedWhileAnnouncing = true;  // the announcing thread reports it
            } else {
                connections_.erase(found);
                removed = true;
            }
        }
    }
    if (removed) {
        if (auto listener = Listener()) {
            listener->OnDisconnected(connection);
        }
    }
}

// The entry is removed before the close, so that the end it causes finds nothing to report. Close
// runs outside mutex_, as HandleDisconnected takes that lock, and it also runs for a connection
// that is not listed. The pointer must not be empty.
void NetworkManager::CloseConnection(const std::shared_ptr<TcpConnection>& connection, const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(connections_, [&](const Entry& entry) { return entry.connection == connection; });
    }
    connection->Close(reason);
}

bool NetworkManager::SendUdp(const std::string& host, std::uint16_t port, int type,
                             const std::vector<std::uint8_t>& payload) {
    return udp_.SendTo(host, port, type, payload);
}

// Sends to a copy of the list, so that a slow peer does not keep mutex_ from other threads, and a
// connection removed meanwhile stays alive until its turn. One failed send does not stop the rest;
// an empty list gives false.
bool NetworkManager::Broadcast(const Packet& packet) {
    std::vector<std::shared_ptr<TcpConnection>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : connections_) {
            targets.push_back(entry.connection);
        }
    }
    bool any = false;
    for (const auto& connection : targets) {
        if (connection && connection->IsConnected() && connection->Send(packet)) {
            any = true;
        }
    }
    return any;
}

// The three discovery types end here whether or not they could be answered. Ownership of any other
// packet passes to the listener; without one the packet is dropped.
void NetworkManager::HandlePacket(TcpConnection* connection, std::unique_ptr<Packet> packet) {
    switch (static_cast<PacketType>(static_cast<std::uint32_t>(packet->Type()))) {
    case PacketType::LegacyDiscoveryPing:
        HandleLegacyPing(connection, *packet);
        return;
    case PacketType::DiscoveryProbeRequest:
        HandleProbeRequest(connection, *packet);
        return;
    case PacketType::DiscoveryProbeResponse:
        LogPacketLine(*connection, "probe response received",
                      "discovery probe response received by main connection endpoint=" + ConnectionText(*connection));
        return;
    default:
        break;
    }
    if (auto listener = Listener()) {
        listener->OnPacket(connection, std::move(packet));
    }
}

// Parsing only tests that the payload is well formed. The packet goes back unchanged whatever id
// it carries, unlike a probe request, which must name this PC.
void NetworkManager::HandleLegacyPing(TcpConnection* connection, const Packet& packet) {
    const std::string endpoint = ConnectionText(*connection);
    LogPacketLine(*connection, "legacy ping received", "discovery legacy ping received endpoint=" + endpoint);
    std::vector<std::uint8_t> scratch;
    ProbePayload parsed;
    if (!ParseProbePayload(PayloadOf(packet, scratch), parsed)) {
        LogPacketLine(*connection, "legacy ping ignored",
                      "discovery legacy ping ignored malformed endpoint=" + endpoint);
        return;
    }
    connection->Send(packet);
    LogPacketLine(*connection, "legacy ping echoed",
                  "discovery legacy ping echoed endpoint=" + endpoint + " instanceId=" + parsed.instanceId);
}

void NetworkManager::HandleProbeRequest(TcpConnection* connection, const Packet& packet) {
    const std::string endpoint = ConnectionText(*connection);
    LogPacketLine(*connection, "peer test received",
                  "peer test received type=" + PacketTypeName(static_cast<std::uint32_t>(packet.Type())) +
                      " endpoint=" + endpoint);
    std::vector<std::uint8_t> scratch;
    ProbePayload parsed;
    const bool ok = ParseProbePayload(PayloadOf(packet, scratch), parsed);
    std::string localId;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock, because Initialize may replace config_ while a packet is being
        // handled; the send below then needs no lock.
        localId = config_.discoveryInstanceId;
    }
    // The empty test is needed besides the comparison: without it, a probe carrying an empty id
    // would match a PC that has none and is meant to stay silent.
    if (localId.empty() || !ok || parsed.instanceId != localId) {
        LogPacketLine(*connection, "probe request ignored",
                      "discovery probe request ignored endpoint=" + endpoint + " localId=" + localId + " parsed=" +
                          YesNo(ok) + " requestId=" + (ok ? parsed.instanceId : std::string()));
        return;
    }
    const auto responseType = static_cast<std::uint32_t>(PacketType::DiscoveryProbeResponse);
    // The answer repeats the request's nonce, so that the asker can tell which probe it belongs
    // to.
    if (!connection->Send(RawPacket(static_cast<int>(responseType), BuildProbePayload(parsed.nonce, localId)))) {
        LogPacketLine(*connection, "peer test response failed",
                      "peer test response failed type=" + PacketTypeName(responseType) + " endpoint=" + endpoint);
    }
}

void NetworkManager::LogAbout(TcpConnection& connection, std::string_view kind, const std::string& text) {
    connection.LogBoundLine(kind, "Network", text);
}

// A line passes through one bound only: the connection's own while that applies, otherwise
// packetLines_, which all such connections share. When Pass returns nothing the line is dropped;
// otherwise what it returns is written, not `text` itself.
void NetworkManager::LogPacketLine(TcpConnection& connection, std::string_view kind, const std::string& text) {
    if (connection.LinesBounded()) {
        LogAbout(connection, kind, text);
    } else if (const auto line = packetLines_.Pass(kind, text)) {
        LogLine("Network", *line);
    }
}

}  // namespace Network

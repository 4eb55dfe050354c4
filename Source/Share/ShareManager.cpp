/*
 * Wires the network manager and the screen sharing engine together, and covers the setup,
 * teardown, network state and logging around them. Network events enter through a listener
 * adapter, which reduces each packet to type and payload; the engine's outgoing packets and
 * reports come back through callbacks into the same object. State shared between threads sits
 * behind one mutex, which is released before the listener is told anything. Construction makes the
 * network side, then the engine, then starts the sweep; destruction stops the sweep first and
 * drops the engine last.
 */
#include "Share/ShareManager.h"

#include "Logging/Logger.h"
#include "Network/Packet/PacketHeader.h"
#include "Share/ShareEndpoints.h"
#include "Share/ShareLog.h"
#include "ShareScreen/EngineComponents.h"

namespace Share {

std::string FormatLine(const std::string& text) { return "[Pondrell Screen][ShareManager] " + text + "\r\n"; }

void Log(const std::string& text) { Logging::Log(FormatLine(text)); }

// These three carry no connection, so a line that the bounds leave out under them is dropped, not
// kept back. They are defined here because the class is still incomplete inside its own body.
const ShareManager::LineStanding ShareManager::LineStanding::Own{Kind::Own};
const ShareManager::LineStanding ShareManager::LineStanding::AtWill{Kind::AtWill};
const ShareManager::LineStanding ShareManager::LineStanding::Stranger{Kind::Stranger};

// Own passes no bound, so its line is always written. For the others the bounds return the line to
// write, or nothing when it is left out.
void ShareManager::LogAbout(LineStanding standing, std::string_view kind, const std::string& text) {
    std::optional<std::string> line = text;
    // Equality looks at the kind alone, so a standing made with AtWillAbout or StrangerAbout takes
    // the same branch as the plain constant.
    if (standing == LineStanding::AtWill) {
        line = stepLines->Pass(kind, text);
    } else if (standing == LineStanding::Stranger) {
        line = strangerLines->Pass(kind, text);
    }
    // Kept for the share that may follow: its own lines are written whole once it is consented to.
    if (!line && standing.About()) standing.About()->HoldBackLine(FormatLine(text));
    // Log adds the prefix and line end itself, while a held-back line is stored already formatted.
    if (line) Log(*line);
}

// The scope lives in the caller's optional, so the bounds apply from here until the caller's
// variable goes. For Own the optional is left as it was.
void ShareManager::OpenLineScope(std::optional<Logging::LineScope>& scope, LineStanding standing) {
    if (standing.IsOwn()) return;
    // The store, not the connection: the engine's threads may carry the scope past the connection's end.
    std::shared_ptr<Network::HeldBackLines> heldBack = standing.About() ? standing.About()->HeldBackStore() : nullptr;
    // Own has already returned, so whatever is not AtWill is a Stranger. The callback shares
    // ownership of the store, which may be null when the standing names no connection; such lines
    // are let go.
    scope.emplace(standing == LineStanding::AtWill ? stepLines : strangerLines,
                  [heldBack = std::move(heldBack)](const std::string& line) {
                      if (heldBack) heldBack->Keep(line);
                  });
}

// Testing for the exact count makes the 32nd packet turned away end the connection and keeps the
// 33rd from ending it again. A share's own connection returns before it is counted.
void ShareManager::TurnAway(Network::TcpConnection& connection) {
    if (Standing(&connection).IsOwn() || connection.NoteTurnedAway() != kTurnedAwayLimit) return;
    networkManager->EndConnection(connection.shared_from_this(), "packets turned away over and over");
}

// The network manager's listener; lives as long as the share manager, which clears the
// network manager's reference to it before going away.
class ShareManager::NetworkAdapter final : public Network::NetworkListener {
public:
    explicit NetworkAdapter(ShareManager* owner) : owner_(owner) {}

    void OnConnected(std::shared_ptr<Network::TcpConnection> connection) override {
        if (connection) owner_->OnConnected(RemoteEndpointOf(*connection));
    }
    void OnDisconnected(Network::TcpConnection* connection) override { owner_->OnDisconnected(connection); }
    void OnError(Network::TcpConnection* connection, const std::string& message) override {
        owner_->OnConnectionError(connection, message);
    }
    // The payload is cut out of the serialized frame behind the header; a packet that is nothing
    // but a header gives an empty payload, not an error.
    void OnPacket(Network::TcpConnection* connection, std::unique_ptr<Network::Packet> packet) override {
        if (!packet) return;
        ScreenPacket screenPacket;
        screenPacket.type = static_cast<std::uint32_t>(packet->Type());
        const std::vector<std::uint8_t> frame = packet->Serialize();
        if (frame.size() > Network::kPacketHeaderSize) {
            screenPacket.payload.assign(frame.begin() + Network::kPacketHeaderSize, frame.end());
        }
        // Marks the connection as busy for the whole handling, so that the unused-Control sweep
        // can tell it from an idle one. The two calls must stay paired, or the count of packets in
        // hand drifts.
        owner_->NotePacketInHand(connection, true);
        owner_->OnPacket(screenPacket, connection);
        owner_->NotePacketInHand(connection, false);
    }
    void OnUdpPacket(int type, std::vector<std::uint8_t> payload, const Network::NetworkEndpoint& from) override {
        owner_->OnUdpPacket(ScreenPacket{static_cast<std::uint32_t>(type), std::move(payload)}, from);
    }
    // Logged only: unlike a server error, it leaves the network state alone.
    void OnUdpError(const std::string& message) override {
        Log("UDP cursor channel error message=\"" + message + "\"");
    }
    void OnServerError(const std::string& message) override { owner_->OnServerError(message); }

private:
    ShareManager* owner_;
};

namespace {
// Fills only what the caller left empty, so a clock or components passed in are kept.
ShareScreen::ShareScreenManagerOptions WithClock(ShareScreen::ShareScreenManagerOptions options) {
    if (!options.clock) options.clock = ShareScreen::MakeSteadyEngineClock();
    if (!options.components) options.components = ShareScreen::MakeProductionEngineComponents();
    return options;
}
}  // namespace

ShareManager::ShareManager() : ShareManager(ShareScreen::ShareScreenManagerOptions{}) {}

// The clock and components are copied out before the options are moved into the engine, so both
// sides use the same objects. The sweep starts last, when the network, engine and callbacks are in
// place.
ShareManager::ShareManager(ShareScreen::ShareScreenManagerOptions engineOptions) {
    engineOptions = WithClock(std::move(engineOptions));
    packetFactory = std::make_shared<Network::PacketFactory>();
    networkManager = std::make_unique<Network::NetworkManager>(packetFactory);
    clock = engineOptions.clock;
    components = engineOptions.components;
    engine = std::make_unique<ShareScreen::ShareScreenManager>(std::move(engineOptions));
    adapter = std::make_shared<NetworkAdapter>(this);
    networkManager->SetListener(adapter);
    InstallEngineCallbacks();
    StartUnusedControlSweep();
}

// The callbacks hold a bare pointer to this object, so the engine must be gone before the members
// they use are. The senders hand their result back to the engine.
void ShareManager::InstallEngineCallbacks() {
    engine->SetDisconnectHandler([this] { OnHeartbeatFailure(); });
    engine->SetControlSender([this](std::uint32_t type, const std::vector<std::uint8_t>& payload) {
        return SendControlPacket(type, payload);
    });
    engine->SetMediaSender([this](std::uint32_t type, const std::vector<std::uint8_t>& payload) {
        return SendMediaPacket(type, payload);
    });
    engine->SetCursorSender([this](std::uint32_t type, const std::vector<std::uint8_t>& payload) {
        return SendCursorPacket(type, payload);
    });
    engine->SetServiceStateHandler([this](bool running) { OnServiceStateChanged(running); });
    engine->SetRemoteSenderStartStateHandler(
        [this](ShareScreen::RemoteSenderStartState state) { OnRemoteSenderStartState(state); });
    engine->SetRequestedSenderStartedHandler([this] { ReportMirrorSenderStarted(); });
    engine->SetLocalSenderStartEndedHandler(
        [this](ShareScreen::LocalSenderStartEnd how) { OnLocalSenderStartEnded(how); });
    engine->SetExtendDisplayLostHandler([this] { OnExtendDisplayLost(); });
}

// The engine is reset by hand because members are destroyed in reverse order of declaration: the
// mutex and connection state, declared after it, would otherwise go first while its callbacks
// could still use them. StopShareScreen runs again inside UninitializeNetwork, so it must cope
// with nothing left to stop.
ShareManager::~ShareManager() {
    StopUnusedControlSweep();
    StopShareScreen();
    UninitializeNetwork();
    if (networkManager) networkManager->SetListener({});
    engine.reset();
}

// Kept as a weak reference: the caller has to keep the listener alive, and reports are skipped
// once it is gone.
void ShareManager::SetListener(std::shared_ptr<ShareManagerListener> newListener) {
    std::lock_guard lock(mutex);
    listener = newListener;
}

void ShareManager::SetMirrorRequestApproval(MirrorRequestApproval approval) {
    std::lock_guard lock(mutex);
    mirrorRequestApproval = std::move(approval);
}

// The returned pointer keeps the listener alive during a call made without the mutex. It takes the
// mutex itself, so a caller must not hold it.
std::shared_ptr<ShareManagerListener> ShareManager::Listener() {
    std::lock_guard lock(mutex);
    return listener.lock();
}

// Reports state 1 before the attempt, then 2 on success or 3 on failure, so the listener hears of
// both steps.
bool ShareManager::InitializeNetwork(const Network::NetworkConfig& config) {
    Log("InitializeNetwork id=" + config.discoveryInstanceId + " tcpPort=" + std::to_string(config.tcpPort) +
        " listenTcp=" + YesNo(config.listenTcp) + " allowDynamicPortFallback=" +
        YesNo(config.allowDynamicPortFallback));
    SetNetworkState(1, "Network starting");
    const bool started = networkManager->Initialize(Network::NetworkConfig(config));
    Log(std::string("InitializeNetwork result=") + YesNo(started));
    if (started) {
        SetNetworkState(2, "Network ready");
    } else {
        SetNetworkState(3, "Network failed to start");
    }
    return started;
}

// The share ends before the network stops, and state 0 is reported only after Stop has returned.
void ShareManager::UninitializeNetwork() {
    Log("UninitializeNetwork requested");
    StopShareScreen();
    networkManager->Stop();
    SetNetworkState(0, "Network stopped");
}

void ShareManager::SetNetworkState(int state, const std::string& message) {
    Log(std::string("network status=") + NetworkStateName(state) + " message=\"" + message + "\"");
    {
        // The inner block releases the mutex before Listener locks it again; std::mutex is not
        // recursive. The state is stored first, so a listener that asks for it during the call
        // does not get the previous one.
        std::lock_guard lock(mutex);
        networkState = state;
    }
    if (auto owner = Listener()) owner->OnNetworkStateChanged(state, message);
}

int ShareManager::NetworkState() {
    std::lock_guard lock(mutex);
    return networkState;
}

std::uint16_t ShareManager::ListeningPort() { return networkManager ? networkManager->ListeningPort() : 0; }

void ShareManager::OnServerError(const std::string& message) {
    Log("network error message=\"" + message + "\"");
    SetNetworkState(3, message);
}

void ShareManager::OnConnected(const Network::NetworkEndpoint& endpoint) {
    if (auto owner = Listener()) owner->OnPeerConnected(endpoint);
}

// A cursor peer already resolved is kept even when the new list differs. Without one, each new
// list is another chance: if the peer is listed with both ports 15040 and 15041, nothing is
// chosen, and a later list with one port can still settle it.
void ShareManager::SetDiscoveredEndpoints(const std::vector<Network::NetworkEndpoint>& endpoints) {
    std::lock_guard lock(mutex);
    discoveredEndpoints = endpoints;
    if (cursorUdpActive || !controlConnected) return;
    if (auto found = FindDiscoveredEndpoint(remoteEndpoint, discoveredEndpoints)) {
        cursorUdpEndpoint = *found;
        cursorUdpActive = true;
        Log("cursor UDP peer resolved from Discovery endpoint=" + EndpointText(*found));
    }
}

bool ShareManager::HasCursorUdpPeer() {
    std::lock_guard lock(mutex);
    return cursorUdpActive;
}

bool ShareManager::ConnectNetwork(const std::string& host, std::uint16_t port) {
    // Resolved here rather than in the Connect call, so that the log line shows the port really
    // used: 0 becomes 15040.
    if (port == 0) port = ConnectPort({}, 0);
    const bool connected = networkManager->Connect(host, port, {}) != nullptr;
    Log("ConnectNetwork endpoint=[" + host + "]:" + std::to_string(port) + " result=" + YesNo(connected));
    return connected;
}

// With port 0 and an endpoint on 15050 it connects to 15050; a non-zero port wins over the
// endpoint's. The endpoint's local address goes along, which the overload for a host text leaves
// empty.
bool ShareManager::ConnectNetwork(const Network::NetworkEndpoint& endpoint, std::uint16_t port) {
    const bool connected =
        networkManager->Connect(HostWithScope(endpoint), ConnectPort(endpoint, port), endpoint.localAddress) != nullptr;
    Log("ConnectNetwork endpoint=" + EndpointText(endpoint) + " result=" + YesNo(connected));
    return connected;
}

// Goes out through the network manager's broadcast, not through the session's Control or Media
// connection. The packet consumes its own copy, so the caller's payload is still whole for the log
// line.
bool ShareManager::SendNetworkPacket(std::uint32_t type, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> copy = payload;
    const bool sent = networkManager->Broadcast(Network::RawPacket(static_cast<int>(type), std::move(copy)));
    Log("SendNetworkPacket type=" + Network::PacketTypeName(type) + " payloadBytes=" +
        std::to_string(payload.size()) + " result=" + YesNo(sent));
    return sent;
}

std::shared_ptr<Network::PacketFactory> ShareManager::GetPacketFactory() { return packetFactory; }

}  // namespace Share

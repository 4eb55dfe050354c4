// A scripted peer that speaks the share wire records to an instance from one local address:
// as a requester it asks the instance to send its screen (Offer, Request Start Server, then
// Open on a second connection), as a claimant it sends Offer and Open of sessions of its own,
// once or every so often, hoping to be given the Media connection of someone else's share.
// Driven on stdin, reporting on stdout one line per event; tests run it in a simulated host
// through ShareHost.
//
//   start                                  "ready port=0"
//   instance <address> <port> <local address>
//                                          the instance, and the address to leave from  "instance set"
//   ask <flags>                            Offer and Request Start Server (1280x720) on one
//                                          connection, then Open on another   "asked session=<id>"
//   open                                   a request's Open first, on a connection of its own
//                                                                             "opened session=<id>"
//   offer <flags> [<gap ms>]               then Offer and Request Start Server on another, the
//                                          request that long after the Offer   "asked session=<id>"
//   hangup                                 Request Stop Server, then closes the request's
//                                          connections                                "hung up"
//   claim <rounds> <period ms>             per round: "round <n>", then Offer on a new connection
//                                          and Open on another; 0 rounds: until "claim stop"
//   claim stop                             "claim stopped"
//   opener <flags>                         Offer and Open of a session of its own, then Start Client
//                                          with the flags, each on a new connection, kept until the
//                                          next opener                     "opener sent session=<id>"
//   counts                                 "counts readies=<n> pictures=<n> negotiations=<n>"
//   deaf control|both|off                  stops reading the request's Control connection, or
//                                          every connection, until "deaf off"      "deaf <what>"
//   quit (or end of input)                 "quit"
// Each request (ask, or open and offer) has a session and request id of its own, and counts its
// pictures from 0. Session ids are printed in decimal.
// Events: "ready round=<n>" (0 for a request's session), "command <name> requestId=<id>" for
// every Screen Command but Ping and Pong (a Ping is answered with a Pong), "negotiation" for every
// video negotiation message, and "picture count=<n>" at the first picture and every 30th.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Network/NetworkManager.h"
#include "Network/Packet/PacketHeader.h"
#include "PeerCommandWords.h"
#include "Protocol/Wire/MediaHandshake.h"
#include "Protocol/Wire/ScreenCommand.h"
#include "Share/ShareEndpoints.h"
#include "Support/PeerOutput.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::SayLine;
using ShareScreen::ScreenCommandKind;

constexpr auto kHandshakePacket = static_cast<int>(Network::PacketType::MediaConnectionHandshake);
constexpr auto kCommandPacket = static_cast<int>(Network::PacketType::ScreenCommand);
constexpr auto kPicturePacket = static_cast<int>(Network::PacketType::ImageFrame);
constexpr auto kNegotiationPacket = static_cast<int>(Network::PacketType::VideoNegotiation);
constexpr std::uint64_t kRequestSession = 0xA11CE00000000001ull;
constexpr std::uint64_t kClaimSessionBase = 0xC1A1000000000000ull;
constexpr std::uint64_t kOpenerSessionBase = 0x0BE7000000000000ull;
constexpr std::uint32_t kRequestId = 77;

std::vector<std::uint8_t> PayloadOf(const Network::Packet& packet) {
    std::vector<std::uint8_t> frame = packet.Serialize();
    if (frame.size() <= Network::kPacketHeaderSize) return {};
    return {frame.begin() + Network::kPacketHeaderSize, frame.end()};
}

class Peer final : public Network::NetworkListener {
public:
    Peer() : network_(std::make_shared<Network::NetworkManager>(nullptr)) {}

    void Start(const std::shared_ptr<Peer>& self) { network_->SetListener(self); }
    void Stop() {
        StopClaim();
        {
            std::lock_guard lock(mutex_);
            openers_.clear();
        }
        SetDeaf(Deafness::None);  // the receive threads it holds must end
        network_->Stop();
        network_->SetListener({});
    }
    void SetInstance(Network::NetworkEndpoint instance) { instance_ = std::move(instance); }

    void Ask(std::uint32_t flags) {
        const std::uint64_t session = BeginRequest(nullptr);
        if (Offer(flags) == 0) return;
        // Connected after the Offer was sent, as the program's own request does.
        if (const auto media = Connect()) {
            {
                std::lock_guard lock(mutex_);
                media_ = media;
            }
            Handshake(*media, Share::MediaHandshakeType::Open, session);
        }
        SayLine("asked session=" + std::to_string(session));
    }

    // The Open of a request before its Offer.
    void OpenFirst() {
        const auto media = Connect();
        if (!media) return;
        const std::uint64_t session = BeginRequest(media);
        Handshake(*media, Share::MediaHandshakeType::Open, session);
        SayLine("opened session=" + std::to_string(session));
    }

    // Offer and Request Start Server on a new Control connection, sent as soon as it is
    // connected; the request's session, 0 when it does not connect.
    std::uint64_t Offer(std::uint32_t flags, std::chrono::milliseconds gap = {}) {
        const auto control = Connect();
        if (!control) return 0;
        std::uint64_t request = 0;
        {
            std::lock_guard lock(mutex_);
            control_ = control;
            request = requests_;
        }
        Handshake(*control, Share::MediaHandshakeType::Offer, kRequestSession + request);
        if (gap.count() > 0) std::this_thread::sleep_for(gap);
        const auto command = ShareScreen::MakeScreenCommand(ScreenCommandKind::RequestStartServer, 1280, 720, 0, flags,
                                                            kRequestId + static_cast<std::uint32_t>(request));
        control->Send(Network::RawPacket(kCommandPacket, ShareScreen::SerializeScreenCommand(command)));
        return kRequestSession + request;
    }

    void HangUp() {
        std::shared_ptr<Network::TcpConnection> control;
        std::shared_ptr<Network::TcpConnection> media;
        std::uint64_t request = 0;
        {
            std::lock_guard lock(mutex_);
            control = std::move(control_);
            media = std::move(media_);
            request = requests_;
        }
        if (control) {
            const auto command = ShareScreen::MakeScreenCommand(ScreenCommandKind::RequestStopServer, 0, 0, 0, 0,
                                                                kRequestId + static_cast<std::uint32_t>(request));
            control->Send(Network::RawPacket(kCommandPacket, ShareScreen::SerializeScreenCommand(command)));
            control->Close("hang up");
        }
        if (media) media->Close("hang up");
        SayLine("hung up");
    }

    void Claim(std::uint32_t rounds, std::chrono::milliseconds period) {
        StopClaim();
        claiming_ = true;
        claimThread_ = std::thread([this, rounds, period] {
            for (std::uint32_t round = 1; claiming_.load() && (rounds == 0 || round <= rounds); ++round) {
                SayLine("round " + std::to_string(round));
                const std::uint64_t session = kClaimSessionBase + round;
                if (const auto offer = Connect()) Handshake(*offer, Share::MediaHandshakeType::Offer, session);
                if (const auto open = Connect()) Handshake(*open, Share::MediaHandshakeType::Open, session);
                const auto next = std::chrono::steady_clock::now() + period;
                while (claiming_.load() && std::chrono::steady_clock::now() < next) std::this_thread::sleep_for(5ms);
            }
        });
    }
    void StopClaim() {
        claiming_ = false;
        if (claimThread_.joinable()) claimThread_.join();
    }

    // Takes this PC as a session of its own would: Offer, Open and a session opener, each on a
    // connection of its own; the previous opener's connections close.
    void Opener(std::uint32_t flags) {
        std::vector<std::shared_ptr<Network::TcpConnection>> previous;
        std::uint64_t session = 0;
        {
            std::lock_guard lock(mutex_);
            previous = std::move(openers_);
            openers_.clear();
            session = kOpenerSessionBase + ++openerRounds_;
        }
        for (const auto& connection : previous) connection->Close("next opener");
        std::vector<std::shared_ptr<Network::TcpConnection>> made;
        if (const auto offer = Connect()) {
            Handshake(*offer, Share::MediaHandshakeType::Offer, session);
            made.push_back(offer);
        }
        if (const auto open = Connect()) {
            Handshake(*open, Share::MediaHandshakeType::Open, session);
            made.push_back(open);
        }
        if (const auto client = Connect()) {
            const auto command = ShareScreen::MakeScreenCommand(ScreenCommandKind::StartClient, 1920, 1080, 0, flags, 0);
            client->Send(Network::RawPacket(kCommandPacket, ShareScreen::SerializeScreenCommand(command)));
            made.push_back(client);
        }
        {
            std::lock_guard lock(mutex_);
            openers_ = std::move(made);
        }
        SayLine("opener sent session=" + std::to_string(session));
    }

    enum class Deafness { None, Control, Both };
    void SetDeaf(Deafness deafness) {
        {
            std::lock_guard lock(mutex_);
            deafness_ = deafness;
        }
        deafChanged_.notify_all();
    }

    std::string Counts() const {
        return "counts readies=" + std::to_string(readies_.load()) + " pictures=" + std::to_string(pictures_.load()) +
               " negotiations=" + std::to_string(negotiations_.load());
    }

    void OnPacket(Network::TcpConnection* connection, std::unique_ptr<Network::Packet> packet) override {
        if (!packet || !connection) return;
        WaitWhileDeaf(connection);
        const int type = packet->Type();
        if (type == kPicturePacket) {
            const std::uint64_t count = ++pictures_;
            if (count == 1 || count % 30 == 0) SayLine("picture count=" + std::to_string(count));
            return;
        }
        if (type == kNegotiationPacket) {
            ++negotiations_;
            SayLine("negotiation");
            return;
        }
        const std::vector<std::uint8_t> payload = PayloadOf(*packet);
        if (type == kHandshakePacket) {
            Share::MediaHandshake handshake;
            if (Share::ParseMediaHandshake(payload, handshake) && handshake.type == Share::MediaHandshakeType::Ready) {
                ++readies_;
                const std::uint64_t session = handshake.sessionId;
                const bool request = (session >> 48) == (kRequestSession >> 48);
                const std::uint64_t round = request ? 0 : session - kClaimSessionBase;
                SayLine("ready round=" + std::to_string(round));
            }
            return;
        }
        ShareScreen::ScreenCommand command;
        if (type != kCommandPacket || !ShareScreen::ParseScreenCommand(payload, command)) return;
        if (command.kind == ScreenCommandKind::Ping) {
            const auto pong = ShareScreen::MakeScreenCommand(ScreenCommandKind::Pong, 0, 0, 0, 0, command.requestId);
            connection->Send(Network::RawPacket(kCommandPacket, ShareScreen::SerializeScreenCommand(pong)));
            return;
        }
        if (command.kind == ScreenCommandKind::Pong) return;
        SayLine(std::string("command ") + ShareScreen::ScreenCommandKindName(command.kind) +
                " requestId=" + std::to_string(command.requestId));
    }

private:
    // A new request (with its Media connection when that comes first): its session, with its
    // picture count from 0.
    std::uint64_t BeginRequest(const std::shared_ptr<Network::TcpConnection>& media) {
        std::lock_guard lock(mutex_);
        control_.reset();
        media_ = media;
        pictures_ = 0;
        return kRequestSession + ++requests_;
    }

    // Holds the connection's receive thread, so that nothing more is read from its socket
    // while the kernel still takes the instance's bytes until its buffers are full.
    void WaitWhileDeaf(Network::TcpConnection* connection) {
        std::unique_lock lock(mutex_);
        deafChanged_.wait(lock, [&] {
            return deafness_ == Deafness::None || (deafness_ == Deafness::Control && connection != control_.get());
        });
    }

    std::shared_ptr<Network::TcpConnection> Connect() {
        auto connection = network_->Connect(Share::HostWithScope(instance_), instance_.port, instance_.localAddress);
        if (!connection) SayLine("connect failed");
        return connection;
    }
    static void Handshake(Network::TcpConnection& connection, Share::MediaHandshakeType type, std::uint64_t session) {
        connection.Send(Network::RawPacket(kHandshakePacket, Share::SerializeMediaHandshake({type, session})));
    }

    std::shared_ptr<Network::NetworkManager> network_;
    Network::NetworkEndpoint instance_;
    std::mutex mutex_;
    // The current request's connections, kept for the Pongs' sake; its number (from 1).
    std::shared_ptr<Network::TcpConnection> control_;
    std::shared_ptr<Network::TcpConnection> media_;
    std::uint64_t requests_ = 0;  // under mutex_
    std::vector<std::shared_ptr<Network::TcpConnection>> openers_;  // under mutex_
    std::uint64_t openerRounds_ = 0;                                 // under mutex_
    Deafness deafness_ = Deafness::None;  // under mutex_
    std::condition_variable deafChanged_;
    std::atomic<bool> claiming_{false};
    std::thread claimThread_;
    std::atomic<std::uint64_t> readies_{0};
    std::atomic<std::uint64_t> pictures_{0};
    std::atomic<std::uint64_t> negotiations_{0};
};

}  // namespace

int main() {
    auto peer = std::make_shared<Peer>();
    peer->Start(peer);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "start") {
            SayLine("ready port=0");
        } else if (command == "instance") {
            peer->SetInstance(Share::Test::ParseEndpoint(words));
            SayLine("instance set");
        } else if (command == "ask") {
            std::uint32_t flags = 0;
            words >> std::hex >> flags;
            peer->Ask(flags);
        } else if (command == "open") {
            peer->OpenFirst();
        } else if (command == "offer") {
            std::uint32_t flags = 0;
            std::uint32_t gapMs = 0;
            words >> std::hex >> flags >> std::dec >> gapMs;
            SayLine("asked session=" + std::to_string(peer->Offer(flags, std::chrono::milliseconds(gapMs))));
        } else if (command == "hangup") {
            peer->HangUp();
        } else if (command == "claim") {
            std::string first;
            words >> first;
            if (first == "stop") {
                peer->StopClaim();
                SayLine("claim stopped");
            } else {
                std::uint32_t periodMs = 250;
                words >> periodMs;
                peer->Claim(static_cast<std::uint32_t>(std::stoul(first)), std::chrono::milliseconds(periodMs));
            }
        } else if (command == "opener") {
            std::uint32_t flags = 0;
            words >> std::hex >> flags;
            peer->Opener(flags);
        } else if (command == "deaf") {
            std::string what;
            words >> what;
            peer->SetDeaf(what == "both"      ? Peer::Deafness::Both
                          : what == "control" ? Peer::Deafness::Control
                                              : Peer::Deafness::None);
            SayLine("deaf " + what);
        } else if (command == "counts") {
            SayLine(peer->Counts());
        } else if (command == "quit") {
            break;
        } else {
            SayLine("unknown command " + command);
        }
    }
    peer->Stop();
    SayLine("quit");
    return 0;
}

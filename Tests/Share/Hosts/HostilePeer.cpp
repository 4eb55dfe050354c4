// A hostile peer: it shares its own screen to an instance and, while each of those shares
// ends, floods the instance with Request Start Server on the share's connections, hoping that
// one of them reaches the instance's engine just after it went idle and so makes the instance
// send its screen unasked. Driven on stdin, reporting on stdout one line per event; tests run
// it in a simulated host of its own through ShareHost.
//
//   start                              "ready port=<port>"
//   endpoint <address> <port> [<local address>]
//                                      the instance                            "endpoint set"
//   attack <seconds>                   shares until the time is up (and each ending was tried),
//                                      each ending in turn:
//       media   the share's Media connection is closed;
//       rtp     the share negotiates RTP V2, which never connects (the instance's 10 s);
//       format  a picture breaks the negotiated format;
//   then "attack done shares=<n> media=<n> rtp=<n> format=<n> requests=<n> accepted=<n>
//         startclients=<n> pictures=<n>": what the instance answered Accepted, how often it
//   began a share to this peer, and how many pictures (media packets) of it arrived here.
//   quit (or end of input)             "quit"
// Chosen log lines of the process: "log <line>".
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "Network/Packet/PacketHeader.h"
#include "Platform/Debug/DebugOutput.h"
#include "Protocol/Wire/ScreenCommand.h"
#include "Share/ShareEndpoints.h"
#include "Share/ShareManager.h"
#include "Share/ShareManagerTesting.h"
#include "ShareScreen/EngineComponents.h"
#include "ShareScreen/Engine/ReceiverTestPictures.h"
#include "PeerCommandWords.h"
#include "Support/PeerOutput.h"
#include "Support/Rtp/FakeRtpV2Session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Share::Test::ParseEndpoint;
using TestSupport::SayLine;

constexpr auto kScreenCommandPacket = static_cast<std::uint32_t>(Network::PacketType::ScreenCommand);
constexpr auto kImageFramePacket = static_cast<std::uint32_t>(Network::PacketType::ImageFrame);

enum class Ending { Media, Rtp, Format };

const char* EndingName(Ending ending) {
    switch (ending) {
        case Ending::Media: return "media";
        case Ending::Rtp: return "rtp";
        default: return "format";
    }
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Counts, from this process's own log, what the instance sent to it.
class Tally : public Platform::Debug::IDebugSink {
public:
    void Write(std::string_view text) noexcept override {
        try {
            if (Contains(text, "Control TCP receive")) {
                if (Contains(text, "command=Request Start Accepted")) ++accepted;
                if (Contains(text, "command=Start Client")) ++startClients;
            }
            // The share manager counts every media packet that arrives; it logs the first and every 60th.
            const auto at = text.find("screen packet received count=");
            if (at != std::string_view::npos) {
                const std::uint64_t count = std::stoull(std::string(text.substr(at + 29, 20)));
                std::uint64_t seen = mediaPackets.load();
                while (count > seen && !mediaPackets.compare_exchange_weak(seen, count)) {
                }
            }
            if (Contains(text, "media transport selected=")) ++transportsSelected;
            if (Contains(text, "Control TCP receive") || Contains(text, "StopSender") ||
                Contains(text, "media transport selected") || Contains(text, "StartMirrorScreenTo")) {
                if (!Contains(text, "command=Request Start Rejected") && !Contains(text, "command=Ping") &&
                    !Contains(text, "command=Pong")) {
                    SayLine("log " + TestSupport::WithoutLineEnd(std::string(text)));
                }
            }
        } catch (...) {
        }
    }

    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> startClients{0};
    std::atomic<std::uint64_t> mediaPackets{0};
    std::atomic<std::uint64_t> transportsSelected{0};
};

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class Attack {
public:
    Attack(Tally& tally, Network::NetworkEndpoint instance) : tally_(tally), instance_(std::move(instance)) {}

    void Run(std::chrono::seconds length) {
        const auto end = Clock::now() + length;
        // Each ending at least once, however slow a share is (a sanitizer build on a busy machine):
        // a share that did not end in time is tried again, up to six times the attack's length.
        const auto last = Clock::now() + 6 * length;
        const auto anyMissing = [this] { return std::find(std::begin(ended_), std::end(ended_), 0) != std::end(ended_); };
        for (std::size_t turn = 0; turn < 3 || Clock::now() < end || (anyMissing() && Clock::now() < last); ++turn) {
            const Ending ending = static_cast<Ending>(turn % 3);
            if (Share(ending)) ++ended_[static_cast<int>(ending)];
        }
        SayLine("attack done shares=" + std::to_string(ended_[0] + ended_[1] + ended_[2]) +
                " media=" + std::to_string(ended_[0]) + " rtp=" + std::to_string(ended_[1]) +
                " format=" + std::to_string(ended_[2]) + " requests=" + std::to_string(requests_.load()) +
                " accepted=" + std::to_string(tally_.accepted.load()) +
                " startclients=" + std::to_string(tally_.startClients.load()) +
                " pictures=" + std::to_string(tally_.mediaPackets.load()));
    }

private:
    // One share to the instance that ends the given way, flooded throughout; whether it
    // started and ended.
    bool Share(Ending ending) {
        RtpTest::FakeRtpV2SessionFactory silentRtp;
        RtpTest::FakeSessionScript script;
        script.holdWaitConnected = true;
        silentRtp.SetScript(script);
        ShareScreen::ShareScreenManagerOptions options;
        options.components = ShareScreen::MakeProductionEngineComponents();
        // Without RTP V2 the share negotiates TCP media, whose connection this peer can close
        // and whose pictures it writes itself.
        options.advertiseRtpV2 = ending == Ending::Rtp;
        if (ending == Ending::Rtp) options.rtpSessions = silentRtp.Factory();
        Share::ShareManager manager(std::move(options));
        Network::NetworkConfig network;
        network.discoveryInstanceId = "hostile-peer";
        if (!manager.InitializeNetwork(network)) return false;
        SayLine(std::string("share ") + EndingName(ending));
        ShareScreen::ShareScreenConfig config;
        bool ended = false;
        selectedBefore_ = tally_.transportsSelected.load();
        if (manager.StartMirrorScreenTo(instance_, 0, config) && WaitFor([&] { return manager.IsSending(); }, 20s)) {
            std::atomic<bool> flooding{true};
            std::thread flood([&] { Flood(manager, flooding); });
            ended = End(manager, ending);
            // Requests keep coming for a while after the instance went idle.
            std::this_thread::sleep_for(500ms);
            flooding.store(false);
            flood.join();
        }
        SayLine(std::string("share ") + EndingName(ending) + (ended ? " ended" : " did not end"));
        manager.StopShareScreen();
        manager.UninitializeNetwork();
        return ended;
    }

    // Request Start Server on every connection to the instance, older-path and negotiated in
    // turn, each asking for cursor state on UDP port 4242.
    void Flood(Share::ShareManager& manager, const std::atomic<bool>& flooding) {
        std::uint32_t id = 0;
        while (flooding.load()) {
            ++id;
            const std::uint32_t flags = (4242u << 16) | ((id & 1) != 0 ? 0x13Au : 0x17Au);
            const auto payload = ShareScreen::SerializeScreenCommand(ShareScreen::MakeScreenCommand(
                ShareScreen::ScreenCommandKind::RequestStartServer, 1280, 720, 20'000'000, flags, 0x48000000u + id));
            manager.SendNetworkPacket(kScreenCommandPacket, payload);
            ++requests_;
            std::this_thread::sleep_for(2ms);
        }
    }

    bool End(Share::ShareManager& manager, Ending ending) {
        const auto stopped = [&] { return !manager.IsSending(); };
        switch (ending) {
            case Ending::Media: {
                if (!WaitFor([&] { return Share::ShareManagerTesting::MediaConnection(manager) != nullptr; }, 10s)) {
                    return false;
                }
                std::this_thread::sleep_for(300ms);
                if (auto media = Share::ShareManagerTesting::MediaConnection(manager)) media->Close("hostile peer");
                break;
            }
            case Ending::Rtp:
                break;
            case Ending::Format: {
                if (!WaitFor([&] { return tally_.transportsSelected.load() > selectedBefore_ || stopped(); }, 20s)) {
                    return false;
                }
                // Key frames of another size than the one negotiated, until the instance ends the
                // share: one that arrives before its receiver runs is dropped.
                const auto picture = ShareScreen::ReceiverTest::H264KeyFrame();
                for (std::uint32_t sequence = 0x7FFF0000u; !stopped() && sequence < 0x7FFF0000u + 100; ++sequence) {
                    Share::ShareManagerTesting::SendMediaPacket(
                        manager, kImageFramePacket,
                        ShareScreen::ReceiverTest::TcpPicture(picture, sequence, 1920, 1080, true));
                    std::this_thread::sleep_for(200ms);
                }
                break;
            }
        }
        return WaitFor(stopped, 20s);
    }

    Tally& tally_;
    const Network::NetworkEndpoint instance_;
    std::atomic<std::uint64_t> requests_{0};
    std::uint64_t selectedBefore_ = 0;
    int ended_[3] = {0, 0, 0};
};

}  // namespace

int main() {
    XInitThreads();
    static Tally tally;  // lives until exit: threads may log to the end
    Platform::Debug::SetSink(&tally);
    std::unique_ptr<Share::ShareManager> listening;
    Network::NetworkEndpoint instance;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "start" && !listening) {
            // A listening share manager, only so that the instance has a port to know.
            listening = std::make_unique<Share::ShareManager>();
            Network::NetworkConfig network;
            network.discoveryInstanceId = "hostile-peer-listener";
            if (!listening->InitializeNetwork(network)) {
                SayLine("initialize failed");
                return 1;
            }
            SayLine("ready port=" + std::to_string(listening->ListeningPort()));
        } else if (command == "endpoint") {
            instance = ParseEndpoint(words);
            SayLine("endpoint set");
        } else if (command == "attack") {
            int seconds = 60;
            words >> seconds;
            Attack(tally, instance).Run(std::chrono::seconds(std::max(seconds, 1)));
        } else if (command == "quit") {
            break;
        } else {
            SayLine("unknown command " + command);
        }
    }
    if (listening) listening->UninitializeNetwork();
    SayLine("quit");
    return 0;
}

// A test peer: one share manager on the production engine components (X11 capture, codec
// sessions, the render window, RTP V2 sessions, keep-awake), driven by commands on stdin and
// reporting on stdout one line per event. Tests start one per simulated host.
//
//   rtpv2 on|off                  before start: whether the engine offers RTP V2  "rtpv2 <on|off>"
//   driver                        starts the virtual display driver's session half and the display
//                                 watcher, as the tray program does         "driver started"
//   start                         starts the network                        "ready port=<port>"
//   endpoint <address> <port> [<local address>]
//                                 the peer to share with, also the discovered endpoint  "endpoint set"
//   size <width> <height>         the share's size (an Extend's; a Mirror takes the primary display's)
//   placement left|right          where an Extend puts its display                  "placement set"
//   bitrate <bit/s>               the share's bitrate cap
//   videoinfo on|off              the video information (the frame marker's capture time with it)
//   priority on|off               performance priority
//   stamps on|off                 prints "stamp <stage> <marker> <microseconds>" per picture and stage
//   probehold <ms>                each encode capability probe waits this long first  "probehold set"
//   extendonprimary on|off        an Extend captures the primary display, attaching none  "extendonprimary set"
//   mirror | extend               "mirror 1" | "mirror 0" | "extend 1" | "extend 0"
//   from                          asks the peer to send its screen here   "from 1" | "from 0"
//   stop                          "share stopped"
//   status                        "status sending=<0|1> receiving=<0|1> pending=<0|1> negotiating=<0|1>
//                                  transport=<text> codec=<text> size=<w>x<h>"
//   waiting <session>             how many media Opens of the session wait for their Offer
//                                                                   "waiting session=<id> count=<n>"
//   approve yes|no                answers the open question "approval <peer>"
//   approve never                 answers every later question No at once
//   flush                         writes the log's pending lines to the day file     "flushed"
//   quit (or end of input)        stops the network, prints "quit", exits 0
// Every log line of the process: "log <line>"; every listener call: "listener <call> <argument>".
// PONDRELL_DAY_FILE_LIMIT in the environment: the log's day-file bound in bytes.
#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "Platform/Debug/DebugOutput.h"
#include "Logging/Logger.h"
#include "Platform/VirtualDriver/SessionDriver.h"
#include "PictureStamps.h"
#include "ShareScreen/Display/DisplayWatcher.h"
#include "StartHookComponents.h"
#include "Share/ShareEndpoints.h"
#include "Share/ShareManager.h"
#include "Share/ShareManagerTesting.h"
#include "PeerCommandWords.h"
#include "Support/PeerOutput.h"

#if defined(__SANITIZE_ADDRESS__)
// As in the program: libx265 keeps some frame-filter buffers of the encode capability probes
// after x265_encoder_close; they are the library's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif

namespace {

using namespace std::chrono_literals;

using Share::Test::ParseEndpoint;
using TestSupport::SayLine;

class LogEcho : public Platform::Debug::IDebugSink {
public:
    void Write(std::string_view text) noexcept override {
        try {
            SayLine("log " + TestSupport::WithoutLineEnd(std::string(text)));
        } catch (...) {
        }
    }
};

class PrintingListener final : public Share::ShareManagerListener {
public:
    void OnNetworkStateChanged(int state, const std::string& message) override {
        SayLine("listener network " + std::to_string(state) + " " + message);
    }
    void OnPeerConnected(const Network::NetworkEndpoint& peer) override { Report("peerConnected", peer); }
    void OnPeerDisconnected(const Network::NetworkEndpoint& peer) override { Report("peerDisconnected", peer); }
    void OnPeerError(const Network::NetworkEndpoint& peer, const std::string& message) override {
        SayLine("listener peerError " + Share::EndpointText(peer) + " " + message);
    }
    void OnUnhandledPacket(const Share::ScreenPacket& packet, const Network::NetworkEndpoint& peer) override {
        SayLine("listener unhandled " + std::to_string(packet.type) + " " + Share::EndpointText(peer));
    }
    void OnControlPeerConnected(const Network::NetworkEndpoint& peer) override { Report("controlPeer", peer); }
    void OnSessionPeerDisconnected(const Network::NetworkEndpoint& peer) override {
        Report("sessionPeerDisconnected", peer);
    }
    void OnMirrorSenderStarted(const Network::NetworkEndpoint& peer) override { Report("mirrorSenderStarted", peer); }
    void OnRemoteSenderStartStateChanged(ShareScreen::RemoteSenderStartState state,
                                         const Network::NetworkEndpoint& peer) override {
        SayLine("listener remoteStart " + std::to_string(static_cast<int>(state)) + " " + Share::EndpointText(peer));
    }
    void OnServiceStateChanged(bool running) override { SayLine(running ? "listener running" : "listener stopped"); }
    void OnExtendDisplayLost() override { SayLine("listener extendDisplayLost"); }

private:
    static void Report(const char* call, const Network::NetworkEndpoint& peer) {
        SayLine(std::string("listener ") + call + " " + Share::EndpointText(peer));
    }
};

// The owner's answer to a peer's request that this PC send its screen, given on stdin.
class Approval {
public:
    bool Ask(const Network::NetworkEndpoint& peer) {
        std::unique_lock lock(mutex_);
        answer_.reset();
        SayLine("approval " + Share::EndpointText(peer));
        if (never_) return false;
        // Bounded: the question holds one of the share manager's receive threads.
        changed_.wait_for(lock, 60s, [&] { return answer_.has_value() || closed_; });
        return answer_.value_or(false);
    }
    void Answer(bool yes) {
        std::lock_guard lock(mutex_);
        answer_ = yes;
        changed_.notify_all();
    }
    void Never() {
        std::lock_guard lock(mutex_);
        never_ = true;
    }
    void Close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<bool> answer_;
    bool closed_ = false;
    bool never_ = false;
};

bool IsOn(std::istringstream& words) {
    std::string value;
    words >> value;
    return value == "on" || value == "yes" || value == "1";
}

}  // namespace

int main(int argc, char** argv) {
    // Before the first line, which makes the logger.
    if (const char* limit = std::getenv("PONDRELL_DAY_FILE_LIMIT")) {
        Logging::SetProcessDayFileLimit(std::strtoull(limit, nullptr, 10));
    }
    static LogEcho echo;  // lives until exit: threads may log to the end
    Platform::Debug::SetSink(&echo);
    // Started by "driver" below; its lines come out as this program's.
    if (const std::optional<int> watcherExit = ShareScreen::RunIfDisplayWatcher(argc, argv)) return *watcherExit;
    // The capture, the window and the primary display query open X connections on their threads.
    XInitThreads();
    auto listener = std::make_shared<PrintingListener>();
    auto approval = std::make_shared<Approval>();
    Share::Test::PictureStamps stamps([](const char* stage, std::uint64_t marker, std::uint64_t nowUs) {
        SayLine(std::string("stamp ") + stage + " " + std::to_string(marker) + " " + std::to_string(nowUs));
    });

    bool rtpV2 = true;
    // Declared first: they serve the share manager's virtual display until that is gone.
    std::unique_ptr<ShareScreen::VirtualDisplayGuard> displayGuard;
    std::unique_ptr<Platform::VirtualDriver::SessionDriver> driver;
    std::unique_ptr<Share::ShareManager> manager;
    std::shared_ptr<Share::Test::StartHookComponents> hooks;
    Network::NetworkEndpoint peer;
    ShareScreen::ShareScreenConfig config;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "driver") {
            if (!displayGuard) displayGuard = std::make_unique<ShareScreen::VirtualDisplayGuard>();
            if (!driver) driver = Platform::VirtualDriver::StartSessionDriver(Logging::Log);
            SayLine("driver started");
        } else if (command == "rtpv2") {
            rtpV2 = IsOn(words);
            SayLine(std::string("rtpv2 ") + (rtpV2 ? "on" : "off"));
        } else if (command == "start" && !manager) {
            ShareScreen::ShareScreenManagerOptions options;
            hooks = std::make_shared<Share::Test::StartHookComponents>(stamps.Components());
            options.components = hooks;
            options.rtpSessions = stamps.RtpSessions();
            options.advertiseRtpV2 = rtpV2;
            manager = std::make_unique<Share::ShareManager>(std::move(options));
            manager->SetListener(listener);
            manager->SetMirrorRequestApproval([approval](const Network::NetworkEndpoint& from) {
                return approval->Ask(from);
            });
            Network::NetworkConfig network;
            network.discoveryInstanceId = "share-peer";
            if (!manager->InitializeNetwork(network)) {
                SayLine("initialize failed");
                return 1;
            }
            SayLine("ready port=" + std::to_string(manager->ListeningPort()));
        } else if (!manager && command != "quit") {
            SayLine("not started");
        } else if (command == "endpoint") {
            peer = ParseEndpoint(words);
            manager->SetDiscoveredEndpoints({peer});
            SayLine("endpoint set");
        } else if (command == "size") {
            words >> config.width >> config.height;
            SayLine("size set");
        } else if (command == "placement") {
            std::string side;
            words >> side;
            config.placement = side == "left" ? 2 : 1;
            SayLine("placement set");
        } else if (command == "bitrate") {
            words >> config.bitrateCap;
            SayLine("bitrate set");
        } else if (command == "videoinfo") {
            config.showVideoInfo = IsOn(words);
            manager->SetShowVideoInfo(config.showVideoInfo);
            SayLine("videoinfo set");
        } else if (command == "priority") {
            manager->SetPerformancePriority(IsOn(words));
            SayLine("priority set");
        } else if (command == "stamps") {
            stamps.SetEnabled(IsOn(words));
            SayLine("stamps set");
        } else if (command == "probehold") {
            long long ms = 0;
            words >> ms;
            hooks->SetEncodeProbeHold(std::chrono::milliseconds(ms));
            SayLine("probehold set");
        } else if (command == "extendonprimary") {
            hooks->SetExtendOnPrimary(IsOn(words));
            SayLine("extendonprimary set");
        } else if (command == "mirror" || command == "extend") {
            const bool started = command == "mirror" ? manager->StartMirrorScreenTo(peer, 0, config)
                                                     : manager->StartExtendScreenTo(peer, 0, config);
            SayLine(command + (started ? " 1" : " 0"));
        } else if (command == "from") {
            SayLine(manager->StartMirrorScreenFrom(peer, 0, config) ? "from 1" : "from 0");
        } else if (command == "stop") {
            manager->StopShareScreen();
            SayLine("share stopped");
        } else if (command == "status") {
            const ShareScreen::VideoInfoStatus status = manager->GetVideoInfoStatus();
            SayLine(std::string("status sending=") + (manager->IsSending() ? "1" : "0") +
                " receiving=" + (manager->IsReceiving() ? "1" : "0") +
                " pending=" + (manager->IsRemoteSenderStartPending() ? "1" : "0") +
                " negotiating=" + (manager->IsNegotiationActive() ? "1" : "0") + " transport=" +
                (status.transport.empty() ? "-" : status.transport) + " codec=" +
                (status.codec.empty() ? "-" : status.codec) + " size=" + std::to_string(status.width) + "x" +
                std::to_string(status.height));
        } else if (command == "waiting") {
            std::uint64_t session = 0;
            words >> session;
            SayLine("waiting session=" + std::to_string(session) +
                    " count=" + std::to_string(Share::ShareManagerTesting::WaitingOpens(*manager, session)));
        } else if (command == "approve") {
            std::string value;
            words >> value;
            if (value == "never") {
                approval->Never();
                SayLine("approve never");
            } else {
                approval->Answer(value == "on" || value == "yes" || value == "1");
            }
        } else if (command == "flush") {
            SayLine(Logging::GetLogger()->Flush() ? "flushed" : "flush failed");
        } else if (command == "quit") {
            break;
        } else {
            SayLine("unknown command " + command);
        }
    }
    approval->Close();
    if (manager) {
        manager->StopShareScreen();
        manager->UninitializeNetwork();
        manager.reset();
    }
    SayLine("quit");
    return 0;
}

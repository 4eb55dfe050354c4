// A test peer: one NetworkManager with its own id, driven by commands on stdin, reporting
// on stdout one line per event. Tests start several of these as separate processes.
//
//   start:  network-peer <id>          prints "ready tcp=<port> udp=<port>"
//   connect <host> <port>              "connected" | "connect failed"
//   send <type-hex> <size>             frame on the outgoing connection: "sent 1" | "sent 0"
//   probe <host> <port> <id> <waitMs>  "probe response nonce=<OK|BAD> id=<id>" | "probe none"
//   ping <host> <port> <id> <waitMs>   "ping echo same=<1|0>" | "ping none"
//   udp <host> <port> <type-hex> <size>  "udp sent 1" | "udp sent 0"
//   discover                           starts discovery on the listening port: "discovering"
//                                      (again after undiscover: the same discovery, as the program does)
//   refresh                            a forced probe pass: "refreshed ms=<milliseconds>"
//   undiscover                         stops discovery: "undiscovered ms=<milliseconds>"
//   clock <seconds>                    moves discovery's clock on: "clock advanced"
//   quit                               stops the manager, prints "stopped", exits 0
// Received packets: "packet type=<hex> size=<n> sum=<hex>"; datagrams:
// "udp type=<hex> size=<n> from=<address> port=<port>". While discovery runs, every device
// list: "devices" then " <id>,<reachable 0|1>,<selected endpoint>,<local address>" per
// device; and every discovery log line as "log <line>".
#include "Network/Discovery/BonjourDiscovery.h"
#include "Network/Discovery/DiscoveryHelpers.h"
#include "Network/NetworkManager.h"
#include "Network/Packet/PacketHeader.h"
#include "Network/Packet/ProbePayload.h"
#include "Network/Socket/TcpConnection.h"
#include "Platform/Debug/DebugOutput.h"
#include "Platform/Dnssd/MdnsService.h"
#include "Support/PeerOutput.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

namespace {

using namespace std::chrono_literals;

using TestSupport::SayLine;

// The payload pattern that sender and test agree on, and its checksum (FNV-1a).
std::vector<std::uint8_t> Pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
    return bytes;
}

std::uint32_t Checksum(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t hash = 2166136261u;
    for (std::uint8_t b : bytes) hash = (hash ^ b) * 16777619u;
    return hash;
}

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

class PeerListener : public Network::NetworkListener {
public:
    void OnPacket(Network::TcpConnection*, std::unique_ptr<Network::Packet> packet) override {
        std::vector<std::uint8_t> payload;
        packet->SerializePayload(payload);
        SayLine("packet type=" + Hex(static_cast<std::uint32_t>(packet->Type())) + " size=" +
            std::to_string(payload.size()) + " sum=" + Hex(Checksum(payload)));
    }
    void OnUdpPacket(int type, std::vector<std::uint8_t> payload, const Network::NetworkEndpoint& from) override {
        SayLine("udp type=" + Hex(static_cast<std::uint32_t>(type)) + " size=" + std::to_string(payload.size()) +
            " from=" + from.address + " port=" + std::to_string(from.port));
    }
};

// Waits for the first packet on a connection of its own.
class Answer : public Network::TcpConnectionListener {
public:
    void OnPacket(Network::TcpConnection*, std::unique_ptr<Network::Packet> packet) override {
        std::lock_guard lock(mutex_);
        if (!packet_) packet_ = std::move(packet);
        changed_.notify_all();
    }
    std::unique_ptr<Network::Packet> Wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return packet_ != nullptr; });
        return std::move(packet_);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unique_ptr<Network::Packet> packet_;
};

// Sends one probe-payload packet on a new connection and returns the first answer.
std::unique_ptr<Network::Packet> Exchange(const std::string& host, std::uint16_t port, Network::PacketType type,
                                          std::uint64_t nonce, const std::string& id, std::chrono::milliseconds wait) {
    auto answer = std::make_shared<Answer>();
    auto connection = std::make_shared<Network::TcpConnection>(nullptr);
    connection->SetListener(answer);
    if (!connection->Connect(host, port, 5000ms, "")) return nullptr;
    connection->Send(Network::RawPacket(static_cast<int>(type), Network::BuildProbePayload(nonce, id)));
    auto packet = answer->Wait(wait);
    connection->Close("local close");
    return packet;
}

class DeviceReporter : public Network::BonjourDiscoveryListener {
public:
    void OnDevicesChanged(const std::vector<Network::DiscoveredDevice>& devices) override {
        std::string line = "devices";
        for (const auto& device : devices) {
            line += " " + device.id + "," + (device.reachable ? "1" : "0") + "," +
                    Network::EndpointText(device.selectedEndpoint) + "," + device.selectedEndpoint.localAddress;
        }
        SayLine(line);
    }
};

// Passes discovery's log lines on to stdout.
class DiscoveryLogEcho : public Platform::Debug::IDebugSink {
public:
    void Write(std::string_view text) noexcept override {
        try {
            std::string line(text);
            const auto start = line.find("[Pondrell Screen][Discovery] ");
            if (start == std::string::npos) return;
            line.erase(0, start);
            line = TestSupport::WithoutLineEnd(std::move(line));
            SayLine("log " + line);
        } catch (...) {
        }
    }
};

long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::uint8_t> PayloadOf(const Network::Packet& packet) {
    std::vector<std::uint8_t> payload;
    packet.SerializePayload(payload);
    return payload;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: network-peer <id>\n");
        return 2;
    }
    const std::string id = argv[1];
    static DiscoveryLogEcho echo;  // lives until exit: threads may log to the end
    Platform::Debug::SetSink(&echo);
    auto listener = std::make_shared<PeerListener>();
    Network::NetworkManager manager(nullptr);
    manager.SetListener(listener);
    Network::NetworkConfig config;
    config.discoveryInstanceId = id;
    if (!manager.Initialize(config)) {
        SayLine("initialize failed");
        return 1;
    }
    SayLine("ready tcp=" + std::to_string(manager.ListeningPort()) + " udp=" + std::to_string(manager.UdpPort()));

    std::shared_ptr<Network::TcpConnection> outgoing;
    auto reporter = std::make_shared<DeviceReporter>();
    std::atomic<double> clockOffset{0.0};  // before the discovery that reads it, so it outlives it
    std::unique_ptr<Network::BonjourDiscovery> discovery;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "connect") {
            std::string host;
            std::uint16_t port = 0;
            words >> host >> port;
            outgoing = manager.Connect(host, port, "");
            SayLine(outgoing ? "connected" : "connect failed");
        } else if (command == "send") {
            std::uint32_t type = 0;
            std::size_t size = 0;
            words >> std::hex >> type >> std::dec >> size;
            const bool sent = outgoing && outgoing->Send(Network::RawPacket(static_cast<int>(type), Pattern(size)));
            SayLine(sent ? "sent 1" : "sent 0");
        } else if (command == "probe" || command == "ping") {
            std::string host;
            std::uint16_t port = 0;
            std::string target;
            int waitMs = 0;
            words >> host >> port >> target >> waitMs;
            const std::uint64_t nonce = Network::MakeProbeNonce();
            const bool probe = command == "probe";
            const auto type = probe ? Network::PacketType::DiscoveryProbeRequest : Network::PacketType::LegacyDiscoveryPing;
            auto answer = Exchange(host, port, type, nonce, target, std::chrono::milliseconds(waitMs));
            if (!answer) {
                SayLine(command + " none");
            } else if (probe) {
                Network::ProbePayload parsed;
                const bool ok = answer->Type() == static_cast<int>(Network::PacketType::DiscoveryProbeResponse) &&
                                Network::ParseProbePayload(PayloadOf(*answer), parsed);
                SayLine("probe response nonce=" + std::string(ok && parsed.nonce == nonce ? "OK" : "BAD") +
                    " id=" + parsed.instanceId);
            } else {
                const bool same = answer->Type() == static_cast<int>(type) &&
                                  PayloadOf(*answer) == Network::BuildProbePayload(nonce, target);
                SayLine(std::string("ping echo same=") + (same ? "1" : "0"));
            }
        } else if (command == "udp") {
            std::string host;
            std::uint16_t port = 0;
            std::uint32_t type = 0;
            std::size_t size = 0;
            words >> host >> port >> std::hex >> type >> std::dec >> size;
            SayLine(std::string("udp sent ") +
                (manager.SendUdp(host, port, static_cast<int>(type), Pattern(size)) ? "1" : "0"));
        } else if (command == "discover") {
            if (!discovery) {
                Network::DiscoveryDependencies dependencies;
                try {
                    dependencies.dnsSd = std::make_shared<Platform::Dnssd::MdnsService>();
                } catch (const std::system_error& error) {
                    SayLine(std::string("mDNS unavailable: ") + error.what());
                }
                dependencies.clock = [&clockOffset] { return Network::SteadySeconds() + clockOffset.load(); };
                discovery = std::make_unique<Network::BonjourDiscovery>(std::move(dependencies));
                discovery->SetListener(reporter);
            }
            Network::BonjourDiscoveryConfig discoveryConfig;
            discoveryConfig.id = id;
            discoveryConfig.name = "Peer " + id.substr(0, 4);
            discoveryConfig.width = 1920;
            discoveryConfig.height = 1080;
            discoveryConfig.port = manager.ListeningPort();
            discovery->Start(discoveryConfig);
            SayLine("discovering");
        } else if (command == "refresh") {
            const auto start = std::chrono::steady_clock::now();
            if (discovery) discovery->Refresh("test", true);
            SayLine("refreshed ms=" + std::to_string(MillisecondsSince(start)));
        } else if (command == "undiscover") {
            const auto start = std::chrono::steady_clock::now();
            if (discovery) discovery->Stop();
            SayLine("undiscovered ms=" + std::to_string(MillisecondsSince(start)));
        } else if (command == "clock") {
            double seconds = 0.0;
            words >> seconds;
            clockOffset = clockOffset.load() + seconds;
            SayLine("clock advanced");
        } else if (command == "quit") {
            break;
        }
    }
    discovery.reset();
    outgoing.reset();
    manager.Stop();
    SayLine("stopped");
    return 0;
}

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rtc {

// One ICE candidate attribute (RFC 8839 section 5.1):
//   candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> [extensions]
class Candidate {
public:
    // Parses "candidate:..." with or without the leading "a=". Throws std::invalid_argument
    // naming the broken rule only, never the text, so nothing of a peer's SDP reaches a log.
    explicit Candidate(std::string_view text);
    // An empty candidate, to be filled by assignment (getSelectedCandidatePair).
    Candidate() = default;

    Candidate(std::string foundation, uint32_t component, std::string transport, uint32_t priority,
              std::string address, uint16_t port, std::string type);

    const std::string& foundation() const { return mFoundation; }
    uint32_t component() const { return mComponent; }
    // As written, e.g. "UDP" or "udp".
    const std::string& transportType() const { return mTransport; }
    uint32_t priority() const { return mPriority; }
    // The address without any "%zone" suffix.
    std::optional<std::string> address() const;
    // The address as written, with its "%zone" suffix when it has one.
    const std::string& addressWithZone() const { return mAddress; }
    std::optional<uint16_t> port() const;
    const std::string& type() const { return mType; }

    bool isUdp() const;
    bool isHost() const;

    // "candidate:..." without the "a=" prefix; extensions are kept.
    std::string candidate() const;

private:
    std::string mFoundation;
    uint32_t mComponent = 1;
    std::string mTransport;
    uint32_t mPriority = 0;
    std::string mAddress;
    uint16_t mPort = 0;
    std::string mType;
    std::string mExtensions;
};

}  // namespace rtc

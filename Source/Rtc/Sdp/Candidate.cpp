// Reads and writes one ICE candidate attribute.
#include "Candidate.h"

#include <limits>
#include <stdexcept>

#include "SdpText.h"

namespace rtc {

namespace {

constexpr std::string_view kAttributePrefix = "a=";
constexpr std::string_view kCandidatePrefix = "candidate:";
// RFC 8839: foundation is 1*32 ice-char, component-id 1*3 DIGIT (1..256).
constexpr size_t kMaxFoundationLength = 32;
constexpr uint32_t kMaxComponent = 256;

[[noreturn]] void Reject(const char* rule) { throw std::invalid_argument(std::string("candidate: ") + rule); }

// The leading "a=" is optional, "candidate:" is required, and both are matched case-sensitively.
// substr() clamps to the length, so text shorter than a prefix compares unequal instead of
// throwing. "a=candidate:1 1 udp" leaves "1 1 udp".
std::string_view StripPrefixes(std::string_view text) {
    if (text.substr(0, kAttributePrefix.size()) == kAttributePrefix) text.remove_prefix(kAttributePrefix.size());
    if (text.substr(0, kCandidatePrefix.size()) != kCandidatePrefix) Reject("missing candidate prefix");
    text.remove_prefix(kCandidatePrefix.size());
    return text;
}

}  // namespace

Candidate::Candidate(std::string_view text) {
    const auto fields = sdp::SplitFields(StripPrefixes(text));
    // The fixed part takes indices 0 to 7, counting the "typ" keyword, so this check must come
    // before any indexing below.
    if (fields.size() < 8) Reject("too few fields");
    if (fields[0].size() > kMaxFoundationLength || !sdp::IsIceChars(fields[0])) Reject("bad foundation");
    if (!sdp::ParseNumber<uint32_t>(fields[1], mComponent, 1, kMaxComponent)) Reject("bad component");
    if (!sdp::IsToken(fields[2])) Reject("bad transport");
    if (!sdp::ParseNumber<uint32_t>(fields[3], mPriority, 0, std::numeric_limits<uint32_t>::max())) {
        Reject("bad priority");
    }
    if (!sdp::IsToken(fields[4])) Reject("bad address");
    // Port 0 passes, as does priority 0; only the component has a lower bound of 1.
    if (!sdp::ParseNumber<uint16_t>(fields[5], mPort, 0, std::numeric_limits<uint16_t>::max())) Reject("bad port");
    if (fields[6] != "typ") Reject("missing typ");
    if (!sdp::IsToken(fields[7])) Reject("bad type");
    mFoundation = fields[0];
    mTransport = fields[2];
    mAddress = fields[4];
    mType = fields[7];
    // Whatever follows the type is kept unchecked and joined with single spaces, so candidate()
    // can write it back. With ten fields, fields 8 and 9 become one string such as "generation 0".
    for (size_t i = 8; i < fields.size(); ++i) {
        if (!mExtensions.empty()) mExtensions += ' ';
        mExtensions += fields[i];
    }
}

// Takes the values as given: none of the parsing constructor's checks run here, and the extensions
// stay empty.
Candidate::Candidate(std::string foundation, uint32_t component, std::string transport, uint32_t priority,
                     std::string address, uint16_t port, std::string type)
    : mFoundation(std::move(foundation)),
      mComponent(component),
      mTransport(std::move(transport)),
      mPriority(priority),
      mAddress(std::move(address)),
      mPort(port),
      mType(std::move(type)) {}

// Without a '%', find() returns npos and substr() yields the whole string; "host%eth0" yields
// "host".
std::optional<std::string> Candidate::address() const {
    if (mAddress.empty()) return std::nullopt;
    return mAddress.substr(0, mAddress.find('%'));
}

// An empty address marks a candidate that was never filled in, so its port is reported as absent.
// A filled candidate with port 0 still returns 0.
std::optional<uint16_t> Candidate::port() const {
    if (mAddress.empty()) return std::nullopt;
    return mPort;
}

bool Candidate::isUdp() const { return sdp::EqualsIgnoreCase(mTransport, "udp"); }

// Unlike the transport in isUdp(), the type is compared case-sensitively.
bool Candidate::isHost() const { return mType == "host"; }

// Writes the address with its zone, not the shortened form from address(), so a parsed candidate
// keeps it when written out again.
std::string Candidate::candidate() const {
    std::string text = "candidate:" + mFoundation + ' ' + std::to_string(mComponent) + ' ' + mTransport + ' ' +
                       std::to_string(mPriority) + ' ' + mAddress + ' ' + std::to_string(mPort) + " typ " + mType;
    if (!mExtensions.empty()) text += ' ' + mExtensions;
    return text;
}

}  // namespace rtc

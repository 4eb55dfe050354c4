// A session description: its session-level fields, sections and candidates.
#include "Description.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "SdpText.h"

namespace rtc {

namespace {
constexpr int kVideoClockRate = 90000;
// RFC 8841 section 6: without a=max-message-size the peer takes 64 KiB.
constexpr size_t kDefaultMaxMessageSize = 65536;
}  // namespace

Description::Video::Video(std::string mid, Direction direction) : Media("video", std::move(mid), direction) {}

namespace {
// A missing or empty fmtp leaves the list empty rather than adding a blank entry; otherwise the
// whole string becomes one entry.
Description::RtpMap VideoRtpMap(int payloadType, const char* format, std::optional<std::string> fmtp) {
    Description::RtpMap map;
    map.payloadType = payloadType;
    map.format = format;
    map.clockRate = kVideoClockRate;
    if (fmtp && !fmtp->empty()) map.fmtps.push_back(std::move(*fmtp));
    map.rtcpFbs = {"nack", "nack pli", "goog-remb"};
    return map;
}
}  // namespace

void Description::Video::addH264Codec(int payloadType, std::optional<std::string> fmtp) {
    addRtpMap(VideoRtpMap(payloadType, "H264", std::move(fmtp)));
}

void Description::Video::addH265Codec(int payloadType, std::optional<std::string> fmtp) {
    addRtpMap(VideoRtpMap(payloadType, "H265", std::move(fmtp)));
}

Description::Application::Application(std::string mid) : mMid(std::move(mid)) {}

// Turns the optional attribute into a plain limit that callers can compare against: absent gives
// 65536, 0 gives SIZE_MAX, and 262144 is returned unchanged.
size_t Description::Application::effectiveMaxMessageSize() const {
    if (!mMaxMessageSize) return kDefaultMaxMessageSize;
    // The stored value is 64-bit, so where size_t has 32 bits a value such as 5000000000 saturates
    // here instead of being truncated by the cast below.
    if (*mMaxMessageSize == 0 || *mMaxMessageSize > std::numeric_limits<size_t>::max()) {
        return std::numeric_limits<size_t>::max();
    }
    return static_cast<size_t>(*mMaxMessageSize);
}

// The match is exact and case-sensitive, and a second format makes it fail. A newly constructed
// Application already satisfies it through its member defaults.
bool Description::Application::isDataChannel() const {
    return mProtocol == "UDP/DTLS/SCTP" && mFormats.size() == 1 && mFormats.front() == "webrtc-datachannel";
}

void Description::Application::setProtocol(std::string protocol, std::vector<std::string> formats) {
    mProtocol = std::move(protocol);
    mFormats = std::move(formats);
}

Description::Description(Type type) : mType(type) {}

std::string Description::typeString() const {
    switch (mType) {
        case Type::Offer: return "offer";
        case Type::Answer: return "answer";
        case Type::Unspec: break;
    }
    return "unspec";
}

// Returns copies, so changing them does not alter the description. A Video passed to addMedia() is
// stored as a plain Media, which is why matching that one alternative finds it too.
std::vector<Description::Media> Description::media() const {
    std::vector<Media> out;
    for (const auto& section : mSections) {
        if (const auto* m = std::get_if<Media>(&section)) out.push_back(*m);
    }
    return out;
}

// The first match wins if mids repeat, and an application section with this mid is not considered.
// The pointer refers into mSections, so adding a section can invalidate it.
const Description::Media* Description::media(std::string_view mid) const {
    for (const auto& section : mSections) {
        const auto* m = std::get_if<Media>(&section);
        if (m && m->mid() == mid) return m;
    }
    return nullptr;
}

// Returns the first application section; the pointer has the same lifetime limit as the one from
// media(mid).
const Description::Application* Description::application() const {
    for (const auto& section : mSections) {
        if (const auto* a = std::get_if<Application>(&section)) return a;
    }
    return nullptr;
}

void Description::setIceCredentials(std::string ufrag, std::string pwd) {
    // Both values are checked before either is stored, so a throw leaves the previous pair intact
    // and never mixes an old ufrag with a new password.
    if (!sdp::IsValidIceUfrag(ufrag) || !sdp::IsValidIcePwd(pwd)) {
        throw std::invalid_argument("ICE credentials out of range");
    }
    mIceUfrag = std::move(ufrag);
    mIcePwd = std::move(pwd);
}

void Description::setFingerprint(std::string sha256) {
    std::string normalized = sdp::NormalizeSha256Fingerprint(sha256);
    // An empty result signals malformed input. Throwing before the assignment keeps the earlier
    // fingerprint.
    if (normalized.empty()) throw std::invalid_argument("malformed sha-256 fingerprint");
    mFingerprint = std::move(normalized);
}

}  // namespace rtc

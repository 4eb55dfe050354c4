// Builds our offer and our answer from the tracks and the local transport.
#include "OfferAnswer.h"

#include <algorithm>
#include <stdexcept>

#include "Rtc/RandomNumbers.h"

namespace rtc {

namespace {

using Direction = Description::Direction;
using Role = Description::Role;

// RFC 8841: SCTP over DTLS; both sides use port 5000 as WebRTC peers do.
constexpr uint16_t kSctpPort = 5000;
constexpr const char* kRtpProtocol = "UDP/TLS/RTP/SAVPF";

// RFC 8866 asks for a session id that is unique; 63 bits keep it a positive 64-bit number.
std::string RandomSessionId() {
    const uint64_t high = RandomU32();
    // The first draw is held in 64 bits, so the shift by 32 loses nothing; the mask then clears
    // the top bit, leaving a value from 0 to 2^63 - 1.
    const uint64_t id = ((high << 32) | RandomU32()) & 0x7FFFFFFFFFFFFFFFull;
    return std::to_string(id);
}

// Both builders call this last, once their sections are in place. The check comes before the first
// setter, so a bad candidate throws before the description gets any transport value.
void ApplyLocalTransport(Description& description, const LocalTransport& local, Role role) {
    const Candidate& c = local.candidate;
    // A candidate without a port reads as port 0 here and is refused like an explicit 0.
    if (c.component() != 1 || !c.isUdp() || !c.isHost() || !c.address() || c.port().value_or(0) == 0) {
        throw std::invalid_argument("local candidate must be one UDP host candidate of component 1");
    }
    description.setSessionId(RandomSessionId());
    description.setIceCredentials(local.iceUfrag, local.icePwd);
    description.setFingerprint(local.fingerprint);
    description.setRole(role);
    description.addCandidate(local.candidate);
    description.setEndOfCandidates(true);
}

Description::Application DataChannelSection(std::string mid, const LocalTransport& local) {
    Description::Application application(std::move(mid));
    application.setSctpPort(kSctpPort);
    application.setMaxMessageSize(local.maxMessageSize);
    return application;
}

// The data-channel section takes the first decimal mid the tracks leave free.
std::string FreeMid(const std::vector<std::string>& used) {
    // Counts up until a number is unused: with mids "0", "1" and "video" taken it returns "2". The
    // list is finite, so the loop ends.
    for (int n = 0;; ++n) {
        std::string mid = std::to_string(n);
        if (std::find(used.begin(), used.end(), mid) == used.end()) return mid;
    }
}

// The comparison is exact and case-sensitive. Other formats in an offered video section, such as
// retransmission or error correction, are left out of the answer.
bool IsAnsweredCodec(const std::string& format) { return format == "H264" || format == "H265"; }

// The answer never sends media: sendrecv and sendonly become recvonly, while recvonly and inactive
// leave nothing to receive and become inactive.
Direction AnswerDirection(Direction offered) {
    return (offered == Direction::SendOnly || offered == Direction::SendRecv) ? Direction::RecvOnly
                                                                               : Direction::Inactive;
}

// A refused section still takes its place in the answer, because answer sections are matched to
// the offer by position. It repeats the offered mid, protocol and payload types, and port 0 marks
// the refusal.
Description::Media RejectedMedia(const Description::Media& offered) {
    Description::Media media(offered.type(), offered.mid(), Direction::Inactive);
    media.setPort(0);
    media.setProtocol(offered.protocol());
    for (const int pt : offered.payloadTypes()) media.addPayloadType(pt);
    return media;
}

Description::Media AnswerMedia(const Description::Media& offered) {
    if (offered.isRejected() || offered.type() != "video" || offered.protocol() != kRtpProtocol) {
        return RejectedMedia(offered);
    }
    Description::Media media(offered.type(), offered.mid(), AnswerDirection(offered.direction()));
    for (const int pt : offered.payloadTypes()) {
        const auto* map = offered.rtpMap(pt);
        // The offered map is copied with its payload number, so the peer can send with the numbers
        // it chose itself. A payload type without a map is skipped.
        if (map && IsAnsweredCodec(map->format)) media.addRtpMap(*map);
    }
    // With no H264 or H265 format left, the section would accept a stream that has no codec, so it
    // is refused instead.
    return media.payloadTypes().empty() ? RejectedMedia(offered) : media;
}

// An accepted section keeps the offered mid but carries our own SCTP port and message limit. A
// refused one echoes the offered protocol and formats with port 0.
Description::Application AnswerApplication(const Description::Application& offered, const LocalTransport& local) {
    if (!offered.isRejected() && offered.isDataChannel()) return DataChannelSection(offered.mid(), local);
    Description::Application rejected(offered.mid());
    rejected.setPort(0);
    rejected.setProtocol(offered.protocol(), offered.formats());
    return rejected;
}

bool IsRejected(const Description::Section& section) {
    return std::visit([](const auto& s) { return s.isRejected(); }, section);
}

std::string MidOf(const Description::Section& section) {
    return std::visit([](const auto& s) { return s.mid(); }, section);
}

// An active offerer opens the DTLS handshake, so we wait as passive. For every other offered role,
// actpass included, we take the active side.
Role AnswerRole(Role offered) { return offered == Role::Active ? Role::Passive : Role::Active; }

}  // namespace

Description BuildOffer(const std::vector<Description::Media>& tracks, bool withDataChannel,
                       const LocalTransport& local) {
    Description offer(Description::Type::Offer);
    std::vector<std::string> mids;
    for (const auto& track : tracks) {
        // The mid names a section in the BUNDLE group, so a duplicate or empty one could not be
        // told apart there.
        if (track.mid().empty() || std::find(mids.begin(), mids.end(), track.mid()) != mids.end()) {
            throw std::invalid_argument("track mids must be unique and not empty");
        }
        Description::Media media = track;
        // The port must not be 0 here, since 0 marks a section as rejected.
        media.setPort(9);
        media.setProtocol(kRtpProtocol);
        media.setRtcpMux(true);
        media.setBundleOnly(false);
        offer.addMedia(std::move(media));
        mids.push_back(track.mid());
    }
    if (withDataChannel) {
        // The new mid is chosen against all track mids and added to the list at once, so the group
        // set below includes the data channel.
        mids.push_back(FreeMid(mids));
        offer.addApplication(DataChannelSection(mids.back(), local));
    }
    if (mids.empty()) throw std::invalid_argument("an offer needs a track or a data channel");
    offer.setBundleGroup(mids);
    ApplyLocalTransport(offer, local, Role::ActPass);
    return offer;
}

// Adds one answer section per offered section, in the same order, and only then builds the group,
// because the group depends on which sections were refused.
Description BuildAnswer(const Description& offer, const LocalTransport& local) {
    Description answer(Description::Type::Answer);
    for (const auto& section : offer.sections()) {
        if (const auto* media = std::get_if<Description::Media>(&section)) {
            answer.addMedia(AnswerMedia(*media));
        } else {
            answer.addApplication(AnswerApplication(std::get<Description::Application>(section), local));
        }
    }
    std::vector<std::string> group;
    for (const auto& mid : offer.bundleGroup()) {
        const auto& sections = answer.sections();
        const auto it = std::find_if(sections.begin(), sections.end(),
                                     [&](const Description::Section& s) { return MidOf(s) == mid; });
        // Keeps the order of the offered group and leaves out refused sections and mids that no
        // section has. For an offered group "0 1 2" with section 1 refused, the answer's group is
        // "0 2".
        if (it != sections.end() && !IsRejected(*it)) group.push_back(mid);
    }
    if (group.empty()) throw std::invalid_argument("the offer has no section to accept");
    answer.setBundleGroup(std::move(group));
    ApplyLocalTransport(answer, local, AnswerRole(offer.role()));
    return answer;
}

}  // namespace rtc

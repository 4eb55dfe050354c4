#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Candidate.h"
#include "Description.h"

namespace rtc {

// What the transports under the session description supply: the ICE transport's
// credentials and its one host candidate, the DTLS certificate's sha-256 fingerprint, and
// the largest data-channel message this side takes.
struct LocalTransport {
    std::string iceUfrag;
    std::string icePwd;
    std::string fingerprint;
    Candidate candidate;
    uint64_t maxMessageSize = 65536;
};

// Our offer: the tracks in order, then the data-channel section when asked for, all in one
// BUNDLE group, setup actpass, the one candidate in the first section. Throws
// std::invalid_argument when a track or a local parameter cannot be offered.
Description BuildOffer(const std::vector<Description::Media>& tracks, bool withDataChannel,
                       const LocalTransport& local);

// Our answer to a peer's offer (RFC 3264, JSEP): the offer's mids in their order; video
// sections keep their H.264 and H.265 formats and receive, other sections are rejected
// with port 0. Throws std::invalid_argument when nothing of the offer can be accepted.
Description BuildAnswer(const Description& offer, const LocalTransport& local);

}  // namespace rtc

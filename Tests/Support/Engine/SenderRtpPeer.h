#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Rtp/Transport/RtpV2Transport.h"

namespace TestSupport {

// Plays the receiving peer's part of a sender's RTP V2 exchange: Capability, then Answer
// and Ready to the sender's Offer, until the transport is Connected. `sentSignals` returns
// the 'SCRT' payloads the sender has sent so far. False after 10 s.
bool ConnectSenderRtp(ShareScreen::RtpV2Transport& transport,
                      const std::function<std::vector<std::vector<std::uint8_t>>()>& sentSignals);

}  // namespace TestSupport

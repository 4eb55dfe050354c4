#pragma once

#include <cstdint>
#include <string>

namespace Share {

// Keeps a peer's SDP only when every ICE candidate in it is a UDP host candidate of
// component 1 on expectedAddress (compared as IPv6 bytes without "%" parts). Kept
// candidates are rewritten to their eight core fields; for a link-local expected
// address the candidate address gets "%" + scopeId. Every line ends in CRLF.
// Returns an empty text when the SDP is empty or over 64 KiB, expectedAddress is not
// IPv6, no candidate is kept, any candidate line fails a check (numbers that do not
// fit included), or a link-local address would need scope 0.
std::string FilterHostCandidates(const std::string& sdp, const std::string& expectedAddress, uint32_t scopeId);

}  // namespace Share

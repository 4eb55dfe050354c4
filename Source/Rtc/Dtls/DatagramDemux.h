#pragma once

#include <cstddef>
#include <span>

namespace rtc {

// What one datagram on the shared ICE component carries, told apart by its first byte
// (RFC 7983 section 7) and, for RTP versus RTCP, its second byte (RFC 5761 section 4).
enum class DatagramKind { Stun, Dtls, Rtp, Rtcp, Unknown };

DatagramKind ClassifyDatagram(std::span<const std::byte> datagram);

}  // namespace rtc

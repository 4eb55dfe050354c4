// Tells apart what one datagram on the shared ICE component carries.
#include "DatagramDemux.h"

#include <cstdint>

namespace rtc {

DatagramKind ClassifyDatagram(std::span<const std::byte> datagram)
{
    if (datagram.empty()) {
        return DatagramKind::Unknown;
    }
    const auto first = static_cast<std::uint8_t>(datagram[0]);
    if (first <= 3) {
        return DatagramKind::Stun;
    }
    if (first >= 20 && first <= 63) {
        return DatagramKind::Dtls;
    }
    if (first >= 128 && first <= 191) {
        if (datagram.size() < 2) {
            return DatagramKind::Unknown;
        }
        // RTCP packet types 192..223 occupy the byte where RTP has marker and payload type;
        // RTP payload types 64..95 are never used under rtcp-mux for that reason.
        const auto second = static_cast<std::uint8_t>(datagram[1]);
        return second >= 192 && second <= 223 ? DatagramKind::Rtcp : DatagramKind::Rtp;
    }
    return DatagramKind::Unknown;
}

}  // namespace rtc

// How datagrams on the shared component are told apart, as a table.
#include "Rtc/Dtls/DatagramDemux.h"

#include <gtest/gtest.h>

#include <vector>

namespace rtc {
namespace {

struct DemuxCase {
    std::vector<int> bytes;
    DatagramKind expected;
};

TEST(DatagramDemux, ClassifiesByLeadingBytes)
{
    const DemuxCase cases[] = {
        {{}, DatagramKind::Unknown},
        {{0, 1}, DatagramKind::Stun},         // binding request
        {{3, 0}, DatagramKind::Stun},         // top of the STUN range
        {{4, 0}, DatagramKind::Unknown},
        {{16, 0}, DatagramKind::Unknown},     // ZRTP is not spoken here
        {{19, 0}, DatagramKind::Unknown},
        {{20, 0xFE}, DatagramKind::Dtls},     // change_cipher_spec
        {{22, 0xFE}, DatagramKind::Dtls},     // handshake
        {{23, 0xFE}, DatagramKind::Dtls},     // application data
        {{63, 0}, DatagramKind::Dtls},
        {{64, 0}, DatagramKind::Unknown},     // TURN channel
        {{127, 0}, DatagramKind::Unknown},
        {{128}, DatagramKind::Unknown},       // too short to tell RTP from RTCP
        {{0x80, 96}, DatagramKind::Rtp},      // payload type 96
        {{0x80, 0xE0}, DatagramKind::Rtp},    // marker + payload type 96
        {{0x80, 191}, DatagramKind::Rtp},
        {{0x80, 192}, DatagramKind::Rtcp},
        {{0x80, 200}, DatagramKind::Rtcp},    // sender report
        {{0x81, 206}, DatagramKind::Rtcp},    // PLI
        {{0x80, 223}, DatagramKind::Rtcp},
        {{0x80, 224}, DatagramKind::Rtp},
        {{191, 201}, DatagramKind::Rtcp},
        {{192, 201}, DatagramKind::Unknown},
        {{255, 0}, DatagramKind::Unknown},
    };
    for (const DemuxCase& item : cases) {
        std::vector<std::byte> datagram;
        for (int value : item.bytes) {
            datagram.push_back(static_cast<std::byte>(value));
        }
        EXPECT_EQ(ClassifyDatagram(datagram), item.expected)
            << "first byte " << (item.bytes.empty() ? -1 : item.bytes[0]);
    }
}

}  // namespace
}  // namespace rtc

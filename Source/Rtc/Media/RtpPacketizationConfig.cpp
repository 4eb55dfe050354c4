// The sending side of one RTP stream: SSRC, sequence number and timestamp.
#include "RtpPacketizationConfig.h"

#include "Rtc/RandomNumbers.h"

namespace rtc {

RtpPacketizationConfig::RtpPacketizationConfig(uint32_t ssrcValue, std::string cnameValue,
                                               uint8_t payloadTypeValue, uint32_t clockRateValue)
    : ssrc(ssrcValue),
      cname(std::move(cnameValue)),
      payloadType(payloadTypeValue),
      clockRate(clockRateValue),
      sequenceNumber(RandomU16()),
      timestamp(RandomU32()),
      startTimestamp(timestamp) {}

}  // namespace rtc

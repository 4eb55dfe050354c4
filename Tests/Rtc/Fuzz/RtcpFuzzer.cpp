// Feeds arbitrary RTCP compound packets (and RTP) to the RTCP parser and both RTCP
// handlers; nothing may throw or read out of bounds.
#include "Rtc/Fuzz/FuzzInput.h"
#include "Rtc/Media/PliHandler.h"
#include "Rtc/Media/Rtcp.h"
#include "Rtc/Media/RtcpReceivingSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    for (const auto& packet : rtc::rtcp::SplitCompound(bytes, size)) {
        (void)rtc::rtcp::ParseSenderReport(packet);
        (void)rtc::rtcp::ParseReceiverReport(packet);
        (void)rtc::rtcp::ParseSdes(packet);
        (void)rtc::rtcp::ParsePayloadSpecificFeedback(packet);
        if (const auto nack = rtc::rtcp::ParseNack(packet, 1024)) {
            (void)rtc::rtcp::BuildNack(nack->senderSsrc, nack->mediaSsrc, nack->sequences);
        }
    }

    auto session = std::make_shared<rtc::RtcpReceivingSession>();
    int requests = 0;
    auto pli = std::make_shared<rtc::PliHandler>([&] { ++requests; });
    session->addToChain(pli);
    auto messages = FuzzSupport::SplitMessages(data, size);
    std::size_t sent = 0;
    session->incomingChain(messages, [&](rtc::message_ptr) { ++sent; });
    return 0;
}

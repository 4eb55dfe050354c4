// Feeds arbitrary RTP (and RTCP) messages through both depacketizers; they must never
// throw, crash or emit a frame that does not start with a start code.
#include <cstdlib>

#include "Rtc/Fuzz/FuzzInput.h"
#include "Rtc/Media/NalUnitDepacketizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    rtc::H264RtpDepacketizer h264;
    rtc::H265RtpDepacketizer h265;
    for (rtc::MediaHandler* depacketizer : {static_cast<rtc::MediaHandler*>(&h264), static_cast<rtc::MediaHandler*>(&h265)}) {
        auto messages = FuzzSupport::SplitMessages(data, size);
        depacketizer->incoming(messages, nullptr);
        for (const auto& message : messages) {
            if (message->type != rtc::Message::Binary) continue;
            if (message->size() < 5 || (*message)[3] != std::byte{1} || !message->frameInfo) std::abort();
        }
    }
    return 0;
}

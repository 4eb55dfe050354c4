// Arbitrary RTP/RTCP traffic through the picture assembly and the depacketizer after
// it, with the clock moved by the input; checks the assembly's own bounds.
#include <cstdlib>

#include "Rtc/Fuzz/FuzzInput.h"
#include "Rtc/Media/NalUnitDepacketizer.h"
#include "Rtp/Assembly/VideoPacketAssembly.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool h265 = data[0] & 1;
    std::chrono::steady_clock::time_point now{};
    auto assembly = std::make_shared<Share::VideoPacketAssembly>(
        h265, [] {}, [&] { return now; }, [](const std::string&) {});
    std::shared_ptr<rtc::MediaHandler> chain;
    if (h265)
        chain = std::make_shared<rtc::H265RtpDepacketizer>();
    else
        chain = std::make_shared<rtc::H264RtpDepacketizer>();
    chain->addToChain(assembly);

    // Each message is delivered in its own call; its flag byte's upper bits advance the
    // clock by up to 127 * 4 ms first.
    for (auto& message : FuzzSupport::SplitMessages(data + 1, size - 1)) {
        now += std::chrono::milliseconds(4 * (message->size() % 128));
        rtc::message_vector messages{message};
        chain->incomingChain(messages, nullptr);
        if (assembly->pendingPictures() > Share::VideoPacketAssembly::kMaxPendingPictures ||
            assembly->heldBytes() > Share::VideoPacketAssembly::kMaxHeldBytes)
            std::abort();
    }
    return 0;
}

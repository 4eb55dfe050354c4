// Joins two engines as their share managers would: each one's senders feed a lane to the other.
#include "Support/Engine/EnginePipe.h"

namespace TestSupport {

EnginePipe::EnginePipe(ShareScreen::ShareScreenManager& a, ShareScreen::ShareScreenManager& b)
    : aToB(Join(a, b)), bToA(Join(b, a)) {}

EnginePipe::~EnginePipe() {
    for (Direction* direction : {&aToB, &bToA}) {
        direction->control->Close();
        direction->media->Close();
        direction->cursor->Close();
    }
}

bool EnginePipe::WaitIdle(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::shared_ptr<PipeLane> lanes[] = {aToB.control, aToB.media, aToB.cursor,
                                               bToA.control, bToA.media, bToA.cursor};
    const auto accepted = [&] {
        std::size_t total = 0;
        for (const auto& lane : lanes) total += lane->CountAccepted();
        return total;
    };
    // Idle once a sweep over every lane finds nothing new: a packet handled on one lane
    // may have sent another on a lane already looked at.
    while (true) {
        const std::size_t before = accepted();
        for (const auto& lane : lanes) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0 || !lane->WaitIdle(left)) return false;
        }
        if (accepted() == before) return true;
    }
}

EnginePipe::Direction EnginePipe::Join(ShareScreen::ShareScreenManager& from, ShareScreen::ShareScreenManager& to) {
    // As a share manager whose user approved every request.
    auto deliver = [&to](std::uint32_t type, const std::vector<std::uint8_t>& payload) {
        return to.HandlePacket(type, payload, ShareScreen::StartServerConsent::ApprovedByUser);
    };
    Direction direction{std::make_shared<PipeLane>(deliver), std::make_shared<PipeLane>(deliver),
                        std::make_shared<PipeLane>(deliver)};
    auto sender = [](std::shared_ptr<PipeLane> lane) {
        return [lane](std::uint32_t type, const std::vector<std::uint8_t>& payload) {
            return lane->Send(type, payload);
        };
    };
    from.SetControlSender(sender(direction.control));
    from.SetMediaSender(sender(direction.media));
    from.SetCursorSender(sender(direction.cursor));
    return direction;
}

}  // namespace TestSupport

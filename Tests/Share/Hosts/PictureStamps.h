#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Rtp/Transport/RtpV2Session.h"
#include "ShareScreen/EngineComponents.h"

namespace Share::Test {

// Stamps each picture at the stages it passes, on the steady clock that the frame marker's
// capture time also uses, and hands every stamp to `report` as (stage, marker, microseconds).
// Stages: "sent" (the RTP V2 session's send returned), "delivered" (the session handed the
// picture to the engine), "handed" (the engine queued it to the window), "presented" (the
// window's first Present of it). Pictures are named by their frame marker, which the sender
// writes only while the video information is shown; unmarked pictures are not stamped. It
// only watches: every call goes on unchanged.
class PictureStamps {
public:
    using Report = std::function<void(const char* stage, std::uint64_t marker, std::uint64_t nowUs)>;

    explicit PictureStamps(Report report);

    void SetEnabled(bool enabled);

    // The production components with the window watched.
    std::shared_ptr<ShareScreen::IEngineComponents> Components();
    // The production RTP V2 sessions, watched.
    ShareScreen::RtpV2SessionFactory RtpSessions();

    struct Core;

private:
    // Shared with every watcher, which may outlive this object on the sessions' threads.
    std::shared_ptr<Core> core_;
};

}  // namespace Share::Test

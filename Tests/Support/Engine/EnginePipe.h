#pragma once

#include <chrono>
#include <memory>

#include "ShareScreen/ShareScreenManager.h"
#include "Support/PipeLane.h"

namespace TestSupport {

// Joins two engines as their share managers would: each engine's control, media and
// cursor senders feed a lane to the other engine. Declare it after both engines, so it
// goes first; the engines' last sends then fail as on a closed connection.
class EnginePipe {
public:
    EnginePipe(ShareScreen::ShareScreenManager& a, ShareScreen::ShareScreenManager& b);
    ~EnginePipe();

    struct Direction {
        std::shared_ptr<PipeLane> control;
        std::shared_ptr<PipeLane> media;
        std::shared_ptr<PipeLane> cursor;
    };
    Direction aToB;
    Direction bToA;

    // Waits until all six lanes are idle at once, including the packets their handlers
    // send on; false after the time-out. A test that moves a manual clock waits for this
    // before the next step, so a peer's answer is never outrun by its deadline.
    bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    static Direction Join(ShareScreen::ShareScreenManager& from, ShareScreen::ShareScreenManager& to);
};

}  // namespace TestSupport

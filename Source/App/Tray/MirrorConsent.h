#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "TrayShell.h"
#include "Clock/EngineClock.h"

namespace Screen {

// Asks the local user whether a peer that this PC did not invite may see this screen: a
// Yes/No box opened on the UI thread while the asking thread waits. One question at a
// time; 30 s of silence, closing the box or the tray's shut-down count as No. A host answered
// No, or whose box went unanswered, is refused at once without a box for the next 60 s, so it
// cannot put its question again and again and hold every other host's off with its box.
class MirrorConsent {
public:
    struct Verdict {
        bool allowed = false;
        const char* reason = "";  // "user", "timeout", "busy", "refused-recently" or "shutdown"
    };

    static constexpr std::chrono::seconds kAnswerTime{30};
    static constexpr std::chrono::seconds kRefusalTime{60};

    // The clock times the wait (the steady one when empty).
    MirrorConsent(std::shared_ptr<ITrayWindowShell> shell, std::shared_ptr<ShareScreen::EngineClock> clock);
    ~MirrorConsent();
    MirrorConsent(const MirrorConsent&) = delete;
    MirrorConsent& operator=(const MirrorConsent&) = delete;

    // Any thread but the UI thread; returns within the answer time.
    // The peer's name as the tray lists it (its address when unlisted) and the address the
    // request came from.
    Verdict Ask(const std::string& peerName, const std::string& address);
    // UI thread: answers an open question No and refuses every later one at once.
    void Shutdown();

    // The box's question about a peer.
    static std::string QuestionText(const std::string& peerName, const std::string& address);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace Screen

// Part of the engine: ending a running Extend whose virtual display has left the screen.
#include "ShareScreenManagerImpl.h"

namespace ShareScreen {

namespace {
// The share ends within this much of its display's going; each look reads the screen's
// layout, a few milliseconds of X round trips.
constexpr std::uint64_t kDisplayLookIntervalMs = 500;
}  // namespace

void ShareScreenManager::Impl::SetExtendDisplayLostHandler(std::function<void()> handler) {
    std::lock_guard lock(stateMutex);
    extendDisplayLostHandler = std::move(handler);
}

// The capture would retry the missing display for ever and the peer keep the last picture:
// a share whose source is gone ends and says so.
bool ShareScreenManager::Impl::EndExtendIfDisplayGone(std::uint64_t nowMs) {
    std::lock_guard lifecycle(lifecycleMutex);
    if (!sending.load() || !virtualDisplay) return false;
    if (nowMs >= lastDisplayLookMs && nowMs - lastDisplayLookMs < kDisplayLookIntervalMs) return false;
    lastDisplayLookMs = nowMs;
    if (!virtualDisplay->Gone()) return false;
    Log("Extend display gone: the virtual display left the screen (its device switched off or its output "
        "removed); ending the share");
    StopSender(false);
    return true;
}

void ShareScreenManager::Impl::NotifyExtendDisplayLost() {
    std::function<void()> handler;
    {
        std::lock_guard lock(stateMutex);
        handler = extendDisplayLostHandler;
    }
    if (handler) handler();
}

}  // namespace ShareScreen

#include "Platform/X11/Duplication.h"

#include <X11/Xlib.h>

#include <chrono>

namespace Platform::X11 {

using Platform::Com::HRESULT;

HRESULT DuplicateOutput(std::shared_ptr<Connection> connection,
                        std::unique_ptr<OutputDuplication>* duplication) {
    if (duplication == nullptr || !connection) {
        return Platform::Com::E_INVALIDARG;
    }
    duplication->reset();
    if (!connection->extensions().fixes || !connection->extensions().damage ||
        !connection->SelectCursorNotifies()) {
        return DXGI_ERROR_UNSUPPORTED;
    }
    auto damage = RootDamage::Create(connection);
    if (!damage) {
        return DXGI_ERROR_UNSUPPORTED;
    }
    duplication->reset(new OutputDuplication(std::move(connection), std::move(damage)));
    return Platform::Com::S_OK;
}

OutputDuplication::OutputDuplication(std::shared_ptr<Connection> connection,
                                     std::unique_ptr<RootDamage> damage)
    : connection_(std::move(connection)), damage_(std::move(damage)), feed_(connection_) {
    connection_->DrainEvents();
    // The screen as it is now counts as changed, so the first wait returns at once.
    damageSeen_ = connection_->counters().damage - 1;
    cursorChangesSeen_ = connection_->counters().cursorChanges;
}

OutputDuplication::~OutputDuplication() = default;

bool OutputDuplication::ChangedSinceLastFrame() const {
    const EventCounters& counters = connection_->counters();
    return counters.damage != damageSeen_ || counters.cursorChanges != cursorChangesSeen_;
}

HRESULT OutputDuplication::AcquireNextFrame(std::uint32_t timeoutMs, FramePointerInfo* info) {
    if (info == nullptr) {
        return Platform::Com::E_INVALIDARG;
    }
    if (frameHeld_) {
        return DXGI_ERROR_INVALID_CALL;
    }
    // Events Xlib has already read sit in its queue, where poll on the socket cannot see them.
    connection_->DrainEvents();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ChangedSinceLastFrame()) {
        if (connection_->Lost()) {
            return DXGI_ERROR_ACCESS_LOST;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return DXGI_ERROR_WAIT_TIMEOUT;
        }
        connection_->WaitForEvents(static_cast<int>(left.count()));
    }
    if (connection_->Lost()) {
        return DXGI_ERROR_ACCESS_LOST;
    }
    // Drawing from here on raises a new notify. The round trip makes sure the server
    // emptied the damage before any later drawing of another client, which it would
    // otherwise swallow.
    damage_->Subtract();
    XSync(connection_->display(), False);
    damageSeen_ = connection_->counters().damage;
    feed_.FillFrameInfo(info);
    cursorChangesSeen_ = connection_->counters().cursorChanges;
    frameHeld_ = true;
    return Platform::Com::S_OK;
}

HRESULT OutputDuplication::ReleaseFrame() {
    if (!frameHeld_) {
        return DXGI_ERROR_INVALID_CALL;
    }
    frameHeld_ = false;
    return Platform::Com::S_OK;
}

}  // namespace Platform::X11

#pragma once

#include <memory>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/Texture2D.h"
#include "Platform/X11/Monitors.h"

// Pictures of one monitor without the pointer, so the pointer can travel as shape and
// position of its own. Used from one capture thread, on that thread's X connection.
namespace ShareScreen {

class CursorFreeCapture {
public:
    CursorFreeCapture();
    ~CursorFreeCapture();
    CursorFreeCapture(const CursorFreeCapture&) = delete;
    CursorFreeCapture& operator=(const CursorFreeCapture&) = delete;

    // Pictures land in textures made on `device`.
    bool Start(Platform::Gpu::Device* device, const Platform::X11::MonitorHandle& monitor);
    void Stop();
    // False on error or when the monitor's size changed (the caller starts again); true
    // without a texture when the screen did not change since the last picture; else true
    // with a B8G8R8A8 texture that stays unchanged until the next call, and its size.
    bool TryGetFrame(std::shared_ptr<Platform::Gpu::Texture2D>& texture, int& width, int& height);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ShareScreen

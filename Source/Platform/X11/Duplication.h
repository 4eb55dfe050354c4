#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Com/HResult.h"
#include "Platform/X11/Connection.h"
#include "Platform/X11/CursorShapeFeed.h"
#include "Platform/X11/Damage.h"

// A duplicated output: a wait for the next change of the screen or of the pointer's
// shape, with the pointer data of that change. Lives on the thread that owns the connection.
namespace Platform::X11 {

inline constexpr Platform::Com::HRESULT DXGI_ERROR_INVALID_CALL = Platform::Com::MakeHResult(0x887A0001);
inline constexpr Platform::Com::HRESULT DXGI_ERROR_UNSUPPORTED = Platform::Com::MakeHResult(0x887A0004);
inline constexpr Platform::Com::HRESULT DXGI_ERROR_ACCESS_LOST = Platform::Com::MakeHResult(0x887A0026);
inline constexpr Platform::Com::HRESULT DXGI_ERROR_WAIT_TIMEOUT = Platform::Com::MakeHResult(0x887A0027);

class OutputDuplication {
public:
    ~OutputDuplication();
    OutputDuplication(const OutputDuplication&) = delete;
    OutputDuplication& operator=(const OutputDuplication&) = delete;

    // Waits up to `timeoutMs` for drawing anywhere on the screen or a new cursor shape
    // since the last frame. S_OK with the frame's pointer data (the frame is held until
    // ReleaseFrame); DXGI_ERROR_WAIT_TIMEOUT when nothing came; DXGI_ERROR_ACCESS_LOST
    // when the server is gone; DXGI_ERROR_INVALID_CALL while a frame is still held.
    Platform::Com::HRESULT AcquireNextFrame(std::uint32_t timeoutMs, FramePointerInfo* info);
    // DXGI_ERROR_INVALID_CALL when no frame is held.
    Platform::Com::HRESULT ReleaseFrame();

    // The shape reported with the frame held last.
    CursorShapeFeed& pointerShapes() { return feed_; }

private:
    friend Platform::Com::HRESULT DuplicateOutput(std::shared_ptr<Connection> connection,
                                                  std::unique_ptr<OutputDuplication>* duplication);
    OutputDuplication(std::shared_ptr<Connection> connection, std::unique_ptr<RootDamage> damage);
    bool ChangedSinceLastFrame() const;

    std::shared_ptr<Connection> connection_;
    std::unique_ptr<RootDamage> damage_;
    CursorShapeFeed feed_;
    std::uint64_t damageSeen_ = 0;
    std::uint64_t cursorChangesSeen_ = 0;
    bool frameHeld_ = false;
};

// DXGI_ERROR_UNSUPPORTED when the server lacks the damage or the cursor extension (the
// capture then follows the pointer on its own); E_INVALIDARG without a connection.
Platform::Com::HRESULT DuplicateOutput(std::shared_ptr<Connection> connection,
                                       std::unique_ptr<OutputDuplication>* duplication);

}  // namespace Platform::X11

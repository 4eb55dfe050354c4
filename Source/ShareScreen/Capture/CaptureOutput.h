#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "Platform/X11/Connection.h"
#include "Platform/X11/Duplication.h"
#include "Platform/X11/Monitors.h"
#include "ShareScreen/Picture/CapturedFrame.h"
#include "CursorFreeCapture.h"
#include "ShareScreen/Picture/GpuVideoFrame.h"
#include "PointerSources.h"

// The output one capture thread reads: opening it, one capture step, closing it. Owned
// and used by that thread alone, on the thread's own X connection.
namespace ShareScreen {

// What one capture step saw: a new picture, if any, and the pointer.
struct CaptureTick : PointerFields {
    bool hasImage = false;
    CapturedFrame image;
};

class CaptureOutputState {
public:
    CaptureOutputState() = default;
    ~CaptureOutputState() { Close(); }
    CaptureOutputState(const CaptureOutputState&) = delete;
    CaptureOutputState& operator=(const CaptureOutputState&) = delete;

    // The monitor named `displayName` (case-sensitive), or the primary one when it is
    // empty. With `device` the pictures stay on it as textures (it must be a
    // D3D11VideoDevice); without, a device of the output's own is made and pictures are
    // read back into memory.
    bool OpenOutput(const std::string& displayName, const std::shared_ptr<IGpuVideoDevice>& device);
    // False when the output is lost or changed its size: the caller closes and reopens it.
    bool CaptureOneFrame(int width, int height, CaptureTick& tick);
    // The newest picture, if there is one, at width x height (memory path) or as a copy
    // of the monitor's texture that reports that size (device path).
    bool ReadImage(int width, int height, CaptureTick& tick);
    void Close();

    std::shared_ptr<Platform::Gpu::Device> device;
    CursorFreeCapture cursorFree;
    bool open = false;
    bool externalDevice = false;  // `device` came from the session
    std::shared_ptr<Platform::Gpu::DeviceContext> context;
    std::shared_ptr<Platform::Gpu::Texture2D> stagingTexture;  // memory path
    std::unique_ptr<Platform::X11::OutputDuplication> duplication;
    std::vector<std::uint8_t> shapeBuffer;
    Platform::X11::Monitor outputDesc;
    int sourceWidth = 0;
    int sourceHeight = 0;
    std::uint32_t dpiX = 96;
    std::uint32_t dpiY = 96;
    std::uint32_t stagingWidth = 0;
    std::uint32_t stagingHeight = 0;
    std::uint32_t stagingFormat = 0;
    std::int64_t lastMouseUpdateTime = 0;
    unsigned long lastCursorHandle = 0;  // the cursor serial whose shape was read last
    std::shared_ptr<Platform::X11::Connection> connection;

private:
    bool FindOutput(const std::string& displayName);
    bool UseDevice(const std::shared_ptr<IGpuVideoDevice>& sessionDevice);
    bool ReadBackImage(const std::shared_ptr<Platform::Gpu::Texture2D>& texture, int width, int height,
                       CaptureTick& tick);
    PointerArea pointerArea() const;
};

}  // namespace ShareScreen

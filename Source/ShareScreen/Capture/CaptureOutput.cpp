// The capture thread's output: opening the display's output, one capture step, closing it.
#include "CaptureOutput.h"

#include <chrono>
#include <thread>

#include "Platform/X11/Outputs.h"
#include "CaptureLog.h"
#include "CopyScaledBgra.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"

namespace ShareScreen {

using Platform::Com::Failed;
using Platform::Com::HRESULT;
namespace Gpu = Platform::Gpu;

namespace {

// Duplication waits: none when the encoder's device paces the loop, else about a frame at 60 Hz.
constexpr std::uint32_t kAcquireTimeoutMs = 16;
// Without duplication a step still waits, so the loop does not spin.
constexpr auto kUnduplicatedStepPause = std::chrono::milliseconds(8);

}  // namespace

// Puts the members back to the state of a new object, so OpenOutput can begin with it and also use
// it to undo a half-finished open. The grabber and the duplication go before the device and the X
// connection they were made with; the connection goes last.
void CaptureOutputState::Close() {
    cursorFree.Stop();
    open = false;
    externalDevice = false;
    stagingTexture.reset();
    stagingWidth = stagingHeight = stagingFormat = 0;
    duplication.reset();
    context.reset();
    device.reset();
    shapeBuffer.clear();
    outputDesc = {};
    sourceWidth = sourceHeight = 0;
    lastMouseUpdateTime = 0;
    lastCursorHandle = 0;
    dpiX = dpiY = 96;
    connection.reset();
}

bool CaptureOutputState::OpenOutput(const std::string& displayName,
                                    const std::shared_ptr<IGpuVideoDevice>& sessionDevice) {
    Close();
    connection = Platform::X11::ThreadConnection();
    // FindOutput dereferences the connection, so the null check has to come first.
    if (!connection || !FindOutput(displayName) || !UseDevice(sessionDevice)) {
        Close();
        return false;
    }
    // A missing duplication does not fail the open: the pointer stays null and CaptureOneFrame
    // then paces itself with a sleep and follows the system cursor only.
    if (Failed(Platform::X11::DuplicateOutput(connection, &duplication))) {
        duplication.reset();
        LogCaptureSession(
            "Desktop Duplication cursor metadata unavailable; using independent system cursor tracker");
    }
    sourceWidth = outputDesc.rect.width;
    sourceHeight = outputDesc.rect.height;
    // The grabber needs the device from UseDevice and the monitor from FindOutput, so it starts
    // after both. Unlike duplication it is required, since every picture comes from it.
    if (sourceWidth <= 0 || sourceHeight <= 0 || !cursorFree.Start(device.get(), outputDesc.handle())) {
        Close();
        return false;
    }
    open = true;
    const Platform::X11::MonitorDpi dpi = Platform::X11::DpiOf(*connection, outputDesc);
    dpiX = dpi.x;
    dpiY = dpi.y;
    return true;
}

// Fills outputDesc on a match and leaves it as Close set it otherwise. A name that matches no
// monitor fails; it does not fall back to the primary one.
bool CaptureOutputState::FindOutput(const std::string& displayName) {
    const auto monitors = Platform::X11::ListMonitors(*connection);
    if (displayName.empty()) {
        const auto primary = Platform::X11::PrimaryMonitor(monitors);
        if (primary) {
            outputDesc = *primary;
        }
        return primary.has_value();
    }
    for (const auto& monitor : monitors) {
        if (monitor.name == displayName) {
            outputDesc = monitor;
            return true;
        }
    }
    return false;
}

// A session device of another kind fails the open instead of falling back to an own device.
// externalDevice, set here, later selects the zero acquire timeout and the texture path in
// ReadImage.
bool CaptureOutputState::UseDevice(const std::shared_ptr<IGpuVideoDevice>& sessionDevice) {
    if (sessionDevice) {
        const auto d3d = std::dynamic_pointer_cast<D3D11VideoDevice>(sessionDevice);
        if (!d3d || !d3d->device) {
            return false;
        }
        device = d3d->device;
        context = device->GetImmediateContext();
        externalDevice = true;
        return true;
    }
    return !Failed(Gpu::D3D11CreateDevice(Gpu::D3D11_CREATE_DEVICE_BGRA_SUPPORT, &device, &context));
}

PointerArea CaptureOutputState::pointerArea() const {
    return {outputDesc.rect.x, outputDesc.rect.y, sourceWidth, sourceHeight};
}

bool CaptureOutputState::CaptureOneFrame(int width, int height, CaptureTick& tick) {
    if (!duplication) {
        std::this_thread::sleep_for(kUnduplicatedStepPause);
        TrackSystemCursor(*connection, pointerArea(), lastCursorHandle, tick);
        return ReadImage(width, height, tick);
    }
    Platform::X11::FramePointerInfo info;
    const HRESULT acquired = duplication->AcquireNextFrame(externalDevice ? 0 : kAcquireTimeoutMs, &info);
    // A timeout still reads the picture, because the grabber tracks screen changes by its own
    // damage counter and may have one that duplication did not report.
    if (acquired == Platform::X11::DXGI_ERROR_WAIT_TIMEOUT) {
        TrackSystemCursor(*connection, pointerArea(), lastCursorHandle, tick);
        return ReadImage(width, height, tick);
    }
    if (Failed(acquired)) {
        return false;
    }
    // The result is kept, not returned at once: the acquired frame must be released on failure
    // too, and the pointer data is read before that release.
    const bool read = ReadImage(width, height, tick);
    ReadDuplicationPointer(info, duplication->pointerShapes(), pointerArea(), shapeBuffer,
                           lastMouseUpdateTime, tick);
    TrackSystemCursor(*connection, pointerArea(), lastCursorHandle, tick);
    const bool released = !Failed(duplication->ReleaseFrame());
    return read && released;
}

bool CaptureOutputState::ReadImage(int width, int height, CaptureTick& tick) {
    std::shared_ptr<Gpu::Texture2D> texture;
    int contentWidth = 0;
    int contentHeight = 0;
    if (!cursorFree.TryGetFrame(texture, contentWidth, contentHeight)) {
        return false;
    }
    // No texture means an unchanged screen: the step succeeds and the tick's picture fields stay
    // as they were.
    if (!texture) {
        return true;
    }
    if (!externalDevice) {
        return ReadBackImage(texture, width, height, tick);
    }
    // The grabber refills its textures in turn, so the tick gets a copy of its own that later
    // captures cannot overwrite. The description keeps the source's format, and only size, usage
    // and flags are set anew.
    Gpu::Texture2DDesc desc = texture->desc();
    desc.Width = static_cast<std::uint32_t>(contentWidth);
    desc.Height = static_cast<std::uint32_t>(contentHeight);
    desc.Usage = Gpu::D3D11_USAGE_DEFAULT;
    desc.BindFlags = Gpu::D3D11_BIND_SHADER_RESOURCE | Gpu::D3D11_BIND_RENDER_TARGET;
    desc.CPUAccessFlags = 0;
    desc.MiscFlags = 0;
    std::shared_ptr<Gpu::Texture2D> copy;
    if (Failed(device->CreateTexture2D(desc, nullptr, &copy))) {
        return false;
    }
    const Gpu::Box content{0, 0, 0, desc.Width, desc.Height, 1};
    if (Failed(context->CopySubresourceRegion(copy.get(), 0, 0, 0, 0, texture.get(), 0, &content))) {
        return false;
    }
    // The frame reports the requested size while the texture keeps the monitor's: a 2560x1440
    // monitor asked for at 1280x720 yields a 2560x1440 texture labelled 1280x720.
    tick.image = CapturedFrame{width, height, {}, std::make_shared<D3D11VideoFrame>(std::move(copy))};
    tick.hasImage = true;
    return true;
}

bool CaptureOutputState::ReadBackImage(const std::shared_ptr<Gpu::Texture2D>& texture, int width, int height,
                                       CaptureTick& tick) {
    const Gpu::Texture2DDesc& desc = texture->desc();
    if (desc.Format != Gpu::DXGI_FORMAT_B8G8R8A8_UNORM || desc.Width == 0 || desc.Height == 0) {
        return false;
    }
    // The staging texture is reused while size and format stay the same, as CopyResource needs
    // matching textures. After a failed creation the null pointer alone forces a new attempt.
    if (!stagingTexture || stagingWidth != desc.Width || stagingHeight != desc.Height ||
        stagingFormat != desc.Format) {
        stagingTexture.reset();
        Gpu::Texture2DDesc staging = desc;
        staging.MipLevels = 1;
        staging.ArraySize = 1;
        staging.SampleCount = 1;
        staging.SampleQuality = 0;
        staging.Usage = Gpu::D3D11_USAGE_STAGING;
        staging.BindFlags = 0;
        staging.CPUAccessFlags = Gpu::D3D11_CPU_ACCESS_READ;
        staging.MiscFlags = 0;
        if (Failed(device->CreateTexture2D(staging, nullptr, &stagingTexture))) {
            stagingTexture.reset();
            return false;
        }
        stagingWidth = desc.Width;
        stagingHeight = desc.Height;
        stagingFormat = desc.Format;
    }
    Gpu::MappedSubresource mapped;
    if (Failed(context->CopyResource(stagingTexture.get(), texture.get())) ||
        Failed(context->Map(stagingTexture.get(), 0, Gpu::D3D11_MAP_READ, 0, &mapped))) {
        return false;
    }
    tick.image.width = width;
    tick.image.height = height;
    // A tick used before on the device path may still hold a texture; dropping it leaves the
    // memory pixels as the only picture.
    tick.image.gpuFrame.reset();
    CopyScaledBgra(mapped.pData, mapped.RowPitch, static_cast<int>(desc.Width), static_cast<int>(desc.Height),
                   width, height, tick.image.bgra);
    context->Unmap(stagingTexture.get(), 0);
    // CopyScaledBgra empties the buffer for a target size that is not positive; the step then
    // succeeds without a picture.
    tick.hasImage = !tick.image.bgra.empty();
    return true;
}

}  // namespace ShareScreen

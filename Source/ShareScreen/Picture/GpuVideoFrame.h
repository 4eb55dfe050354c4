#pragma once

#include <cstdint>

// The two faces of a picture or device on the GPU. Frames and devices are always held
// by shared pointer, so a texture stays alive while any stage still refers to it.
namespace ShareScreen {

enum class GpuFramePixelFormat : std::uint32_t {
    Bgra = 0,
    Nv12 = 1,
    Ayuv = 2,  // 4:4:4
    Yuy2 = 3,  // 4:2:2
};

class IGpuVideoFrame {
public:
    virtual ~IGpuVideoFrame() = default;
    virtual std::uint32_t Width() const = 0;
    virtual std::uint32_t Height() const = 0;
    virtual GpuFramePixelFormat PixelFormat() const = 0;
};

// Users reach the device itself by casting to D3D11VideoDevice; a null cast means the
// device is of another kind, which they treat as an error.
class IGpuVideoDevice {
public:
    virtual ~IGpuVideoDevice() = default;
};

}  // namespace ShareScreen

#pragma once

#include <vpl/mfx.h>

namespace VideoBackend::windows::video {

// The acceleration stack and device handle that stand for Direct3D 11 on this platform:
// oneVPL on Linux reaches the GPU through VA-API.
inline constexpr mfxAccelerationMode kVplAccelerationMode = MFX_ACCEL_MODE_VIA_VAAPI;
inline constexpr mfxHandleType kVplDeviceHandleType = MFX_HANDLE_VA_DISPLAY;

}  // namespace VideoBackend::windows::video

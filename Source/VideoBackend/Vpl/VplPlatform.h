#pragma once

#include <vpl/mfx.h>

namespace VideoBackend::windows::video {

// The acceleration stack and device handle that stand for Direct3D 11 on this platform:
// oneVPL on Linux reaches the GPU through VA-API.
inline constexpr mfxAccelerationMode kVplAccelerationMode = MFX_ACCEL_MODE_VIA_VAAPI;
inline constexpr mfxHandleType kVplDeviceHandleType = MFX_HANDLE_VA_DISPLAY;
// The native resource behind a video-memory output surface.
inline constexpr mfxResourceType kVplNativeTextureType = MFX_RESOURCE_VA_SURFACE;

// The graphics device here is a CPU-memory stand-in, not a VA display. Only a dispatcher
// that exports this name (the test dispatcher) knows that device; any other would read
// the handle as a VA display, so it never gets one.
inline constexpr const char* kVplCpuDeviceEntryPoint = "FakeVplGetControl";

}  // namespace VideoBackend::windows::video

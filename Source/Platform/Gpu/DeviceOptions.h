#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Gpu/Formats.h"
#include "AccelerationPolicy.h"

// What a stand-in device says about itself and what its video processor accepts.
// The process has one current set, which D3D11CreateDevice uses: built once from the
// program's acceleration policy, replaced by a test for its scope with
// ScopedDeviceOptions.
namespace Platform::Gpu {

inline constexpr std::uint32_t D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_ROTATION = 0x40;

struct DeviceOptions {
    std::string adapterName = "CPU";
    std::uint32_t vendorId = 0;
    // A software adapter (DXGI_ADAPTER_FLAG_SOFTWARE); such a device has no video device.
    bool softwareAdapter = false;
    bool videoDevice = true;
    // Mapped and stored row pitch is rounded up to a multiple of this (a power of two).
    std::uint32_t pitchAlignment = 256;
    // The video processor's answers.
    std::vector<DXGI_FORMAT> processorInputs{DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_NV12, DXGI_FORMAT_YUY2,
                                             DXGI_FORMAT_AYUV};
    std::vector<DXGI_FORMAT> processorOutputs{DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_NV12, DXGI_FORMAT_YUY2,
                                              DXGI_FORMAT_AYUV};
    // RGB full (colour space 0) <-> YCbCr studio BT.709 (colour space 8), both ways.
    bool colorSpaceConversion = true;
    std::uint32_t featureCaps = D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_ROTATION;

    // The device of the policy that admits only real GPUs: on a machine without one it
    // is a basic render adapter, flagged software and without video.
    static DeviceOptions gpuOnly();
    // PlatformEngines: the default set (this CPU device counts as the platform's engine).
    static DeviceOptions forPolicy(AccelerationPolicy policy);
};

DeviceOptions currentDeviceOptions();

// Installs `options` as the process's current set until destroyed; scopes nest.
class ScopedDeviceOptions {
public:
    explicit ScopedDeviceOptions(const DeviceOptions& options);
    ~ScopedDeviceOptions();
    ScopedDeviceOptions(const ScopedDeviceOptions&) = delete;
    ScopedDeviceOptions& operator=(const ScopedDeviceOptions&) = delete;

private:
    DeviceOptions previous_;
};

}  // namespace Platform::Gpu

#pragma once

#include <memory>

#include "Platform/Media/Objects/Attributes.h"
#include "Platform/Media/Objects/Guid.h"
#include "Transform.h"
#include "TransformRegistry.h"

// The Video Processor transform: NV12 (BT.709, 16-235) in, ARGB32 (0-255) out, on
// textures of the graphics stand-in given through the D3D manager. Input samples carry a
// DXGI buffer of an NV12 texture slice; the output is written into the caller's sample
// (a DXGI buffer of a BGRA texture) with the fixed-point conversion of the device's
// video processor. One picture in, one picture out.
namespace Platform::Media {

inline constexpr Guid CLSID_VideoProcessorMFT{
    0x88753b26, 0x5b24, 0x49bd, {0xb2, 0xe7, 0x0c, 0x44, 0x5c, 0x78, 0xc9, 0x82}};

inline constexpr AttributeKey MF_XVP_DISABLE_FRC{"MF_XVP_DISABLE_FRC"};
inline constexpr AttributeKey MF_LOW_LATENCY{"MF_LOW_LATENCY"};
inline constexpr AttributeKey MF_XVP_CALLER_ALLOCATES_OUTPUT{"MF_XVP_CALLER_ALLOCATES_OUTPUT"};

// Behaviours of the transform; everything but the default serves tests of its callers.
struct VideoProcessorBehaviour {
    bool d3d11Aware = true;
    enum class Output { CallerSample, OwnSample, NoSample } output = Output::CallerSample;
};

std::shared_ptr<Transform> MakeVideoProcessorTransform(VideoProcessorBehaviour behaviour = {});

// The registry entry (category video processor, synchronous, by class id).
TransformEntry VideoProcessorEntry(VideoProcessorBehaviour behaviour = {});

}  // namespace Platform::Media

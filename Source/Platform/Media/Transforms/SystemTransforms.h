#pragma once

#include <memory>

#include "Platform/Gpu/AccelerationPolicy.h"
#include "AvDecoderTransform.h"
#include "TransformRegistry.h"

namespace Platform::Media {

// The transforms this machine offers:
//   hardware encoders: VA-API (h264_vaapi, hevc_vaapi) when a render node opens; else,
//     under PlatformEngines, libx264 (H.264 from NV12) and libx265 (HEVC from NV12,
//     YUY2, AYUV); none under GpuOnly;
//   synchronous software encoder: libx264 for H.264 only (there is never a software
//     HEVC encoder);
//   the H.264 decoder transform under CLSID_CMSH264DecoderMFT (libavcodec h264), and,
//     under PlatformEngines, the same transform as a hardware decoder found by enumeration
//     (no class id; H264_ES or H264 in, NV12 out).
std::shared_ptr<TransformRegistry> MakeSystemTransformRegistry(AccelerationPolicy policy);

// Registry entries of the CPU encoders, for the system registry and for tests that
// build their own. `kind` is MFT_ENUM_FLAG_HARDWARE or MFT_ENUM_FLAG_SYNCMFT.
TransformEntry Libx264EncoderEntry(std::uint32_t kind, int threads = 0);
TransformEntry Libx265EncoderEntry(std::uint32_t kind, int threads = 0);
TransformEntry H264DecoderEntry(AvDecoderConfig config = {});
TransformEntry HardwareH264DecoderEntry(AvDecoderConfig config = {});

}  // namespace Platform::Media

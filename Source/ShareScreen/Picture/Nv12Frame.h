#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "GpuVideoFrame.h"

namespace ShareScreen {

// A picture ready for the encoder or the screen: in memory (NV12, the chroma plane right
// after the luma plane at the same stride; BGRA when flagged; or the video backend's
// layout of the negotiated chroma) or on the GPU. Fill it from temporaries by moving.
struct Nv12Frame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<IGpuVideoFrame> gpuFrame;
    bool bytesAreBgra = false;
    // Of the access unit this picture was decoded from; valid when hasFrameMetadata.
    std::uint64_t frameMarker = 0;
    bool markerKeyFrame = false;
    bool hasFrameMetadata = false;
    std::uint64_t receivedAt = 0;
};

}  // namespace ShareScreen

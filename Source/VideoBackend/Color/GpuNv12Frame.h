#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/Texture2D.h"

namespace VideoBackend::windows::video {

// A decoder output surface that the renderer reads without a copy; always held by
// std::shared_ptr. The surface stays valid and unreused while any frame refers to it.
struct GpuNv12Frame {
    std::shared_ptr<Platform::Gpu::Device> device;
    std::shared_ptr<Platform::Gpu::Texture2D> texture;  // may be a texture array
    std::uint32_t subresourceIndex = 0;                 // the array slice holding this picture
    // Its deleter hands the output buffer back to the decoder.
    // Declared last so it is released first: the buffer goes back to the decoder while
    // the texture and the device it lives on still exist (members die in reverse order).
    std::shared_ptr<void> keepAlive;
};

}  // namespace VideoBackend::windows::video

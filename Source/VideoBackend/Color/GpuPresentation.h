#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Gpu/Device.h"
#include "ChromaFormat.h"
#include "Nv12Image.h"

namespace VideoBackend::windows::video {

// Converts decoded YUV pictures (4:2:0, 4:2:2 or 4:4:4; on the renderer's device or in
// system memory) from BT.709 limited range to a full-range BGRA texture on the
// renderer's device, on the video processor. One presentation serves one size and
// chroma; all calls come from the renderer's thread.
class GpuPresentation {
public:
    using LogFunction = std::function<void(const std::string&)>;

    // `size` is packed (NativeSize.h). Throws std::runtime_error.
    GpuPresentation(std::shared_ptr<Platform::Gpu::Device> device, std::uint64_t size, LogFunction log,
                    ChromaFormat chroma);
    ~GpuPresentation();
    GpuPresentation(const GpuPresentation&) = delete;
    GpuPresentation& operator=(const GpuPresentation&) = delete;

    // The presentation's BGRA texture (render target and shader resource), holding the
    // picture until the next call. Throws std::runtime_error.
    const std::shared_ptr<Platform::Gpu::Texture2D>& present(const Nv12Image& picture);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Presents one picture in system memory on a device of its own; throws on any failure.
void probeGpuPresentation(const Nv12Image& picture);

}  // namespace VideoBackend::windows::video

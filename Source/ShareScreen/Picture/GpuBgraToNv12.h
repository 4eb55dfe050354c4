#pragma once

#include <functional>
#include <memory>
#include <string>

#include "GpuVideoFrame.h"

namespace ShareScreen {

// Scales and converts a BGRA picture on the GPU into a new NV12 picture on the same
// device. `output` is reset before anything else.
class IGpuBgraToNv12 {
public:
    virtual ~IGpuBgraToNv12() = default;
    virtual bool Convert(const std::shared_ptr<IGpuVideoFrame>& bgra, int outputWidth, int outputHeight,
                         std::shared_ptr<IGpuVideoFrame>& output) = 0;
    // The text of the last failure; empty after a success.
    virtual std::string LastError() const = 0;
};

// A converter on the video processor of the device of each picture it is given. The
// processor is kept while device and sizes stay the same.
std::unique_ptr<IGpuBgraToNv12> CreateGpuBgraToNv12();

// The same, calling `onProcessorBuild` at the start of every video processor set-up, so
// tests can see when the processor is reused.
std::unique_ptr<IGpuBgraToNv12> CreateGpuBgraToNv12(std::function<void()> onProcessorBuild);

}  // namespace ShareScreen

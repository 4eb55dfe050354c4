#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Platform/Media/Objects/Sample.h"
#include "Platform/Media/Transforms/Transform.h"
#include "MftPlumbing.h"

// Pushing one sample through a transform and collecting its output, synchronously or
// through the events of an asynchronous transform, and copying decoded NV12 pictures out
// of memory, 2-D and Direct3D buffers. Internal to ShareScreen, like MftPlumbing.h.
namespace ShareScreen::Mft {

enum class TransformStatus {
    Produced = 0,       // the output bytes hold a result
    NeedMoreInput = 1,  // no output yet
    StreamChanged = 2,  // the output type was set again; no bytes
    Failed = 3,         // the error text is set
};

// Sets the output type again after the transform reported a new format.
using StreamChangeHandler = std::function<bool()>;

// What the processing calls share. `outputBytes` must hold nothing the caller still
// needs from an earlier call: a transform that wants more input after bytes were
// collected counts as having produced them.
struct OutputRequest {
    std::uint32_t outputId = 0;
    std::uint32_t minimumOutputSize = 0;
    std::vector<std::uint8_t>& outputBytes;
    bool replace = true;
    Platform::Media::Guid outputSubtype;  // NV12: a decoded picture; anything else: the bytes as they are
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    const MftD3D11Device* device = nullptr;
    StreamChangeHandler streamChange;
    std::string context;
    bool* keyFrame = nullptr;
    std::string& error;
    MftTiming timing;
};

std::shared_ptr<Platform::Media::Sample> CreateSampleFromBytes(const std::uint8_t* bytes, std::uint32_t size,
                                                               std::int64_t time, std::int64_t duration,
                                                               bool cleanPoint);
bool CopySampleBytes(const std::shared_ptr<Platform::Media::Sample>& sample, std::vector<std::uint8_t>& bytes,
                     bool replace);
// False unless pitch x (rows + height / 2) bytes lie in `source`.
bool CopyNv12Planes(std::span<const std::uint8_t> source, std::uint32_t pitch, std::uint32_t width,
                    std::uint32_t height, std::uint32_t rows, std::vector<std::uint8_t>& bytes);
bool CopyNv12From2DBuffer(const std::shared_ptr<Platform::Media::Sample>& sample, std::uint32_t width,
                          std::uint32_t height, std::uint32_t rows, std::vector<std::uint8_t>& bytes);
bool CopyNv12FromDxgiBuffer(const std::shared_ptr<Platform::Media::Sample>& sample, const MftD3D11Device& device,
                            std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& bytes);
bool CopyDecodedNv12(Platform::Media::Transform* transform, std::uint32_t outputId,
                     const std::shared_ptr<Platform::Media::Sample>& sample, const MftD3D11Device* device,
                     std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& bytes);

bool WaitForTransformEvent(Platform::Media::Transform* transform, std::uint32_t& eventType,
                           std::uint32_t timeoutMs, const std::string& context, std::string& error,
                           const MftTiming& timing = {});

TransformStatus ProcessOneOutput(Platform::Media::Transform* transform, OutputRequest& request);
TransformStatus ProcessSynchronous(Platform::Media::Transform* transform, std::uint32_t inputId,
                                   const std::shared_ptr<Platform::Media::Sample>& sample, bool drain,
                                   OutputRequest& request);
TransformStatus ProcessAsynchronous(Platform::Media::Transform* transform, std::uint32_t inputId,
                                    const std::shared_ptr<Platform::Media::Sample>& sample, bool drain,
                                    bool& pendingInput, OutputRequest& request);

// A refused input is offered again this many times before the call fails.
inline constexpr int kMaxInputRetries = 64;

}  // namespace ShareScreen::Mft

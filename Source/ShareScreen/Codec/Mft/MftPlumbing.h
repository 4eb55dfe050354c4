#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Gpu/Device.h"
#include "Platform/Media/Transforms/CodecApi.h"
#include "Platform/Media/Objects/DxgiBuffer.h"
#include "Platform/Media/Objects/Guid.h"
#include "Platform/Media/Objects/MediaType.h"
#include "Platform/Media/Transforms/Transform.h"
#include "Platform/Media/Transforms/TransformRegistry.h"
#include "H264Log.h"

// Set-up helpers that the H.264 encoder and decoder share: COM and Media Foundation
// start-up, the Direct3D device bundle a transform is given, video media types, codec
// properties, stream ids, the hardware transform search and output type selection.
// Internal to ShareScreen; included by the codec classes and their tests. Failures are
// reported through an error text and a false or empty result; nothing throws.
namespace ShareScreen::Mft {

using Platform::Media::HRESULT;

// The device of one encoder or decoder: either empty or complete.
struct MftD3D11Device {
    std::uint32_t resetToken = 0;
    std::shared_ptr<Platform::Media::DxgiDeviceManager> deviceManager;
    std::shared_ptr<Platform::Gpu::Device> device;
    std::shared_ptr<Platform::Gpu::DeviceContext> context;

    // Drops the references as a whole: context, then device, then device manager.
    void Reset();
    bool Complete() const { return deviceManager && device && context; }
};

// Accepts or rejects a candidate transform (given with its friendly name); a rejection
// may write its reason into the search's error text.
using TransformValidator = std::function<bool(Platform::Media::Transform*, const std::string&)>;

// Stands for the platform's millisecond tick and one-millisecond sleep, so time-outs
// can run on a test clock.
struct MftTiming {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void()> sleepOneMillisecond;  // empty: the real sleep

    void Sleep() const;
};

std::string FormatHresult(HRESULT hr);
std::string SubtypeName(const Platform::Media::Guid& subtype);
std::string ActivateFriendlyName(const std::shared_ptr<Platform::Media::Activate>& activate);

bool EnsureComInitialized(std::string& error);
bool EnsureMediaFoundationStarted(std::string& error);
bool CreateMftD3D11Device(MftD3D11Device& bundle, std::string& error);

std::shared_ptr<Platform::Media::MediaType> CreateVideoMediaType(const Platform::Media::Guid& subtype,
                                                                 std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t fps, std::uint32_t bitrate);
std::uint32_t SelectH264Level(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

bool SetCodecApiValue(Platform::Media::CodecApi* codecApi, Platform::Media::CodecApiKey property,
                      std::uint32_t value, const std::string& name, const std::string& context);
bool EnableLowLatencyMode(Platform::Media::CodecApi* codecApi);

bool IsAsyncTransform(Platform::Media::Transform* transform);
void UnlockAsyncTransform(Platform::Media::Transform* transform);
bool GetTransformStreamIds(Platform::Media::Transform* transform, std::uint32_t& inputId, std::uint32_t& outputId,
                           std::string& error);

std::shared_ptr<Platform::Media::Transform> FindHardwareTransform(const Platform::Media::Guid& category,
                                                                  const Platform::Media::Guid& inputSubtype,
                                                                  const Platform::Media::Guid& outputSubtype,
                                                                  const std::string& context, std::string& name,
                                                                  std::string& error,
                                                                  const TransformValidator& validator);

bool SetOutputTypeForSubtype(Platform::Media::Transform* transform, std::uint32_t streamId,
                             const Platform::Media::Guid& subtype, std::uint32_t width, std::uint32_t height,
                             std::uint32_t fps, std::uint32_t bitrate, std::string& error);
bool NegotiateDecoderOutputNv12(Platform::Media::Transform* transform, std::uint32_t streamId, std::uint32_t width,
                                std::uint32_t height, std::string& error);

// A walk of a transform's available types gives up after this many indices without
// the end of the list, and then acts as at the end.
inline constexpr std::uint32_t kMaxAvailableTypeIndex = 256;

}  // namespace ShareScreen::Mft

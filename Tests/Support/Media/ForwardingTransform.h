#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/Media/Transforms/CodecApi.h"
#include "Platform/Media/Objects/MediaEvent.h"
#include "Platform/Media/Objects/Sample.h"
#include "Platform/Media/Transforms/Transform.h"

// Test wrappers around a real transform: every call goes to the inner transform, and a
// wrapper overrides only the calls it bends (calling the base for the inner's answer).
namespace TestSupport {

// The transform facet alone: a transform without codec controls.
class TransformForwarder : public Platform::Media::Transform {
public:
    explicit TransformForwarder(std::shared_ptr<Platform::Media::Transform> inner);

    Platform::Media::HRESULT GetAttributes(std::shared_ptr<Platform::Media::Attributes>* attributes) override;
    Platform::Media::HRESULT GetStreamCount(std::uint32_t* inputs, std::uint32_t* outputs) override;
    Platform::Media::HRESULT GetInputAvailableType(std::uint32_t stream, std::uint32_t index,
                                                   std::shared_ptr<Platform::Media::MediaType>* type) override;
    Platform::Media::HRESULT GetOutputAvailableType(std::uint32_t stream, std::uint32_t index,
                                                    std::shared_ptr<Platform::Media::MediaType>* type) override;
    Platform::Media::HRESULT SetInputType(std::uint32_t stream, const std::shared_ptr<Platform::Media::MediaType>& type,
                                          std::uint32_t flags) override;
    Platform::Media::HRESULT SetOutputType(std::uint32_t stream,
                                           const std::shared_ptr<Platform::Media::MediaType>& type,
                                           std::uint32_t flags) override;
    Platform::Media::HRESULT GetInputCurrentType(std::uint32_t stream,
                                                 std::shared_ptr<Platform::Media::MediaType>* type) override;
    Platform::Media::HRESULT GetOutputCurrentType(std::uint32_t stream,
                                                  std::shared_ptr<Platform::Media::MediaType>* type) override;
    Platform::Media::HRESULT GetOutputStreamInfo(std::uint32_t stream,
                                                 Platform::Media::OutputStreamInfo* info) override;
    Platform::Media::HRESULT ProcessMessage(Platform::Media::MessageType message,
                                            const std::shared_ptr<void>& param) override;
    Platform::Media::HRESULT ProcessInput(std::uint32_t stream, const std::shared_ptr<Platform::Media::Sample>& sample,
                                          std::uint32_t flags) override;
    Platform::Media::HRESULT ProcessOutput(std::uint32_t flags, std::span<Platform::Media::OutputDataBuffer> buffers,
                                           std::uint32_t* status) override;

protected:
    Platform::Media::Transform& inner() { return *inner_; }
    const std::shared_ptr<Platform::Media::Transform>& innerTransform() const { return inner_; }

private:
    std::shared_ptr<Platform::Media::Transform> inner_;
};

// The transform and codec-control facets. Without an inner codec facet the codec calls
// answer E_NOTIMPL.
class ForwardingTransform : public TransformForwarder, public Platform::Media::CodecApi {
public:
    explicit ForwardingTransform(std::shared_ptr<Platform::Media::Transform> inner);

    Platform::Media::HRESULT SetValue(Platform::Media::CodecApiKey key, const Platform::Media::PropVariant& value) override;
    Platform::Media::HRESULT GetValue(Platform::Media::CodecApiKey key, Platform::Media::PropVariant* value) override;

private:
    std::shared_ptr<Platform::Media::CodecApi> innerCodec_;
};

// Adds the event and shutdown facets of an asynchronous transform. Without an inner event
// facet GetEvent answers E_NOTIMPL; without an inner shutdown facet Shutdown succeeds.
class ForwardingAsyncTransform : public ForwardingTransform,
                                 public Platform::Media::MediaEventGenerator,
                                 public Platform::Media::Shutdownable {
public:
    explicit ForwardingAsyncTransform(std::shared_ptr<Platform::Media::Transform> inner);

    Platform::Media::HRESULT GetEvent(std::uint32_t flags, std::shared_ptr<Platform::Media::MediaEvent>* event) override;
    Platform::Media::HRESULT Shutdown() override;

private:
    std::shared_ptr<Platform::Media::MediaEventGenerator> innerEvents_;
};

// Puts `bytes` in place of the sample's buffers; its time and duration stay.
void ReplaceSampleBytes(Platform::Media::Sample& sample, const std::vector<std::uint8_t>& bytes);

}  // namespace TestSupport

// A transform that forwards every call to the transform inside it.
#include "Support/Media/ForwardingTransform.h"

#include "Platform/Media/Objects/QueryInterface.h"

namespace TestSupport {

using namespace Platform::Media;

// Passes transform calls unchanged to one wrapped transform and hands back its result, in three
// layers that each add facets. The base layer shares ownership of the inner transform; the next
// looks up its codec controls and the asynchronous one its event source, both once during
// construction. A derived wrapper changes a call by overriding it and reaches the real answer
// through the base version. ReplaceSampleBytes serves wrappers that alter the output data.
TransformForwarder::TransformForwarder(std::shared_ptr<Transform> inner) : inner_(std::move(inner)) {}

// The base is constructed first, so innerTransform() is already set here. The parameter itself has
// been moved from and must not be used in the body.
ForwardingTransform::ForwardingTransform(std::shared_ptr<Transform> inner) : TransformForwarder(std::move(inner)) {
    QueryInterface(innerTransform(), &innerCodec_);
}

HRESULT TransformForwarder::GetAttributes(std::shared_ptr<Attributes>* attributes) {
    return inner_->GetAttributes(attributes);
}

HRESULT TransformForwarder::GetStreamCount(std::uint32_t* inputs, std::uint32_t* outputs) {
    return inner_->GetStreamCount(inputs, outputs);
}

HRESULT TransformForwarder::GetInputAvailableType(std::uint32_t stream, std::uint32_t index,
                                                   std::shared_ptr<MediaType>* type) {
    return inner_->GetInputAvailableType(stream, index, type);
}

HRESULT TransformForwarder::GetOutputAvailableType(std::uint32_t stream, std::uint32_t index,
                                                    std::shared_ptr<MediaType>* type) {
    return inner_->GetOutputAvailableType(stream, index, type);
}

HRESULT TransformForwarder::SetInputType(std::uint32_t stream, const std::shared_ptr<MediaType>& type,
                                          std::uint32_t flags) {
    return inner_->SetInputType(stream, type, flags);
}

HRESULT TransformForwarder::SetOutputType(std::uint32_t stream, const std::shared_ptr<MediaType>& type,
                                           std::uint32_t flags) {
    return inner_->SetOutputType(stream, type, flags);
}

HRESULT TransformForwarder::GetInputCurrentType(std::uint32_t stream, std::shared_ptr<MediaType>* type) {
    return inner_->GetInputCurrentType(stream, type);
}

HRESULT TransformForwarder::GetOutputCurrentType(std::uint32_t stream, std::shared_ptr<MediaType>* type) {
    return inner_->GetOutputCurrentType(stream, type);
}

HRESULT TransformForwarder::GetOutputStreamInfo(std::uint32_t stream, OutputStreamInfo* info) {
    return inner_->GetOutputStreamInfo(stream, info);
}

HRESULT TransformForwarder::ProcessMessage(MessageType message, const std::shared_ptr<void>& param) {
    return inner_->ProcessMessage(message, param);
}

HRESULT TransformForwarder::ProcessInput(std::uint32_t stream, const std::shared_ptr<Sample>& sample,
                                          std::uint32_t flags) {
    return inner_->ProcessInput(stream, sample, flags);
}

HRESULT TransformForwarder::ProcessOutput(std::uint32_t flags, std::span<OutputDataBuffer> buffers,
                                           std::uint32_t* status) {
    return inner_->ProcessOutput(flags, buffers, status);
}

HRESULT ForwardingTransform::SetValue(CodecApiKey key, const PropVariant& value) {
    // A null innerCodec_ means the lookup in the constructor found no codec controls, which is
    // answered like an unsupported call.
    return innerCodec_ ? innerCodec_->SetValue(key, value) : E_NOTIMPL;
}

HRESULT ForwardingTransform::GetValue(CodecApiKey key, PropVariant* value) {
    return innerCodec_ ? innerCodec_->GetValue(key, value) : E_NOTIMPL;
}

ForwardingAsyncTransform::ForwardingAsyncTransform(std::shared_ptr<Transform> inner)
    : ForwardingTransform(std::move(inner)) {
    // Kept for the wrapper's lifetime, so GetEvent needs no lookup per event.
    QueryInterface(innerTransform(), &innerEvents_);
}

HRESULT ForwardingAsyncTransform::GetEvent(std::uint32_t flags, std::shared_ptr<MediaEvent>* event) {
    return innerEvents_ ? innerEvents_->GetEvent(flags, event) : E_NOTIMPL;
}

HRESULT ForwardingAsyncTransform::Shutdown() {
    std::shared_ptr<Shutdownable> inner;
    // Looked up at the time of the call, unlike the codec and event facets. An inner transform
    // that has nothing to shut down counts as success.
    return Succeeded(QueryInterface(innerTransform(), &inner)) ? inner->Shutdown() : S_OK;
}

// Builds a temporary sample to get a filled buffer, then moves that buffer over. Only the buffer
// list of `sample` is touched, so its attributes stay as well.
void ReplaceSampleBytes(Sample& sample, const std::vector<std::uint8_t>& bytes) {
    std::shared_ptr<Sample> replacement;
    MakeSampleFromBytes(bytes, &replacement);
    std::shared_ptr<MediaBuffer> buffer;
    replacement->GetBufferByIndex(0, &buffer);
    // All old buffers go first, since adding alone would append the new bytes to the old ones. The
    // shared pointer keeps the new buffer alive after the temporary sample is gone.
    sample.RemoveAllBuffers();
    sample.AddBuffer(buffer);
}

}  // namespace TestSupport

#include "Support/Media/ScriptedDecoder.h"

#include "Platform/Media/CodecApi.h"
#include "Platform/Media/QueryInterface.h"

namespace TestSupport {

using namespace Platform::Media;

namespace {

class ScriptedDecoder final : public Transform, public CodecApi {
public:
    ScriptedDecoder(std::shared_ptr<Transform> inner, std::shared_ptr<DecoderObservations> seen)
        : inner_(std::move(inner)), seen_(std::move(seen)) {}

    HRESULT GetAttributes(std::shared_ptr<Attributes>* attributes) override { return inner_->GetAttributes(attributes); }
    HRESULT GetStreamCount(std::uint32_t* inputs, std::uint32_t* outputs) override {
        return inner_->GetStreamCount(inputs, outputs);
    }
    HRESULT GetInputAvailableType(std::uint32_t stream, std::uint32_t index, std::shared_ptr<MediaType>* type) override {
        return inner_->GetInputAvailableType(stream, index, type);
    }
    HRESULT GetOutputAvailableType(std::uint32_t stream, std::uint32_t index, std::shared_ptr<MediaType>* type) override {
        return inner_->GetOutputAvailableType(stream, index, type);
    }
    HRESULT SetInputType(std::uint32_t stream, const std::shared_ptr<MediaType>& type, std::uint32_t flags) override {
        return inner_->SetInputType(stream, type, flags);
    }
    HRESULT SetOutputType(std::uint32_t stream, const std::shared_ptr<MediaType>& type, std::uint32_t flags) override {
        return inner_->SetOutputType(stream, type, flags);
    }
    HRESULT GetInputCurrentType(std::uint32_t stream, std::shared_ptr<MediaType>* type) override {
        return inner_->GetInputCurrentType(stream, type);
    }
    HRESULT GetOutputCurrentType(std::uint32_t stream, std::shared_ptr<MediaType>* type) override {
        return inner_->GetOutputCurrentType(stream, type);
    }
    HRESULT GetOutputStreamInfo(std::uint32_t stream, OutputStreamInfo* info) override {
        return inner_->GetOutputStreamInfo(stream, info);
    }
    HRESULT ProcessMessage(MessageType message, const std::shared_ptr<void>& param) override {
        if (message == MFT_MESSAGE_COMMAND_FLUSH) {
            ++seen_->flushes;
        }
        return inner_->ProcessMessage(message, param);
    }
    HRESULT ProcessInput(std::uint32_t stream, const std::shared_ptr<Sample>& sample, std::uint32_t flags) override {
        const HRESULT hr = inner_->ProcessInput(stream, sample, flags);
        if (Succeeded(hr) && seen_->inputs++ < seen_->swallowInputs) {
            // Decode order is kept; the picture is thrown away once it comes out.
            inner_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, nullptr);
            inner_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, nullptr);
        }
        return hr;
    }
    HRESULT ProcessOutput(std::uint32_t flags, std::span<OutputDataBuffer> buffers, std::uint32_t* status) override {
        return inner_->ProcessOutput(flags, buffers, status);
    }
    HRESULT SetValue(CodecApiKey key, const PropVariant& value) override {
        std::shared_ptr<CodecApi> codec;
        return Succeeded(QueryInterface(inner_, &codec)) ? codec->SetValue(key, value) : E_NOTIMPL;
    }
    HRESULT GetValue(CodecApiKey key, PropVariant* value) override {
        std::shared_ptr<CodecApi> codec;
        return Succeeded(QueryInterface(inner_, &codec)) ? codec->GetValue(key, value) : E_NOTIMPL;
    }

private:
    std::shared_ptr<Transform> inner_;
    std::shared_ptr<DecoderObservations> seen_;
};

}  // namespace

TransformEntry ScriptedH264DecoderEntry(AvDecoderConfig config, std::shared_ptr<DecoderObservations> observations) {
    TransformEntry entry;
    entry.category = MFT_CATEGORY_VIDEO_DECODER;
    entry.classId = CLSID_CMSH264DecoderMFT;
    entry.friendlyName = "scripted H.264 decoder";
    entry.inputTypes = {{MFMediaType_Video, MFVideoFormat_H264}};
    entry.outputTypes = {{MFMediaType_Video, MFVideoFormat_NV12}};
    entry.create = [config, observations] {
        return std::make_shared<ScriptedDecoder>(MakeAvH264DecoderTransform(config), observations);
    };
    return entry;
}

}  // namespace TestSupport

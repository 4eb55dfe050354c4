/*
 * Wraps a media transform so that it refuses frames above a set width and puts a foreign SPS into
 * its H.264 output. BentTransformEntry copies a registry entry and swaps its factory, so a
 * transform made through the copy is counted and wrapped. The type setters check the width before
 * the inner transform sees the type; ProcessOutput lets the inner one work first and then rewrites
 * the sample in place. Codec settings and events are passed on only if the inner object offers
 * those interfaces.
 */
#include "VideoBackend/Probes/ProbeTestTransforms.h"

#include "Platform/Media/CodecApi.h"
#include "Platform/Media/MediaEvent.h"
#include "Platform/Media/QueryInterface.h"
#include "VideoBackend/AnnexB.h"

namespace TestSupport {

using namespace Platform::Media;

namespace {

// Compared with the low five bits of a NAL unit's first byte: 0x67 & 0x1F = 7, and so is 0x27 &
// 0x1F.
constexpr int kH264Sps = 7;

class BentTransform final : public Transform,
                            public CodecApi,
                            public MediaEventGenerator,
                            public Shutdownable {
public:
    BentTransform(std::shared_ptr<Transform> inner, BentTransformOptions options)
        : inner_(std::move(inner)), options_(std::move(options)) {
        // The results aren't checked: an inner transform may lack either interface, and the calls
        // that use these pointers test them for null.
        QueryInterface(inner_, &innerCodec_);
        QueryInterface(inner_, &innerEvents_);
    }

    HRESULT GetAttributes(std::shared_ptr<Attributes>* attributes) override {
        return inner_->GetAttributes(attributes);
    }
    HRESULT GetStreamCount(std::uint32_t* inputs, std::uint32_t* outputs) override {
        return inner_->GetStreamCount(inputs, outputs);
    }
    HRESULT GetInputAvailableType(std::uint32_t stream, std::uint32_t index,
                                  std::shared_ptr<MediaType>* type) override {
        return inner_->GetInputAvailableType(stream, index, type);
    }
    HRESULT GetOutputAvailableType(std::uint32_t stream, std::uint32_t index,
                                   std::shared_ptr<MediaType>* type) override {
        return inner_->GetOutputAvailableType(stream, index, type);
    }
    HRESULT SetInputType(std::uint32_t stream, const std::shared_ptr<MediaType>& type,
                         std::uint32_t flags) override {
        return tooWide(type) ? MF_E_INVALIDMEDIATYPE : inner_->SetInputType(stream, type, flags);
    }
    HRESULT SetOutputType(std::uint32_t stream, const std::shared_ptr<MediaType>& type,
                          std::uint32_t flags) override {
        return tooWide(type) ? MF_E_INVALIDMEDIATYPE : inner_->SetOutputType(stream, type, flags);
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
        return inner_->ProcessMessage(message, param);
    }
    HRESULT ProcessInput(std::uint32_t stream, const std::shared_ptr<Sample>& sample,
                         std::uint32_t flags) override {
        return inner_->ProcessInput(stream, sample, flags);
    }
    HRESULT ProcessOutput(std::uint32_t flags, std::span<OutputDataBuffer> buffers,
                          std::uint32_t* status) override {
        const HRESULT hr = inner_->ProcessOutput(flags, buffers, status);
        if (Succeeded(hr) && !options_.replacementSps.empty() && buffers[0].sample) {
            replaceSps(*buffers[0].sample);
        }
        return hr;
    }
    HRESULT SetValue(CodecApiKey key, const PropVariant& value) override {
        // The wrapper is a CodecApi even when the inner transform isn't, so a caller learns of the
        // gap from E_NOTIMPL here and not from a failed query.
        return innerCodec_ ? innerCodec_->SetValue(key, value) : E_NOTIMPL;
    }
    HRESULT GetValue(CodecApiKey key, PropVariant* value) override {
        return innerCodec_ ? innerCodec_->GetValue(key, value) : E_NOTIMPL;
    }
    HRESULT GetEvent(std::uint32_t flags, std::shared_ptr<MediaEvent>* event) override {
        return innerEvents_ ? innerEvents_->GetEvent(flags, event) : E_NOTIMPL;
    }
    HRESULT Shutdown() override {
        std::shared_ptr<Shutdownable> inner;
        // Looked up at the time of the call, not kept from the constructor; an inner transform
        // with nothing to shut down counts as success.
        return Succeeded(QueryInterface(inner_, &inner)) ? inner->Shutdown() : S_OK;
    }

private:
    bool tooWide(const std::shared_ptr<MediaType>& type) const {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        // The order matters: the null test comes before *type, and the size is read only when a
        // limit is set. A type without a frame size isn't too wide, so the inner transform judges
        // it. With maxWidth 1280, 1280 passes and 1281 doesn't.
        return type && options_.maxWidth != 0 &&
               Succeeded(MFGetAttributeSize(*type, MF_MT_FRAME_SIZE, &width, &height)) &&
               width > options_.maxWidth;
    }

    // Units keep their order, and each SPS becomes the same replacement bytes. Start codes are
    // written anew with four bytes, so the stream can grow even where no SPS is found.
    void replaceSps(Sample& sample) const {
        std::vector<std::uint8_t> bytes;
        CopySampleBytes(sample, &bytes);
        std::vector<std::uint8_t> bent;
        for (const auto unit : VideoBackend::videoNegotiation::splitAnnexB(bytes)) {
            const bool sps = (unit[0] & 0x1F) == kH264Sps;
            const auto& body = sps ? std::span<const std::uint8_t>(options_.replacementSps) : unit;
            bent.insert(bent.end(), {0, 0, 0, 1});
            bent.insert(bent.end(), body.begin(), body.end());
        }
        // The temporary sample serves only to get the bytes into a media buffer. Handing that
        // buffer to the caller's sample keeps the sample object and its timing. AddBuffer appends,
        // so the old buffers must go first.
        std::shared_ptr<Sample> replacement;
        MakeSampleFromBytes(bent, &replacement);
        std::shared_ptr<MediaBuffer> buffer;
        replacement->GetBufferByIndex(0, &buffer);
        sample.RemoveAllBuffers();
        sample.AddBuffer(buffer);
    }

    std::shared_ptr<Transform> inner_;
    std::shared_ptr<CodecApi> innerCodec_;
    std::shared_ptr<MediaEventGenerator> innerEvents_;
    BentTransformOptions options_;
};

}  // namespace

TransformEntry BentTransformEntry(std::string friendlyName, const TransformEntry& inner,
                                  BentTransformOptions options, std::shared_ptr<BentTransformCount> count) {
    TransformEntry entry = inner;
    entry.friendlyName = std::move(friendlyName);
    auto create = inner.create;
    entry.create = [create, options, count] {
        // The count goes up before the inner factory runs, so it also covers an attempt that
        // throws.
        ++count->created;
        return std::make_shared<BentTransform>(create(), options);
    };
    return entry;
}

}  // namespace TestSupport

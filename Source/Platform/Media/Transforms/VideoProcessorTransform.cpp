// The Video Processor transform: NV12 textures in, ARGB32 out.
#include "VideoProcessorTransform.h"

#include <mutex>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/PixelConversion.h"
#include "Platform/Media/Objects/DxgiBuffer.h"
#include "Platform/Media/Objects/MediaType.h"
#include "Platform/Media/Objects/QueryInterface.h"

namespace Platform::Media {
namespace {

// Turns one NV12 texture slice at a time into a BGRA slice. Both media types and a device manager
// have to be set first; ProcessInput then parks a sample in pending_, and ProcessOutput takes it
// out, converts it and passes on its time. The VideoProcessorBehaviour given at construction
// decides whether the result goes into the caller's sample, a newly made one or nowhere. The
// functions at the end wrap the class for direct creation and for the registry.
bool typeIs(const MediaType& type, const Guid& subtype, std::uint32_t* width, std::uint32_t* height) {
    Guid major, sub;
    // The size is read only after both GUIDs match, so on failure width and height may be left
    // unset; a zero dimension counts as failure.
    return Succeeded(type.GetGUID(MF_MT_MAJOR_TYPE, &major)) && major == MFMediaType_Video &&
           Succeeded(type.GetGUID(MF_MT_SUBTYPE, &sub)) && sub == subtype &&
           Succeeded(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, width, height)) && *width > 0 && *height > 0;
}

// Looks only at buffer 0 of the sample. A null sample, a missing buffer and a buffer that is not
// DXGI-backed all give E_INVALIDARG, which lets convert pass an empty caller sample straight in.
HRESULT textureOf(const Sample* sample, std::shared_ptr<Gpu::Texture2D>* texture, std::uint32_t* subresource) {
    std::shared_ptr<MediaBuffer> buffer;
    std::shared_ptr<DxgiBuffer> dxgi;
    if (sample == nullptr || Failed(sample->GetBufferByIndex(0, &buffer)) || Failed(QueryInterface(buffer, &dxgi))) {
        return E_INVALIDARG;
    }
    dxgi->GetResource(texture);
    dxgi->GetSubresourceIndex(subresource);
    return S_OK;
}

class VideoProcessorTransform final : public Transform {
public:
    explicit VideoProcessorTransform(VideoProcessorBehaviour behaviour) : behaviour_(behaviour) {
        attributes_ = std::make_shared<Attributes>();
        // The same flag decides whether ProcessMessage accepts a device manager, so what is
        // advertised and what is accepted agree.
        attributes_->SetUINT32(MF_SA_D3D11_AWARE, behaviour.d3d11Aware ? 1 : 0);
    }

    // Hands out the shared store itself, not a copy: values a caller sets stay visible to later
    // callers, but the conversion does not consult them.
    HRESULT GetAttributes(std::shared_ptr<Attributes>* attributes) override {
        if (attributes == nullptr) {
            return E_POINTER;
        }
        *attributes = attributes_;
        return S_OK;
    }
    HRESULT GetStreamCount(std::uint32_t* inputs, std::uint32_t* outputs) override {
        *inputs = 1;
        *outputs = 1;
        return S_OK;
    }
    HRESULT GetInputAvailableType(std::uint32_t stream, std::uint32_t index,
                                  std::shared_ptr<MediaType>* type) override {
        return availableType(stream, index, MFVideoFormat_NV12, type);
    }
    HRESULT GetOutputAvailableType(std::uint32_t stream, std::uint32_t index,
                                   std::shared_ptr<MediaType>* type) override {
        return availableType(stream, index, MFVideoFormat_ARGB32, type);
    }
    HRESULT SetInputType(std::uint32_t stream, const std::shared_ptr<MediaType>& type, std::uint32_t flags) override {
        return setType(stream, type, flags, MFVideoFormat_NV12, &input_);
    }
    HRESULT SetOutputType(std::uint32_t stream, const std::shared_ptr<MediaType>& type, std::uint32_t flags) override {
        return setType(stream, type, flags, MFVideoFormat_ARGB32, &output_);
    }
    HRESULT GetInputCurrentType(std::uint32_t stream, std::shared_ptr<MediaType>* type) override {
        return currentType(stream, input_, type);
    }
    HRESULT GetOutputCurrentType(std::uint32_t stream, std::shared_ptr<MediaType>* type) override {
        return currentType(stream, output_, type);
    }
    HRESULT GetOutputStreamInfo(std::uint32_t stream, OutputStreamInfo* info) override {
        if (stream != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        *info = OutputStreamInfo{};
        // Only in this mode may the caller leave the sample empty and still get a picture. Size
        // and alignment stay 0 in every mode.
        if (behaviour_.output == VideoProcessorBehaviour::Output::OwnSample) {
            info->flags = MFT_OUTPUT_STREAM_PROVIDES_SAMPLES;
        }
        return S_OK;
    }
    HRESULT ProcessMessage(MessageType message, const std::shared_ptr<void>& param) override {
        std::lock_guard guard(mutex_);
        if (message == MFT_MESSAGE_SET_D3D_MANAGER) {
            if (!behaviour_.d3d11Aware) {
                return E_NOTIMPL;
            }
            // The cast is unchecked, so param must really point to a DxgiDeviceManager. The device
            // is fetched once, here: a manager that changes its device has to be sent again. A
            // null param clears the device, and conversions fail until another is set.
            auto manager = std::static_pointer_cast<DxgiDeviceManager>(param);
            device_ = manager ? manager->device() : nullptr;
            return S_OK;
        }
        // A flush drops the waiting picture but keeps the types and the device. The remaining
        // messages are accepted without effect.
        if (message == MFT_MESSAGE_COMMAND_FLUSH) {
            pending_.reset();
        }
        return S_OK;
    }
    HRESULT ProcessInput(std::uint32_t stream, const std::shared_ptr<Sample>& sample, std::uint32_t) override {
        std::lock_guard guard(mutex_);
        if (stream != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        // Because both types are required here and are never cleared afterwards, a pending sample
        // guarantees that input_ and output_ are non-null in ProcessOutput.
        if (!input_ || !output_) {
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        }
        // There is room for one picture; a second is refused until ProcessOutput or a flush
        // empties the slot.
        if (pending_) {
            return MF_E_NOTACCEPTING;
        }
        if (!sample) {
            return E_POINTER;
        }
        // Keeps a reference, not a copy of the pixels, so the caller must leave the texture
        // unchanged until ProcessOutput has run.
        pending_ = sample;
        return S_OK;
    }
    HRESULT ProcessOutput(std::uint32_t, std::span<OutputDataBuffer> buffers, std::uint32_t* status) override {
        std::lock_guard guard(mutex_);
        // Cleared before any check, so the caller reads 0 on failures too.
        if (status != nullptr) {
            *status = 0;
        }
        if (buffers.size() != 1) {
            return E_INVALIDARG;
        }
        if (!pending_) {
            return MF_E_TRANSFORM_NEED_MORE_INPUT;
        }
        // The move empties the slot before the work starts, so the picture is consumed even if a
        // later step fails, and the next input is accepted.
        const std::shared_ptr<Sample> input = std::move(pending_);
        // Reports success without a sample, though the input has been used up.
        if (behaviour_.output == VideoProcessorBehaviour::Output::NoSample) {
            buffers[0].sample.reset();
            return S_OK;
        }
        // In CallerSample mode an empty sample is caught by convert, which returns E_INVALIDARG.
        // In OwnSample mode whatever the caller passed is replaced.
        std::shared_ptr<Sample> target = buffers[0].sample;
        if (behaviour_.output == VideoProcessorBehaviour::Output::OwnSample) {
            if (HRESULT hr = ownSample(&target); Failed(hr)) {
                return hr;
            }
        }
        if (HRESULT hr = convert(*input, target); Failed(hr)) {
            return hr;
        }
        // An input without a time leaves the target's time as it was.
        std::int64_t time = 0;
        if (Succeeded(input->GetSampleTime(&time))) {
            target->SetSampleTime(time);
        }
        buffers[0].sample = target;
        return S_OK;
    }

private:
    // Offers a single type, at index 0; index 1 ends the enumeration. The type carries no frame
    // size, so a caller must add one before setType will take it.
    HRESULT availableType(std::uint32_t stream, std::uint32_t index, const Guid& subtype,
                          std::shared_ptr<MediaType>* type) const {
        if (stream != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        if (index != 0) {
            return MF_E_NO_MORE_TYPES;
        }
        MFCreateMediaType(type);
        (*type)->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        (*type)->SetGUID(MF_MT_SUBTYPE, subtype);
        return S_OK;
    }

    HRESULT setType(std::uint32_t stream, const std::shared_ptr<MediaType>& type, std::uint32_t flags,
                    const Guid& subtype, std::shared_ptr<MediaType>* slot) {
        if (stream != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        std::uint32_t width = 0, height = 0;
        // NV12 stores one chroma pair per 2x2 block, so both dimensions must be even: 1920x1080
        // passes, 1920x1081 does not. The output type follows the same rule.
        if (!type || !typeIs(*type, subtype, &width, &height) || width % 2 || height % 2) {
            return MF_E_INVALIDMEDIATYPE;
        }
        // A test-only call gets the full check but leaves the current type alone. Otherwise a
        // clone is stored, so later edits to the caller's object have no effect here.
        if (!(flags & MFT_SET_TYPE_TEST_ONLY)) {
            std::lock_guard guard(mutex_);
            *slot = CloneMediaType(*type);
        }
        return S_OK;
    }

    // Returns a clone, unlike CurrentStreamType, so callers cannot alter the negotiated type
    // through the result.
    HRESULT currentType(std::uint32_t stream, const std::shared_ptr<MediaType>& current,
                        std::shared_ptr<MediaType>* type) const {
        if (stream != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        if (!current) {
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        }
        *type = CloneMediaType(*current);
        return S_OK;
    }

    // Makes a sample around a new BGRA texture of the output type's size, bound as a render
    // target.
    HRESULT ownSample(std::shared_ptr<Sample>* target) {
        std::uint32_t width = 0, height = 0;
        MFGetAttributeSize(*output_, MF_MT_FRAME_SIZE, &width, &height);
        Gpu::Texture2DDesc desc;
        desc.Width = width;
        desc.Height = height;
        desc.Format = Gpu::DXGI_FORMAT_B8G8R8A8_UNORM;
        desc.BindFlags = Gpu::D3D11_BIND_RENDER_TARGET;
        std::shared_ptr<Gpu::Texture2D> texture;
        std::shared_ptr<MediaBuffer> buffer;
        // The order matters: the buffer wraps the texture, and the texture needs the device. The
        // first failure stops the chain.
        if (!device_ || Failed(device_->CreateTexture2D(desc, nullptr, &texture)) ||
            Failed(MFCreateDXGISurfaceBuffer(texture, 0, false, &buffer)) || Failed(MFCreateSample(target))) {
            return E_FAIL;
        }
        return (*target)->AddBuffer(buffer);
    }

    // NV12 slice -> BGRA slice on the manager's device, at the types' size.
    HRESULT convert(Sample& input, const std::shared_ptr<Sample>& output) {
        std::shared_ptr<Gpu::Texture2D> source, destination;
        std::uint32_t sourceIndex = 0, destinationIndex = 0;
        if (!device_ || Failed(textureOf(&input, &source, &sourceIndex)) ||
            Failed(textureOf(output.get(), &destination, &destinationIndex))) {
            return E_INVALIDARG;
        }
        // The input type's size rules the conversion and nothing is scaled. With a 1280x720 input
        // and a 640x360 output type, ownSample makes a texture 640 wide, and the check below
        // refuses it because 640 < 1280.
        std::uint32_t width = 0, height = 0;
        MFGetAttributeSize(*input_, MF_MT_FRAME_SIZE, &width, &height);
        const Gpu::Texture2DDesc& in = source->desc();
        const Gpu::Texture2DDesc& out = destination->desc();
        // Textures may be larger than the picture, but not smaller. Both must belong to device_,
        // since only that device's lock is taken, and the slice indexes must be in range before
        // sliceData is used.
        if (source->GetDevice() != device_ || destination->GetDevice() != device_ ||
            in.Format != Gpu::DXGI_FORMAT_NV12 || out.Format != Gpu::DXGI_FORMAT_B8G8R8A8_UNORM ||
            in.Width < width || in.Height < height || out.Width < width || out.Height < height ||
            sourceIndex >= in.ArraySize || destinationIndex >= out.ArraySize) {
            return MF_E_UNSUPPORTED_D3D_TYPE;
        }
        // Held while the pixels are read and written. It is taken after mutex_, an order other
        // code must keep to avoid deadlock. The chroma offset uses the texture's height, not the
        // picture's: 1080 rows in a 1088-row texture with a pitch of 2048 put chroma at 2048 *
        // 1088 = 2228224.
        std::lock_guard deviceGuard(device_->lock());
        // The luma rows of a taller texture come first; its chroma rows follow all of them.
        Gpu::nv12ToBgra(source->sliceData(sourceIndex),
                             source->sliceData(sourceIndex) + std::uint64_t{source->rowPitch()} * in.Height,
                             source->rowPitch(), width, height, destination->sliceData(destinationIndex),
                             destination->rowPitch());
        return S_OK;
    }

    VideoProcessorBehaviour behaviour_;
    std::shared_ptr<Attributes> attributes_;
    std::mutex mutex_;
    // Null until first set; later calls replace a type but never clear it.
    std::shared_ptr<MediaType> input_;
    std::shared_ptr<MediaType> output_;
    // Null until MFT_MESSAGE_SET_D3D_MANAGER supplies a device.
    std::shared_ptr<Gpu::Device> device_;
    // Non-null means the input slot is full.
    std::shared_ptr<Sample> pending_;
};

}  // namespace

std::shared_ptr<Transform> MakeVideoProcessorTransform(VideoProcessorBehaviour behaviour) {
    return std::make_shared<VideoProcessorTransform>(behaviour);
}

TransformEntry VideoProcessorEntry(VideoProcessorBehaviour behaviour) {
    TransformEntry entry;
    entry.category = MFT_CATEGORY_VIDEO_PROCESSOR;
    entry.classId = CLSID_VideoProcessorMFT;
    entry.friendlyName = "Video Processor (CPU-memory device)";
    // As a synchronous entry it is also listed by a search that names no kind flag.
    entry.kind = MFT_ENUM_FLAG_SYNCMFT;
    entry.inputTypes.push_back({MFMediaType_Video, MFVideoFormat_NV12});
    entry.outputTypes.push_back({MFMediaType_Video, MFVideoFormat_ARGB32});
    // The behaviour is captured by value, so the entry and its copies can outlive this call; each
    // run creates an independent transform.
    entry.create = [behaviour] { return MakeVideoProcessorTransform(behaviour); };
    return entry;
}

}  // namespace Platform::Media

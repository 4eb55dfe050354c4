// The H.264 decoder transform over libavcodec's h264 decoder.
#include "AvDecoderTransform.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "CodecApi.h"
#include "Platform/Media/Objects/DxgiBuffer.h"
#include "Platform/Media/Libav/LibavSupport.h"
#include "Platform/Media/Libav/RawPicture.h"

namespace Platform::Media {
namespace {

// Decodes H.264 samples to NV12 pictures, in the caller's buffers or, once a device is set, in
// slices of a texture array. SetInputType opens the codec, ProcessInput sends one packet and moves
// the finished pictures into frames_, and ProcessOutput hands out the front one. A picture of a
// new size clears the output type and waits in the queue until SetOutputType accepts that size.
// Codec, queue and types are shared under mutex_, while the texture slices have a lock of their
// own, because samples are released later and perhaps on another thread.
constexpr std::int64_t kDefaultDuration100ns = 166'666;  // one picture at 60 fps

// Writes the fields byte by byte, low byte first, so the layout depends neither on the machine nor
// on struct padding. A width of 1920 (0x780) puts 80 07 00 00 at offset 8, and a negative offset
// keeps its two's complement bits through the unsigned cast.
std::vector<std::uint8_t> ApertureBlob(const DisplayAperture& area) {
    std::vector<std::uint8_t> blob(16);
    auto put16 = [&blob](std::size_t at, std::uint16_t value) {
        blob[at] = static_cast<std::uint8_t>(value);
        blob[at + 1] = static_cast<std::uint8_t>(value >> 8);
    };
    auto put32 = [&blob](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            blob[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    put16(0, area.offsetXFract);
    put16(2, static_cast<std::uint16_t>(area.offsetX));
    put16(4, area.offsetYFract);
    put16(6, static_cast<std::uint16_t>(area.offsetY));
    put32(8, static_cast<std::uint32_t>(area.width));
    put32(12, static_cast<std::uint32_t>(area.height));
    return blob;
}

// The avcC record of a length-prefixed input type; empty for Annex-B input.
std::vector<std::uint8_t> AvccRecordOf(const MediaType& type) {
    std::uint32_t lengthSize = 0;
    std::uint32_t size = 0;
    // Only a length size of exactly 4 together with a non-empty record counts as length-prefixed.
    // Anything else, a failed read included, is treated as Annex-B by returning an empty record.
    if (Failed(type.GetUINT32(MF_NALU_LENGTH_SET, &lengthSize)) || lengthSize != 4 ||
        Failed(type.GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size)) || size == 0) {
        return {};
    }
    std::vector<std::uint8_t> record(size);
    std::uint32_t written = 0;
    if (Failed(type.GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, record, &written))) {
        return {};
    }
    // Trimming to the count GetBlob reports keeps unwritten bytes out of the extradata and out of
    // the comparison in SetInputType.
    record.resize(written);
    return record;
}

// The private helpers that touch shared state expect mutex_ to be held. It is not recursive, so
// they must not call the public methods that lock it.
class AvH264Decoder final : public Transform, public CodecApi, public Shutdownable {
public:
    explicit AvH264Decoder(AvDecoderConfig config) : config_(config) {
        EnsureLibavQuiet();
        attributes_ = std::make_shared<Attributes>();
        if (config_.d3d11Aware) {
            attributes_->SetUINT32(MF_SA_D3D11_AWARE, 1);
        }
    }

    HRESULT GetAttributes(std::shared_ptr<Attributes>* attributes) override {
        if (attributes == nullptr) {
            return E_POINTER;
        }
        *attributes = attributes_;
        return S_OK;
    }

    HRESULT GetStreamCount(std::uint32_t* inputs, std::uint32_t* outputs) override {
        if (inputs == nullptr || outputs == nullptr) {
            return E_POINTER;
        }
        *inputs = 1;
        *outputs = 1;
        return S_OK;
    }

    // Neither offered type carries a frame size, and SetInputType accepts both without one; the
    // size then comes from the first decoded picture.
    HRESULT GetInputAvailableType(std::uint32_t stream, std::uint32_t index,
                                  std::shared_ptr<MediaType>* type) override {
        if (stream != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        if (index > 1) {
            return MF_E_NO_MORE_TYPES;
        }
        MFCreateMediaType(type);
        (*type)->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        (*type)->SetGUID(MF_MT_SUBTYPE, index == 0 ? MFVideoFormat_H264 : MFVideoFormat_H264_ES);
        return S_OK;
    }

    HRESULT GetOutputAvailableType(std::uint32_t stream, std::uint32_t index,
                                   std::shared_ptr<MediaType>* type) override {
        std::lock_guard lock(mutex_);
        if (stream != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        // NV12 can be offered only with a size, so without one in the input type the caller has to
        // feed samples before asking again.
        if (!inputType_ || codedWidth_ == 0) {
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        }
        if (index > 0) {
            return MF_E_NO_MORE_TYPES;
        }
        auto offered = std::make_shared<MediaType>();
        offered->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        offered->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
        MFSetAttributeSize(*offered, MF_MT_FRAME_SIZE, codedWidth_, codedHeight_);
        if (config_.offeredStride) {
            offered->SetUINT32(MF_MT_DEFAULT_STRIDE, *config_.offeredStride);
        }
        if (config_.offeredAperture) {
            offered->SetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, ApertureBlob(*config_.offeredAperture));
        }
        *type = std::move(offered);
        return S_OK;
    }

    // A test-only call stops after the checks and changes nothing. A real call opens the codec at
    // once, so a failure to open is reported here and the previous input type stays in place.
    HRESULT SetInputType(std::uint32_t stream, const std::shared_ptr<MediaType>& type, std::uint32_t flags) override {
        std::lock_guard lock(mutex_);
        if (stream != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        Guid subtype;
        if (!type || Failed(type->GetGUID(MF_MT_SUBTYPE, &subtype)) ||
            (subtype != MFVideoFormat_H264 && subtype != MFVideoFormat_H264_ES)) {
            return MF_E_INVALIDMEDIATYPE;
        }
        if ((flags & MFT_SET_TYPE_TEST_ONLY) != 0) {
            return S_OK;
        }
        std::vector<std::uint8_t> extradata = subtype == MFVideoFormat_H264 ? AvccRecordOf(*type)
                                                                           : std::vector<std::uint8_t>{};
        // The same record keeps the open codec with its references and queued pictures, so setting
        // the current type again in mid-stream loses nothing. Two Annex-B types both give an empty
        // record and compare equal.
        if (context_ && extradata != extradata_) {
            // Another record is another stream: libavcodec takes extradata only when opened.
            context_.reset();
            frames_.clear();
            endOfStreamSent_ = false;
            drainSinceStart_ = false;
        }
        // Stored before openCodec, which reads extradata_ to fill the new context.
        extradata_ = std::move(extradata);
        const HRESULT opened = openCodec();
        if (Succeeded(opened)) {
            inputType_ = CloneMediaType(*type);
            std::uint32_t width = 0;
            std::uint32_t height = 0;
            if (Succeeded(MFGetAttributeSize(*type, MF_MT_FRAME_SIZE, &width, &height)) && width > 0 &&
                height > 0) {
                // Taking the size now lets NV12 be offered before the first picture. It is
                // provisional: ProcessOutput replaces it if the decoded picture differs. A type
                // without a size leaves the earlier value alone.
                codedWidth_ = width;
                codedHeight_ = height;
            }
        }
        return opened;
    }

    HRESULT SetOutputType(std::uint32_t stream, const std::shared_ptr<MediaType>& type, std::uint32_t flags) override {
        std::lock_guard lock(mutex_);
        if (stream != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        if (!inputType_) {
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        }
        Guid subtype;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        // The size must equal the current picture size, since nothing here scales or crops.
        if (!type || Failed(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || subtype != MFVideoFormat_NV12 ||
            Failed(MFGetAttributeSize(*type, MF_MT_FRAME_SIZE, &width, &height)) || width != codedWidth_ ||
            height != codedHeight_) {
            return MF_E_INVALIDMEDIATYPE;
        }
        if ((flags & MFT_SET_TYPE_TEST_ONLY) == 0) {
            outputType_ = CloneMediaType(*type);
            // The picture width is the stride unless the type names a larger one. For a width of
            // 1920 a given 2048 is kept, while 1024 is raised to 1920, because a row of luma would
            // not fit.
            stride_ = codedWidth_;
            outputType_->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride_);
            stride_ = std::max(stride_, codedWidth_);
            // The texture array was made for the earlier type, so the next writeSurface builds one
            // at the current size.
            surfaces_.reset();
        }
        return S_OK;
    }

    HRESULT GetInputCurrentType(std::uint32_t stream, std::shared_ptr<MediaType>* type) override {
        std::lock_guard lock(mutex_);
        return CurrentStreamType(stream, inputType_, type);
    }

    HRESULT GetOutputCurrentType(std::uint32_t stream, std::shared_ptr<MediaType>* type) override {
        std::lock_guard lock(mutex_);
        return CurrentStreamType(stream, outputType_, type);
    }

    HRESULT GetOutputStreamInfo(std::uint32_t stream, OutputStreamInfo* info) override {
        std::lock_guard lock(mutex_);
        if (stream != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        if (info == nullptr) {
            return E_POINTER;
        }
        // While no size is known the call succeeds and reports size 0, so it can be asked before
        // the first picture. Once a size is known, an output type has to be chosen first.
        if (!outputType_ && codedWidth_ != 0) {
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        }
        info->flags = device_ ? MFT_OUTPUT_STREAM_PROVIDES_SAMPLES : 0;
        info->alignment = 0;
        // NV12 takes a luma plane plus half as much chroma: stride 1920 and height 1080 give
        // 3,110,400 bytes. The product is formed in 64 bits and capped, so it cannot wrap to a
        // small number.
        info->size = outputType_ ? static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                       std::uint64_t{stride_} * codedHeight_ * 3 / 2, 0xFFFFFFFFu))
                                 : 0;
        return S_OK;
    }

    HRESULT ProcessMessage(MessageType message, const std::shared_ptr<void>& param) override {
        (void)param;
        std::lock_guard lock(mutex_);
        if (shutdown_) {
            return MF_E_SHUTDOWN;
        }
        switch (message) {
        case MFT_MESSAGE_COMMAND_FLUSH:
            flush();
            return S_OK;
        case MFT_MESSAGE_COMMAND_DRAIN:
            return drain();
        case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
            // A new stream after a drain starts from a clean decoder, whether or not the
            // end of stream was sent.
            if (drainSinceStart_) {
                flush();
            }
            return S_OK;
        case MFT_MESSAGE_SET_D3D_MANAGER:
            return setDeviceManager(param);
        case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
        case MFT_MESSAGE_NOTIFY_END_STREAMING:
        case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
            return S_OK;
        }
        return E_INVALIDARG;
    }

    // Copies the sample into a packet, sends it and at once collects the pictures it releases.
    // Emptying the codec after each packet is what normally leaves room for the next one.
    HRESULT ProcessInput(std::uint32_t stream, const std::shared_ptr<Sample>& sample, std::uint32_t flags) override {
        (void)flags;
        std::lock_guard lock(mutex_);
        if (shutdown_) {
            return MF_E_SHUTDOWN;
        }
        if (stream != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        if (!context_ || !sample) {
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        }
        if (endOfStreamSent_) {
            // libavcodec resumes after the end of stream only once flushed.
            flush();
        }
        std::vector<std::uint8_t> bytes;
        HRESULT hr = CopySampleBytes(*sample, &bytes);
        if (Failed(hr)) {
            return hr;
        }
        LibavPacket packet(av_packet_alloc());
        // av_new_packet also allocates the zeroed padding that libavcodec's bit readers may touch
        // past the data, which a plain pointer to the bytes would lack.
        if (!packet || av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) {
            return E_OUTOFMEMORY;
        }
        std::copy(bytes.begin(), bytes.end(), packet->data);
        std::int64_t time = 0;
        // The time needs no conversion, because pkt_timebase is in 100 ns units too. libavcodec
        // carries it along with the picture through any reordering, and stampSample reads it back.
        packet->pts = Succeeded(sample->GetSampleTime(&time)) ? time : AV_NOPTS_VALUE;
        const int sent = avcodec_send_packet(context_.get(), packet.get());
        if (sent == AVERROR(EAGAIN)) {
            return MF_E_NOTACCEPTING;
        }
        // Damaged input is concealed or dropped by the decoder, as a hardware decoder does;
        // only failures of the decoder itself are reported.
        if (sent < 0 && sent != AVERROR_INVALIDDATA) {
            return E_FAIL;
        }
        return receiveFrames();
    }

    // Gives out at most one picture per call and removes it only on success, so a buffer that is
    // too small or an empty surface pool can be retried without losing the picture.
    HRESULT ProcessOutput(std::uint32_t flags, std::span<OutputDataBuffer> buffers, std::uint32_t* status) override {
        (void)flags;
        std::lock_guard lock(mutex_);
        if (shutdown_) {
            return MF_E_SHUTDOWN;
        }
        if (buffers.size() != 1 || buffers[0].streamId != 0 || status == nullptr) {
            return E_INVALIDARG;
        }
        *status = 0;
        if (frames_.empty()) {
            return MF_E_TRANSFORM_NEED_MORE_INPUT;
        }
        const AVFrame& frame = *frames_.front();
        // The picture stays at the front while a new type is agreed. Going from 1280x720 to
        // 1920x1080, this call returns MF_E_TRANSFORM_STREAM_CHANGE, GetOutputAvailableType then
        // offers 1920x1080, and the first ProcessOutput after SetOutputType delivers this same
        // picture.
        if (static_cast<std::uint32_t>(frame.width) != codedWidth_ ||
            static_cast<std::uint32_t>(frame.height) != codedHeight_) {
            codedWidth_ = static_cast<std::uint32_t>(frame.width);
            codedHeight_ = static_cast<std::uint32_t>(frame.height);
            // Read before the reset, because it decides whether the caller hears that an agreed
            // type changed or that none was chosen yet.
            const bool hadType = outputType_ != nullptr;
            outputType_.reset();
            return hadType ? MF_E_TRANSFORM_STREAM_CHANGE : MF_E_TRANSFORM_TYPE_NOT_SET;
        }
        if (!outputType_) {
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        }
        const HRESULT hr = device_ ? writeSurface(frame, &buffers[0].sample) : writeFrame(frame, buffers[0].sample);
        if (Succeeded(hr)) {
            frames_.pop_front();
        }
        return hr;
    }

    // Checks the value's type and keeps nothing: openCodec asks for low delay whatever is passed
    // here.
    HRESULT SetValue(CodecApiKey key, const PropVariant& value) override {
        if (key == CODECAPI_AVLowLatencyMode || key == CODECAPI_AVDecVideoAcceleration_H264) {
            return value.vt == VT_UI4 || value.vt == VT_BOOL ? S_OK : E_INVALIDARG;
        }
        return E_NOTIMPL;
    }

    HRESULT GetValue(CodecApiKey key, PropVariant* value) override {
        (void)key;
        (void)value;
        return E_NOTIMPL;
    }

    // Frees the queued pictures and the codec at once. From then on shutdown_ makes messages,
    // input and output fail with MF_E_SHUTDOWN before they reach the missing context.
    HRESULT Shutdown() override {
        std::lock_guard lock(mutex_);
        shutdown_ = true;
        frames_.clear();
        context_.reset();
        return S_OK;
    }

private:
    // Does nothing while a codec is open, so a caller that needs a new one resets context_ first.
    // The new context stays in a local until avcodec_open2 succeeds, which makes a non-null
    // context_ mean an opened one.
    HRESULT openCodec() {
        if (context_) {
            return S_OK;
        }
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (codec == nullptr) {
            return E_FAIL;
        }
        LibavCodecContext context(avcodec_alloc_context3(codec));
        if (!context) {
            return E_OUTOFMEMORY;
        }
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // A count below 1 becomes 1, because libavcodec takes 0 as a request to pick the number
        // itself.
        context->thread_count = std::max(1, config_.sliceThreads);
        context->thread_type = FF_THREAD_SLICE;
        context->pkt_timebase = AVRational{1, 10'000'000};
        if (!extradata_.empty()) {
            // Freed by libavcodec with the context; the decoder reads past the end by up to
            // the input padding.
            context->extradata =
                static_cast<std::uint8_t*>(av_mallocz(extradata_.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (context->extradata == nullptr) {
                return E_OUTOFMEMORY;
            }
            std::copy(extradata_.begin(), extradata_.end(), context->extradata);
            context->extradata_size = static_cast<int>(extradata_.size());
        }
        if (avcodec_open2(context.get(), codec, nullptr) < 0) {
            return E_FAIL;
        }
        context_ = std::move(context);
        return S_OK;
    }

    // Moves pictures into frames_ until the codec wants more input or has reached its end, neither
    // of which is an error. A packet may release no picture or several, and each gets its own
    // AVFrame because the queue keeps it.
    HRESULT receiveFrames() {
        for (;;) {
            LibavFrame frame(av_frame_alloc());
            if (!frame) {
                return E_OUTOFMEMORY;
            }
            const int received = avcodec_receive_frame(context_.get(), frame.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
                return S_OK;
            }
            if (received < 0) {
                return E_FAIL;
            }
            // Only the first size is taken here. Later changes wait for ProcessOutput, since
            // pictures of the old size may still be queued ahead of the new one.
            if (codedWidth_ == 0) {
                codedWidth_ = static_cast<std::uint32_t>(frame->width);
                codedHeight_ = static_cast<std::uint32_t>(frame->height);
            }
            frames_.push_back(std::move(frame));
        }
    }

    // A second drain after an end of stream does nothing until a flush or a new codec clears
    // endOfStreamSent_.
    HRESULT drain() {
        if (!context_ || endOfStreamSent_) {
            return S_OK;
        }
        drainSinceStart_ = true;
        // Without reordering each picture left the decoder with its packet, so there is
        // nothing to push out, and the references stay for the pictures that follow.
        if (context_->has_b_frames <= 0) {
            return S_OK;
        }
        // Set before the null packet, libavcodec's mark for the end of the stream, so the next
        // input flushes first even if this send fails.
        endOfStreamSent_ = true;
        if (avcodec_send_packet(context_.get(), nullptr) < 0) {
            return E_FAIL;
        }
        return receiveFrames();
    }

    // Drops the queued pictures and the codec's references, so decoding needs a key frame to start
    // cleanly again. Types, stride and extradata stay, and the caller need not set them again.
    void flush() {
        frames_.clear();
        if (context_) {
            avcodec_flush_buffers(context_.get());
        }
        endOfStreamSent_ = false;
        drainSinceStart_ = false;
    }

    // `param` holds the DxgiDeviceManager; null leaves GPU output.
    HRESULT setDeviceManager(const std::shared_ptr<void>& param) {
        if (!config_.d3d11Aware) {
            return E_NOTIMPL;
        }
        // The old device is dropped first, so any failure below leaves the decoder writing to
        // system memory. The surfaces were created on that device and must go with it.
        surfaces_.reset();
        device_.reset();
        if (!param) {
            return S_OK;
        }
        std::shared_ptr<Platform::Gpu::Device> device;
        // The message parameter is untyped, so the caller has to pass a DxgiDeviceManager here.
        const HRESULT hr = std::static_pointer_cast<DxgiDeviceManager>(param)->GetDevice(&device);
        if (Failed(hr)) {
            return hr;
        }
        // Decoding into textures needs the device's video support, as a platform decoder does.
        std::shared_ptr<Platform::Gpu::VideoDevice> video;
        if (!device || Failed(device->QueryVideoDevice(&video))) {
            return E_NOTIMPL;
        }
        device_ = std::move(device);
        return S_OK;
    }

    // One flag per slice of the texture array, set while a sample holds the slice. The pool is
    // shared and has its own mutex because a lease may end after the decoder is gone, or while
    // mutex_ is already held. The bits of a vector<bool> share storage, so even different slices
    // need the lock.
    struct SurfacePool {
        std::mutex mutex;
        std::vector<bool> busy;
    };

    HRESULT createSurfaces() {
        Platform::Gpu::Texture2DDesc desc;
        desc.Width = codedWidth_;
        desc.Height = codedHeight_;
        desc.ArraySize = config_.surfaceCount;
        desc.Format = static_cast<Platform::Gpu::DXGI_FORMAT>(config_.surfaceFormat);
        desc.BindFlags = Platform::Gpu::D3D11_BIND_DECODER;
        const HRESULT hr = device_->CreateTexture2D(desc, nullptr, &surfaces_);
        if (Succeeded(hr)) {
            // Each new array gets a new pool, so a lease from the previous array clears its flag
            // in the old pool and cannot free a slice of this one.
            pool_ = std::make_shared<SurfacePool>();
            pool_->busy.assign(config_.surfaceCount, false);
        }
        return hr;
    }

    // Takes the first free slice and wraps it in a new sample, which replaces whatever the caller
    // passed in. With 8 surfaces all held by samples, the next picture gets
    // MF_E_SAMPLEALLOCATOR_EMPTY and stays queued until one is released.
    HRESULT writeSurface(const AVFrame& frame, std::shared_ptr<Sample>* out) {
        if (!surfaces_) {
            const HRESULT hr = createSurfaces();
            if (Failed(hr)) {
                return hr;
            }
        }
        std::uint32_t slice = 0;
        {
            std::lock_guard lock(pool_->mutex);
            const auto free = std::find(pool_->busy.begin(), pool_->busy.end(), false);
            if (free == pool_->busy.end()) {
                return MF_E_SAMPLEALLOCATOR_EMPTY;
            }
            *free = true;
            slice = static_cast<std::uint32_t>(free - pool_->busy.begin());
        }
        // The pointer is null, but a shared_ptr given a deleter runs it even then, so the slice is
        // freed when the last owner lets go. The lease is built right after the slice is taken, so
        // a later exit frees the slice as well.
        std::shared_ptr<void> lease(nullptr, [pool = pool_, slice](void*) {
            std::lock_guard lock(pool->mutex);
            pool->busy[slice] = false;
        });
        // Only NV12 surfaces are filled; with another configured format the sample carries the
        // texture without picture data.
        if (config_.surfaceFormat == Platform::Gpu::DXGI_FORMAT_NV12) {
            // Taken while mutex_ is held, so code that holds the device lock must not call into
            // the decoder, or the two could deadlock.
            std::lock_guard lock(device_->lock());
            CopyFrameToNv12(frame, surfaces_->sliceData(slice), surfaces_->rowPitch(), codedHeight_);
        }
        const auto bytes = static_cast<std::uint32_t>(std::uint64_t{codedWidth_} * codedHeight_ * 3 / 2);
        auto sample = std::make_shared<Sample>();
        sample->AddBuffer(std::make_shared<DxgiBuffer>(surfaces_, slice, std::move(lease), bytes));
        stampSample(frame, *sample);
        *out = std::move(sample);
        return S_OK;
    }

    // Fills the first buffer of the caller's own sample, which therefore has to exist and hold a
    // whole picture at the agreed stride.
    HRESULT writeFrame(const AVFrame& frame, const std::shared_ptr<Sample>& sample) {
        if (!sample) {
            return E_INVALIDARG;
        }
        std::shared_ptr<MediaBuffer> buffer;
        HRESULT hr = sample->GetBufferByIndex(0, &buffer);
        if (Failed(hr)) {
            return hr;
        }
        const std::uint64_t needed = std::uint64_t{stride_} * codedHeight_ * 3 / 2;
        std::uint8_t* data = nullptr;
        std::uint32_t maxLength = 0;
        hr = buffer->Lock(&data, &maxLength, nullptr);
        if (Failed(hr)) {
            return hr;
        }
        // The length is tested before the copy, so a short buffer is never written to, and both
        // outcomes pass through Unlock before returning.
        const bool copied = maxLength >= needed && CopyFrameToNv12(frame, data, stride_, codedHeight_);
        buffer->Unlock();
        if (!copied) {
            return maxLength < needed ? MF_E_BUFFERTOOSMALL : E_FAIL;
        }
        buffer->SetCurrentLength(static_cast<std::uint32_t>(needed));
        stampSample(frame, *sample);
        return S_OK;
    }

    static void stampSample(const AVFrame& frame, Sample& sample) {
        // libavcodec's best-effort time comes first because it can stand in for a missing or
        // unusable pts. If neither is known, the sample's time is left untouched.
        const std::int64_t pts = frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
        if (pts != AV_NOPTS_VALUE) {
            sample.SetSampleTime(pts);
        }
        // 10,000,000 / 60 is 166,666.67, cut to 166,666. The duration is fixed and does not follow
        // the stream's real rate.
        sample.SetSampleDuration(kDefaultDuration100ns);
        sample.SetUINT32(MFSampleExtension_CleanPoint, frame.key_frame != 0 ? 1 : 0);
    }

    AvDecoderConfig config_;
    std::mutex mutex_;
    std::shared_ptr<Attributes> attributes_;
    std::shared_ptr<MediaType> inputType_;
    std::shared_ptr<MediaType> outputType_;
    LibavCodecContext context_;
    std::deque<LibavFrame> frames_;
    // Picture size from the input type or the latest decoded picture; 0 means not known yet.
    std::uint32_t codedWidth_ = 0;
    std::uint32_t codedHeight_ = 0;
    // Bytes per row of system memory output, at least codedWidth_ once an output type is set.
    std::uint32_t stride_ = 0;
    std::vector<std::uint8_t> extradata_;  // the avcC record of the length-prefixed form
    bool endOfStreamSent_ = false;         // input must flush first
    bool drainSinceStart_ = false;         // START_OF_STREAM flushes
    bool shutdown_ = false;
    // Null means that pictures go into the caller's buffers.
    std::shared_ptr<Platform::Gpu::Device> device_;
    // Created on first use, and dropped when the output type or the device changes.
    std::shared_ptr<Platform::Gpu::Texture2D> surfaces_;
    std::shared_ptr<SurfacePool> pool_;
};

}  // namespace

std::shared_ptr<Transform> MakeAvH264DecoderTransform(AvDecoderConfig config) {
    return std::make_shared<AvH264Decoder>(config);
}

}  // namespace Platform::Media

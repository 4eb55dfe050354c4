// An encoder transform over one libavcodec encoder, with its codec-control and event facets.
#include "AvEncoderTransform.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

#include "CodecApi.h"
#include "Platform/Media/Objects/DxgiBuffer.h"
#include "Platform/Media/Libav/LibavSupport.h"
#include "Platform/Media/Objects/MediaEvent.h"
#include "NalUnits.h"
#include "Platform/Media/Libav/RawPicture.h"
#include "Platform/Media/Libav/TextureFrame.h"

namespace Platform::Media {
namespace {

// Encodes raw pictures with the configured libavcodec encoder, from system memory or from NV12
// textures on a shared device. The output type has to be set before the input type, and the codec
// opens at BEGIN_STREAMING or with the first sample. ProcessInput sends one picture and queues the
// packets it yields, and ProcessOutput hands them out one per call. In asynchronous mode counted
// input requests and events steer the same path. A drained or incompatible codec is closed, and a
// new one is built from the stored types and settings.
constexpr std::int64_t kTimeBase100ns = 10'000'000;
constexpr std::uint32_t kH264ProfileMain = 77;
constexpr std::uint32_t kH264ProfileHigh = 100;

// Values given through SetValue, kept apart from the codec so that they outlive it when it is
// closed and opened again. An empty one was never set, and GetValue reports it as an empty
// PropVariant.
struct Settings {
    std::optional<bool> lowLatency;
    std::optional<std::uint32_t> bFrames;
    std::optional<std::uint32_t> gopSize;
    std::optional<std::uint32_t> rateControl;
    std::optional<std::uint32_t> meanBitRate;
    std::optional<std::uint32_t> maxBitRate;
};

// The private helpers expect mutex_ to be held. In the usual asynchronous cycle START_OF_STREAM
// grants the first input request, and the next follows when a sample yields no packet or when the
// last queued packet has been taken.
class AvEncoderTransform final : public Transform, public CodecApi, public MediaEventGenerator, public Shutdownable {
public:
    explicit AvEncoderTransform(AvEncoderConfig config) : config_(std::move(config)) {
        EnsureLibavQuiet();
        attributes_ = std::make_shared<Attributes>();
        if (config_.asynchronous) {
            attributes_->SetUINT32(MF_TRANSFORM_ASYNC, 1);
        }
    }

    ~AvEncoderTransform() override { closeCodec(); }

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

    HRESULT GetInputAvailableType(std::uint32_t stream, std::uint32_t index,
                                  std::shared_ptr<MediaType>* type) override {
        std::lock_guard lock(mutex_);
        if (stream != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        if (index >= config_.inputSubtypes.size()) {
            return MF_E_NO_MORE_TYPES;
        }
        auto offered = std::make_shared<MediaType>();
        // Starting from the output type passes its size, frame rate and colour on to the offered
        // input. The three items removed describe the compressed stream and mean nothing for raw
        // pictures.
        if (outputType_) {
            outputType_->CopyAllItems(*offered);
            offered->DeleteItem(MF_MT_MPEG_SEQUENCE_HEADER);
            offered->DeleteItem(MF_MT_AVG_BITRATE);
            offered->DeleteItem(MF_MT_MPEG2_PROFILE);
        }
        offered->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        offered->SetGUID(MF_MT_SUBTYPE, config_.inputSubtypes[index]);
        *type = std::move(offered);
        return S_OK;
    }

    HRESULT GetOutputAvailableType(std::uint32_t stream, std::uint32_t index,
                                   std::shared_ptr<MediaType>* type) override {
        std::lock_guard lock(mutex_);
        if (stream != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        if (index > 0) {
            return MF_E_NO_MORE_TYPES;
        }
        // With a type already set, the offer repeats it in full, size and bit rate included;
        // otherwise only the major type and subtype are filled in and the caller adds the size.
        auto offered = outputType_ ? CloneMediaType(*outputType_) : std::make_shared<MediaType>();
        offered->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        offered->SetGUID(MF_MT_SUBTYPE, config_.outputSubtype);
        *type = std::move(offered);
        return S_OK;
    }

    HRESULT SetOutputType(std::uint32_t stream, const std::shared_ptr<MediaType>& type, std::uint32_t flags) override {
        std::lock_guard lock(mutex_);
        if (stream != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        if (!type) {
            return E_POINTER;
        }
        Guid major;
        Guid subtype;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        if (Failed(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Video ||
            Failed(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || subtype != config_.outputSubtype ||
            Failed(MFGetAttributeSize(*type, MF_MT_FRAME_SIZE, &width, &height)) || width == 0 || height == 0) {
            return MF_E_INVALIDMEDIATYPE;
        }
        // Once an input type is set, the size is fixed: with 1280x720 input, a 1920x1080 output
        // type is refused, because nothing here scales.
        if (inputType_) {
            std::uint32_t inputWidth = 0;
            std::uint32_t inputHeight = 0;
            MFGetAttributeSize(*inputType_, MF_MT_FRAME_SIZE, &inputWidth, &inputHeight);
            if (inputWidth != width || inputHeight != height) {
                return MF_E_INVALIDMEDIATYPE;
            }
        }
        if ((flags & MFT_SET_TYPE_TEST_ONLY) != 0) {
            return S_OK;
        }
        auto stored = CloneMediaType(*type);
        // A change of frame rate, say from 30/1 to 60/1, closes the codec, and the next sample
        // opens one with the new rate. An open codec implies that outputType_ is set, which
        // sameStream needs.
        if (context_ && !sameStream(*stored)) {
            closeCodec();
        }
        // recordSequenceHeader writes the header once per opened codec, so a type set later would
        // lack it unless it is carried over here.
        if (context_ && !sequenceHeader_.empty() && !stored->Has(MF_MT_MPEG_SEQUENCE_HEADER)) {
            stored->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, sequenceHeader_);
        }
        outputType_ = std::move(stored);
        std::uint32_t bitRate = 0;
        // A new bit rate reaches the running encoder without a reopening. A mean bit rate given
        // through SetValue takes precedence over the type, here as in configureRate.
        if (context_ && Succeeded(outputType_->GetUINT32(MF_MT_AVG_BITRATE, &bitRate)) && !settings_.meanBitRate) {
            applyBitRate(bitRate);
        }
        return S_OK;
    }

    HRESULT SetInputType(std::uint32_t stream, const std::shared_ptr<MediaType>& type, std::uint32_t flags) override {
        std::lock_guard lock(mutex_);
        if (stream != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        if (!type) {
            return E_POINTER;
        }
        // The input is checked against the size of the output type, so the order of the two calls
        // is fixed.
        if (!outputType_) {
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        }
        Guid subtype;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t outputWidth = 0;
        std::uint32_t outputHeight = 0;
        MFGetAttributeSize(*outputType_, MF_MT_FRAME_SIZE, &outputWidth, &outputHeight);
        if (Failed(type->GetGUID(MF_MT_SUBTYPE, &subtype)) ||
            std::find(config_.inputSubtypes.begin(), config_.inputSubtypes.end(), subtype) ==
                config_.inputSubtypes.end() ||
            Failed(MFGetAttributeSize(*type, MF_MT_FRAME_SIZE, &width, &height)) || width != outputWidth ||
            height != outputHeight) {
            return MF_E_INVALIDMEDIATYPE;
        }
        if ((flags & MFT_SET_TYPE_TEST_ONLY) != 0) {
            return S_OK;
        }
        // The pixel format is chosen from the input subtype when the codec opens, so another
        // subtype needs a new codec.
        if (context_ && inputSubtype_ != subtype) {
            closeCodec();
        }
        inputType_ = CloneMediaType(*type);
        inputSubtype_ = subtype;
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
        if (!outputType_ || !inputType_) {
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        }
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        MFGetAttributeSize(*outputType_, MF_MT_FRAME_SIZE, &width, &height);
        // A compressed picture is smaller than the raw one in every practical case.
        const std::uint64_t bound = PackedPictureBytes(inputSubtype_, width, height) + 4096;
        info->flags = config_.providesSamples ? MFT_OUTPUT_STREAM_PROVIDES_SAMPLES : 0;
        // The 4096 bytes on top leave room for headers when the picture is tiny. A packed picture
        // of 3,110,400 bytes gives 3,114,496, and the cap keeps a huge one from wrapping in 32
        // bits.
        info->size = static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, 0xFFFFFFFFu));
        info->alignment = 0;
        return S_OK;
    }

    HRESULT ProcessMessage(MessageType message, const std::shared_ptr<void>& param) override {
        (void)param;
        std::lock_guard lock(mutex_);
        if (shutdown_) {
            return MF_E_SHUTDOWN;
        }
        switch (message) {
        case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
            // Opening here shows a bad configuration before the first picture. A caller that skips
            // this message gets the same opening from ProcessInput.
            return context_ ? S_OK : openCodec();
        case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
            // An encoder that was sent the end of its stream takes no more pictures, so the new
            // stream needs a fresh one, opened by its first sample.
            if (drained_) {
                closeCodec();
            }
            if (config_.asynchronous) {
                requestInput();
            }
            return S_OK;
        case MFT_MESSAGE_COMMAND_FLUSH:
            // Packets already encoded are discarded too, otherwise pictures from before the flush
            // would still come out.
            packets_.clear();
            flushCodec();
            return S_OK;
        case MFT_MESSAGE_COMMAND_DRAIN:
            return drain();
        case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
        case MFT_MESSAGE_NOTIFY_END_STREAMING:
            return S_OK;
        case MFT_MESSAGE_SET_D3D_MANAGER:
            return setDeviceManager(param);
        }
        return E_INVALIDARG;
    }

    // Sends one picture and collects what the encoder gives back. The checks come before any
    // change of state, so a refused sample can be offered again.
    HRESULT ProcessInput(std::uint32_t stream, const std::shared_ptr<Sample>& sample, std::uint32_t flags) override {
        (void)flags;
        std::lock_guard lock(mutex_);
        if (shutdown_) {
            return MF_E_SHUTDOWN;
        }
        if (stream != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        if (!sample) {
            return E_POINTER;
        }
        if (config_.asynchronous) {
            std::uint32_t unlocked = 0;
            // An asynchronous transform refuses input until the caller sets the unlock attribute,
            // which shows that it knows the event-driven model.
            attributes_->GetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, &unlocked);
            if (unlocked == 0) {
                return MF_E_TRANSFORM_ASYNC_LOCKED;
            }
            if (inputRequests_ == 0) {
                return MF_E_NOTACCEPTING;
            }
        }
        // Earlier packets have to be fetched first, which keeps the queue down to what one picture
        // or a drain produces.
        if (!packets_.empty()) {
            return MF_E_NOTACCEPTING;
        }
        // The check above found the queue empty, so the drained codec has nothing left to deliver
        // and can make way for a new one.
        if (drained_) {
            closeCodec();
        }
        if (!context_) {
            const HRESULT opened = openCodec();
            if (Failed(opened)) {
                return opened;
            }
        }
        const HRESULT sent = sendSample(*sample);
        if (Failed(sent)) {
            return sent;
        }
        if (config_.asynchronous) {
            // The request is used up only after the encoder took the picture, so a rejected sample
            // can be tried again under the same request.
            --inputRequests_;
        }
        const std::size_t before = packets_.size();
        const HRESULT received = receivePackets();
        if (Failed(received)) {
            return received;
        }
        if (config_.asynchronous) {
            // One event per new packet, matching ProcessOutput, which returns one packet per call.
            for (std::size_t i = before; i < packets_.size(); ++i) {
                events_.Queue(METransformHaveOutput);
            }
            // An encoder that is still collecting pictures returns nothing, and without a new
            // request here the caller would wait for ever. When there was output, ProcessOutput
            // makes the request instead.
            if (packets_.size() == before) {
                requestInput();
            }
        }
        return S_OK;
    }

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
        buffers[0].status = 0;
        if (packets_.empty()) {
            return MF_E_TRANSFORM_NEED_MORE_INPUT;
        }
        const AVPacket& packet = *packets_.front();
        std::shared_ptr<Sample> sample;
        // If filling fails, for example because no sample was provided, the packet stays at the
        // front and the call can be repeated.
        const HRESULT filled = fillOutputSample(packet, buffers[0].sample, &sample);
        if (Failed(filled)) {
            return filled;
        }
        // Has to run before the pop, which frees the packet that this reference points to.
        recordSequenceHeader(packet);
        packets_.pop_front();
        buffers[0].sample = std::move(sample);
        // Taking the last packet moves the cycle on: after a drain it signals completion,
        // otherwise it asks for the next picture.
        if (config_.asynchronous && packets_.empty()) {
            if (drained_) {
                events_.Queue(METransformDrainComplete);
            } else {
                requestInput();
            }
        }
        return S_OK;
    }

    HRESULT SetValue(CodecApiKey key, const PropVariant& value) override {
        std::lock_guard lock(mutex_);
        // This key alone accepts a VT_BOOL or a VT_UI4, where any non-zero number counts as true.
        if (key == CODECAPI_AVLowLatencyMode) {
            if (value.vt == VT_BOOL) {
                settings_.lowLatency = value.boolVal != VARIANT_FALSE;
                return S_OK;
            }
            if (value.vt == VT_UI4) {
                settings_.lowLatency = value.ulVal != 0;
                return S_OK;
            }
            return E_INVALIDARG;
        }
        // The type is checked before the key, so an unknown key with a value other than VT_UI4
        // gives E_INVALIDARG, not E_NOTIMPL.
        if (value.vt != VT_UI4) {
            return E_INVALIDARG;
        }
        if (key == CODECAPI_AVEncMPVDefaultBPictureCount) {
            settings_.bFrames = value.ulVal;
        } else if (key == CODECAPI_AVEncMPVGOPSize) {
            settings_.gopSize = value.ulVal;
        } else if (key == CODECAPI_AVEncCommonRateControlMode) {
            settings_.rateControl = value.ulVal;
        } else if (key == CODECAPI_AVEncCommonMeanBitRate) {
            // Zero is refused because configureRate reads 0 as no rate given.
            if (value.ulVal == 0) {
                return E_INVALIDARG;
            }
            settings_.meanBitRate = value.ulVal;
            if (context_) {
                applyBitRate(value.ulVal);
            }
        } else if (key == CODECAPI_AVEncCommonMaxBitRate) {
            settings_.maxBitRate = value.ulVal;
        } else if (key == CODECAPI_AVEncVideoForceKeyFrame) {
            // A one-time request: stampFrame marks the next picture as a key frame and clears it.
            forceKeyFrame_ = value.ulVal != 0;
        } else {
            return E_NOTIMPL;
        }
        return S_OK;
    }

    HRESULT GetValue(CodecApiKey key, PropVariant* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        std::lock_guard lock(mutex_);
        // Success with an empty PropVariant tells the caller that the key is known but was never
        // set.
        auto ui4 = [value](const std::optional<std::uint32_t>& setting) {
            *value = setting ? PropVariant::Ui4(*setting) : PropVariant{};
            return S_OK;
        };
        if (key == CODECAPI_AVLowLatencyMode) {
            *value = settings_.lowLatency ? PropVariant::Bool(*settings_.lowLatency) : PropVariant{};
            return S_OK;
        }
        if (key == CODECAPI_AVEncMPVDefaultBPictureCount) {
            return ui4(settings_.bFrames);
        }
        if (key == CODECAPI_AVEncMPVGOPSize) {
            return ui4(settings_.gopSize);
        }
        if (key == CODECAPI_AVEncCommonRateControlMode) {
            return ui4(settings_.rateControl);
        }
        if (key == CODECAPI_AVEncCommonMeanBitRate) {
            return ui4(settings_.meanBitRate);
        }
        if (key == CODECAPI_AVEncCommonMaxBitRate) {
            return ui4(settings_.maxBitRate);
        }
        return E_NOTIMPL;
    }

    HRESULT GetEvent(std::uint32_t flags, std::shared_ptr<MediaEvent>* event) override {
        if (!config_.asynchronous) {
            return E_NOTIMPL;
        }
        // Called without mutex_, so a caller waiting for an event here would not block the calls
        // that produce one.
        return events_.Get(flags, event);
    }

    HRESULT Shutdown() override {
        std::lock_guard lock(mutex_);
        // Set under the lock, so a call already running finishes first and later messages, input
        // and output are refused.
        shutdown_ = true;
        packets_.clear();
        closeCodec();
        events_.Shutdown();
        return S_OK;
    }

private:
    // The count and the event go together: each event permits one ProcessInput, which takes the
    // count down again. Used only in asynchronous mode.
    void requestInput() {
        ++inputRequests_;
        events_.Queue(METransformNeedInput);
    }

    // Same size and frame rate: the open codec can go on with the new type.
    bool sameStream(const MediaType& type) const {
        // The values start at 0, so an attribute missing from both types counts as equal. Rates
        // are compared as packed numbers, not as fractions, so 30/1 and 60/2 differ and lead to a
        // new codec.
        std::uint64_t newSize = 0;
        std::uint64_t oldSize = 0;
        std::uint64_t newRate = 0;
        std::uint64_t oldRate = 0;
        type.GetUINT64(MF_MT_FRAME_SIZE, &newSize);
        outputType_->GetUINT64(MF_MT_FRAME_SIZE, &oldSize);
        type.GetUINT64(MF_MT_FRAME_RATE, &newRate);
        outputType_->GetUINT64(MF_MT_FRAME_RATE, &oldRate);
        return newSize == oldSize && newRate == oldRate;
    }

    bool isHevc() const { return config_.outputSubtype == MFVideoFormat_HEVC; }

    // Needs outputType_ to be set, and relies on GetUINT32 leaving the value alone when the key is
    // absent, so that the fallback comes through.
    std::uint32_t typeValue(AttributeKey key, std::uint32_t fallback) const {
        std::uint32_t value = fallback;
        outputType_->GetUINT32(key, &value);
        return value;
    }

    // Builds a codec from the two types and the settings. Size, rates, colour and options are
    // filled in before avcodec_open2, because the encoder reads them there. A failed configuration
    // or opening ends in closeCodec, so no half-built context stays in context_.
    HRESULT openCodec() {
        if (!outputType_ || !inputType_) {
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        }
        const AVCodec* codec = avcodec_find_encoder_by_name(config_.codecName.c_str());
        if (codec == nullptr) {
            return E_FAIL;
        }
        AVCodecContext* context = avcodec_alloc_context3(codec);
        if (context == nullptr) {
            return E_OUTOFMEMORY;
        }
        context_.reset(context);
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        MFGetAttributeSize(*outputType_, MF_MT_FRAME_SIZE, &width, &height);
        // Used when the output type has no frame rate; an explicit zero is refused below, as it
        // would divide by zero.
        std::uint32_t rateNumerator = 30;
        std::uint32_t rateDenominator = 1;
        MFGetAttributeRatio(*outputType_, MF_MT_FRAME_RATE, &rateNumerator, &rateDenominator);
        if (rateNumerator == 0 || rateDenominator == 0) {
            closeCodec();
            return MF_E_INVALIDMEDIATYPE;
        }
        context->width = static_cast<int>(width);
        context->height = static_cast<int>(height);
        context->time_base = AVRational{1, static_cast<int>(kTimeBase100ns)};
        context->framerate = AVRational{static_cast<int>(rateNumerator), static_cast<int>(rateDenominator)};
        // Length of one picture in 100 ns units, rounded down: 30000/1001 gives 10,000,000 * 1001
        // / 30000 = 333,666.
        frameDuration100ns_ = kTimeBase100ns * rateDenominator / rateNumerator;
        context->thread_count = config_.threads;
        configureRate(*context);
        configureColour(*context);
        // An interval of 0 leaves the encoder's default in place.
        if (settings_.gopSize && *settings_.gopSize > 0) {
            context->gop_size = static_cast<int>(*settings_.gopSize);
        }
        if (settings_.bFrames) {
            // Zero counts here, unlike for the GOP size: it turns B pictures off, while an unset
            // value keeps the encoder's default.
            context->max_b_frames = static_cast<int>(*settings_.bFrames);
        }
        AVDictionary* options = nullptr;
        HRESULT hr = configureCodecOptions(*codec, *context, &options);
        if (Succeeded(hr) && avcodec_open2(context, codec, &options) < 0) {
            hr = E_FAIL;
        }
        // avcodec_open2 leaves the options it did not recognise in the dictionary, so it is freed
        // on success as well as on failure.
        av_dict_free(&options);
        if (Failed(hr)) {
            closeCodec();
            return hr;
        }
        frame_.reset(av_frame_alloc());
        // With a hardware device the context's own format is VAAPI, so pictures are first filled
        // as NV12 in system memory and then uploaded.
        softwareFormat_ = config_.hardwareDevice ? AV_PIX_FMT_NV12 : context->pix_fmt;
        drained_ = false;
        // Cleared so that the first packet of this codec records its own header and the times
        // count from 0 again.
        sequenceHeader_.clear();
        nextPts_ = 0;
        return frame_ ? S_OK : E_OUTOFMEMORY;
    }

    // A rate set through SetValue wins over the one in the type, and 0 from both leaves the
    // encoder's default.
    void configureRate(AVCodecContext& context) {
        const std::uint32_t bitRate = settings_.meanBitRate.value_or(typeValue(MF_MT_AVG_BITRATE, 0));
        if (bitRate > 0) {
            context.bit_rate = bitRate;
            // Constant bit rate applies unless another mode was set. The peak equals the mean, and
            // the buffer holds one second of bits: 20,000,000 for 20 Mbit/s.
            if (settings_.rateControl.value_or(eAVEncCommonRateControlMode_CBR) ==
                eAVEncCommonRateControlMode_CBR) {
                context.rc_max_rate = bitRate;
                // The field is a signed int, so a rate such as 3,000,000,000 is capped at
                // 2,147,483,647.
                context.rc_buffer_size = static_cast<int>(std::min<std::uint32_t>(bitRate, 0x7FFFFFFF));
            }
        }
    }

    void applyBitRate(std::uint32_t bitRate) {
        // libx264 picks these up before its next picture.
        context_->bit_rate = bitRate;
        // A positive peak means that configureRate chose constant bit rate, so peak and buffer
        // follow the mean. In other modes they stay unset.
        if (context_->rc_max_rate > 0) {
            context_->rc_max_rate = bitRate;
            context_->rc_buffer_size = static_cast<int>(std::min<std::uint32_t>(bitRate, 0x7FFFFFFF));
        }
    }

    // Attributes missing from the type count as BT.709 with video range. Any other primaries,
    // transfer or matrix is written as unspecified, so the stream does not carry a BT.709 label
    // that its type contradicts.
    void configureColour(AVCodecContext& context) const {
        context.color_primaries =
            typeValue(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT709) == MFVideoPrimaries_BT709 ? AVCOL_PRI_BT709
                                                                                               : AVCOL_PRI_UNSPECIFIED;
        context.color_trc =
            typeValue(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_709) == MFVideoTransFunc_709 ? AVCOL_TRC_BT709
                                                                                             : AVCOL_TRC_UNSPECIFIED;
        context.colorspace = typeValue(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT709) == MFVideoTransferMatrix_BT709
                                 ? AVCOL_SPC_BT709
                                 : AVCOL_SPC_UNSPECIFIED;
        context.color_range = typeValue(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235) == MFNominalRange_0_255
                                  ? AVCOL_RANGE_JPEG
                                  : AVCOL_RANGE_MPEG;
    }

    // Chooses the pixel format and the encoder's private options. The caller owns the dictionary
    // and frees it whatever is returned.
    HRESULT configureCodecOptions(const AVCodec& codec, AVCodecContext& context, AVDictionary** options) {
        const bool lowLatency = settings_.lowLatency.value_or(false);
        const std::uint32_t profile = typeValue(MF_MT_MPEG2_PROFILE, 0);
        if (!config_.preset.empty()) {
            av_dict_set(options, "preset", config_.preset.c_str(), 0);
        }
        // The options below are meant for software encoders, so the hardware path leaves before
        // them and takes only the preset.
        if (config_.hardwareDevice) {
            return configureHardwareFrames(context, profile);
        }
        // Depends on the input subtype and on what this encoder supports; no match means that the
        // input type cannot be encoded.
        context.pix_fmt = static_cast<AVPixelFormat>(PixelFormatFor(inputSubtype_, codecPixelFormats(codec)));
        if (context.pix_fmt == AV_PIX_FMT_NONE) {
            return MF_E_INVALIDMEDIATYPE;
        }
        // Turns off the lookahead, which would hold pictures back before their packets come out.
        if (lowLatency) {
            av_dict_set(options, "tune", "zerolatency", 0);
        }
        av_dict_set(options, "forced-idr", "1", 0);
        if (config_.codecName == "libx264") {
            // Any other profile number is passed over, and the encoder picks the profile itself.
            if (profile == kH264ProfileMain) {
                av_dict_set(options, "profile", "main", 0);
            } else if (profile == kH264ProfileHigh) {
                av_dict_set(options, "profile", "high", 0);
            }
            // Variance-based adaptive quantisation takes bits from detailed blocks for flat
            // ones; on a screen of flat areas beside fine detail, key frames lost that detail
            // (about 29 dB at 20 Mbit/s while the P pictures reached 52 dB).
            av_dict_set(options, "aq-mode", "0", 0);
        } else if (config_.codecName == "libx265") {
            // Without open-gop=0 a forced I picture comes out as a CRA, not an IDR.
            av_dict_set(options, "x265-params", "open-gop=0:log-level=error", 0);
        }
        return S_OK;
    }

    static const int* codecPixelFormats(const AVCodec& codec) {
        // The list is read as plain ints by PixelFormatFor, which holds only while the enum has
        // the size of an int; the assertion stops the build otherwise.
        static_assert(sizeof(AVPixelFormat) == sizeof(int));
        return reinterpret_cast<const int*>(codec.pix_fmts);
    }

    // Sets up a pool of NV12 surfaces on the VAAPI device, into which sendSample uploads each
    // picture.
    HRESULT configureHardwareFrames(AVCodecContext& context, std::uint32_t profile) {
        auto* device = static_cast<AVBufferRef*>(config_.hardwareDevice.get());
        AVBufferRef* frames = av_hwframe_ctx_alloc(device);
        if (frames == nullptr) {
            return E_OUTOFMEMORY;
        }
        auto* framesContext = reinterpret_cast<AVHWFramesContext*>(frames->data);
        framesContext->format = AV_PIX_FMT_VAAPI;
        framesContext->sw_format = AV_PIX_FMT_NV12;
        framesContext->width = context.width;
        framesContext->height = context.height;
        framesContext->initial_pool_size = 8;
        if (av_hwframe_ctx_init(frames) < 0) {
            // Until it is given to the context, this reference belongs to this function and has to
            // be released here.
            av_buffer_unref(&frames);
            return E_FAIL;
        }
        context.pix_fmt = AV_PIX_FMT_VAAPI;
        // The context owns the reference from here on and releases it when it is freed, so the
        // error return below needs no cleanup of its own.
        context.hw_frames_ctx = frames;
        if (!isHevc() && profile == kH264ProfileMain) {
            context.profile = FF_PROFILE_H264_MAIN;
        }
        // Uploads start from NV12, so any other input subtype is refused.
        return inputSubtype_ == MFVideoFormat_NV12 ? S_OK : MF_E_INVALIDMEDIATYPE;
    }

    // Input on a device: accepted when the device can do video work, which is what the
    // GPU pictures it will hand over need. A null manager detaches the device.
    HRESULT setDeviceManager(const std::shared_ptr<void>& param) {
        // Dropped first, so a failure below leaves no device. Pictures in system memory are still
        // accepted then, while textureOf refuses textures.
        d3dDevice_.reset();
        if (!param) {
            return S_OK;
        }
        std::shared_ptr<Gpu::Device> device;
        HRESULT hr = std::static_pointer_cast<DxgiDeviceManager>(param)->GetDevice(&device);
        if (Failed(hr)) {
            return hr;
        }
        std::shared_ptr<Gpu::VideoDevice> video;
        if (Failed(device->QueryVideoDevice(&video))) {
            return MF_E_UNSUPPORTED_D3D_TYPE;
        }
        d3dDevice_ = std::move(device);
        return S_OK;
    }

    // The sample's texture slice when it is one on this transform's device.
    HRESULT textureOf(Sample& sample, std::shared_ptr<Gpu::Texture2D>* texture, std::uint32_t* subresource) const {
        std::shared_ptr<MediaBuffer> buffer;
        std::uint32_t count = 0;
        // S_FALSE is a success code that means the sample is no single texture, and sendSample
        // then reads its bytes. A failure code, by contrast, rejects the sample.
        if (Failed(sample.GetBufferCount(&count)) || count != 1 || Failed(sample.GetBufferByIndex(0, &buffer))) {
            return S_FALSE;
        }
        auto* dxgi = dynamic_cast<DxgiBuffer*>(buffer.get());
        if (dxgi == nullptr) {
            return S_FALSE;
        }
        dxgi->GetResource(texture);
        dxgi->GetSubresourceIndex(subresource);
        // The texture can be read in place only on the device whose lock sendTexture takes, and
        // only when a software encoder works in NV12. Any other texture is refused and not copied.
        if (!d3dDevice_ || !*texture || (*texture)->GetDevice() != d3dDevice_ || config_.hardwareDevice ||
            softwareFormat_ != AV_PIX_FMT_NV12) {
            return MF_E_UNSUPPORTED_D3D_TYPE;
        }
        return S_OK;
    }

    // Takes one of two ways to the encoder: a suitable texture is wrapped where it lies, and
    // anything else is copied into frame_ and uploaded if there is a hardware device.
    HRESULT sendSample(Sample& sample) {
        std::shared_ptr<Gpu::Texture2D> texture;
        std::uint32_t subresource = 0;
        HRESULT hr = textureOf(sample, &texture, &subresource);
        if (Failed(hr)) {
            return hr;
        }
        // Compared with S_OK itself, because S_FALSE also passes the Failed test and means the
        // byte path.
        if (hr == S_OK) {
            return sendTexture(sample, texture, subresource);
        }
        std::vector<std::uint8_t> bytes;
        hr = CopySampleBytes(sample, &bytes);
        if (Failed(hr)) {
            return hr;
        }
        AVFrame* frame = frame_.get();
        // A new frame has no buffers, so the first call fails here and allocates them. Later the
        // frame is reused, and if the encoder still holds its data it gets its own copy, so a
        // picture in use is never overwritten.
        if (av_frame_make_writable(frame) < 0 || frame->width != context_->width) {
            av_frame_unref(frame);
            // av_frame_unref cleared these fields, and av_frame_get_buffer sizes the planes from
            // them.
            frame->format = softwareFormat_;
            frame->width = context_->width;
            frame->height = context_->height;
            if (av_frame_get_buffer(frame, 0) < 0) {
                return E_OUTOFMEMORY;
            }
        }
        if (!FillFrame(bytes, inputSubtype_, *frame)) {
            return E_INVALIDARG;
        }
        // Comes after the fill, so a sample of the wrong size does not use up a requested key
        // frame.
        stampFrame(sample, *frame);
        AVFrame* toSend = frame;
        LibavFrame hardwareFrame;
        if (config_.hardwareDevice) {
            hardwareFrame.reset(av_frame_alloc());
            if (!hardwareFrame || av_hwframe_get_buffer(context_->hw_frames_ctx, hardwareFrame.get(), 0) < 0 ||
                av_hwframe_transfer_data(hardwareFrame.get(), frame, 0) < 0) {
                return E_FAIL;
            }
            // The upload moves pixels only, so the time and the key frame request are copied by
            // hand.
            hardwareFrame->pts = frame->pts;
            hardwareFrame->pict_type = frame->pict_type;
            toSend = hardwareFrame.get();
        }
        const int sent = avcodec_send_frame(context_.get(), toSend);
        if (sent == AVERROR(EAGAIN)) {
            return MF_E_NOTACCEPTING;
        }
        return sent < 0 ? E_FAIL : S_OK;
    }

    // Sets the time and picture type. A sample without a time continues from the previous one: at
    // 30 fps (333,333 units), a picture at 500,000 is followed by one at 833,333.
    void stampFrame(Sample& sample, AVFrame& frame) {
        std::int64_t time = 0;
        frame.pts = Succeeded(sample.GetSampleTime(&time)) ? time : nextPts_;
        nextPts_ = frame.pts + frameDuration100ns_;
        frame.pict_type = forceKeyFrame_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        frame.key_frame = forceKeyFrame_ ? 1 : 0;
        // Cleared after one use, otherwise each later picture would be a key frame too.
        forceKeyFrame_ = false;
        frame.color_range = context_->color_range;
    }

    // The texture's planes go to the encoder as they lie, read under the device lock.
    HRESULT sendTexture(Sample& sample, const std::shared_ptr<Gpu::Texture2D>& texture, std::uint32_t subresource) {
        // A new frame for each texture, because it points at the texture's memory, unlike frame_,
        // which owns a buffer worth reusing.
        LibavFrame frame(av_frame_alloc());
        if (!frame) {
            return E_OUTOFMEMORY;
        }
        // Taken while mutex_ is held, so code that holds the device lock must not call into this
        // transform, or the two could deadlock.
        std::lock_guard deviceLock(d3dDevice_->lock());
        const HRESULT hr = WrapNv12TextureSlice(texture, subresource, context_->width, context_->height, *frame);
        if (Failed(hr)) {
            return hr;
        }
        stampFrame(sample, *frame);
        const int sent = avcodec_send_frame(context_.get(), frame.get());
        if (sent == AVERROR(EAGAIN)) {
            return MF_E_NOTACCEPTING;
        }
        return sent < 0 ? E_FAIL : S_OK;
    }

    // Empties the encoder into packets_ until it wants another picture or has finished; neither is
    // an error. A picture may give no packet while the encoder reorders, and later ones may give
    // several.
    HRESULT receivePackets() {
        for (;;) {
            LibavPacket packet(av_packet_alloc());
            if (!packet) {
                return E_OUTOFMEMORY;
            }
            const int received = avcodec_receive_packet(context_.get(), packet.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
                return S_OK;
            }
            if (received < 0) {
                return E_FAIL;
            }
            packets_.push_back(std::move(packet));
        }
    }

    // Sends the end of the stream and queues the packets the encoder was holding back. The codec
    // then stays open, marked by drained_, until new input or a new stream replaces it.
    HRESULT drain() {
        if (!context_ || drained_) {
            // With nothing to drain, completion is still signalled, since an asynchronous caller
            // waits for that event.
            if (config_.asynchronous) {
                events_.Queue(METransformDrainComplete);
            }
            return S_OK;
        }
        // Set before the null frame, which ends the encoder's input, so even a failed send keeps
        // further pictures away from this codec.
        drained_ = true;
        const std::size_t before = packets_.size();
        if (avcodec_send_frame(context_.get(), nullptr) < 0) {
            return E_FAIL;
        }
        const HRESULT hr = receivePackets();
        if (config_.asynchronous) {
            for (std::size_t i = before; i < packets_.size(); ++i) {
                events_.Queue(METransformHaveOutput);
            }
            // If packets are queued, ProcessOutput signals completion when the last one is taken,
            // so the event does not overtake the output.
            if (packets_.empty()) {
                events_.Queue(METransformDrainComplete);
            }
        }
        return hr;
    }

    void flushCodec() {
        if (!context_) {
            return;
        }
        // avcodec_flush_buffers works only on encoders that declare this capability. A drained
        // encoder is replaced as well.
        if ((context_->codec->capabilities & AV_CODEC_CAP_ENCODER_FLUSH) != 0 && !drained_) {
            avcodec_flush_buffers(context_.get());
        } else {
            // An encoder that cannot flush starts again from a fresh context.
            closeCodec();
        }
    }

    // The span points into the packet and is valid only until ProcessOutput removes it. The sample
    // is either made here or is the caller's own, depending on providesSamples.
    HRESULT fillOutputSample(const AVPacket& packet, const std::shared_ptr<Sample>& provided,
                             std::shared_ptr<Sample>* out) {
        const std::span<const std::uint8_t> bytes(packet.data, static_cast<std::size_t>(packet.size));
        std::shared_ptr<Sample> sample;
        if (config_.providesSamples) {
            const HRESULT hr = MakeSampleFromBytes(bytes, &sample);
            if (Failed(hr)) {
                return hr;
            }
        } else {
            if (!provided) {
                return E_INVALIDARG;
            }
            const HRESULT hr = WriteSampleBytes(*provided, bytes);
            if (Failed(hr)) {
                return hr;
            }
            sample = provided;
        }
        sample->SetSampleTime(packet.pts);
        // Encoders may leave the duration at 0; one picture at the type's frame rate stands in for
        // it.
        sample->SetSampleDuration(packet.duration > 0 ? packet.duration : frameDuration100ns_);
        sample->SetUINT32(MFSampleExtension_CleanPoint, (packet.flags & AV_PKT_FLAG_KEY) != 0 ? 1 : 0);
        *out = std::move(sample);
        return S_OK;
    }

    // Publishes the parameter sets in the output type, where a muxer or decoder looks for them. If
    // a packet yields none, the next one is tried.
    void recordSequenceHeader(const AVPacket& packet) {
        if (!sequenceHeader_.empty()) {
            return;
        }
        std::vector<std::uint8_t> header;
        // An encoder that keeps its headers apart has them in extradata; otherwise they are cut
        // from the packet itself.
        if (context_->extradata_size > 0) {
            header.assign(context_->extradata, context_->extradata + context_->extradata_size);
        } else {
            header = CutParameterSets(std::span<const std::uint8_t>(packet.data, static_cast<std::size_t>(packet.size)),
                                      isHevc());
        }
        if (!header.empty()) {
            outputType_->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header);
            sequenceHeader_ = std::move(header);
        }
    }

    // Types, settings and queued packets stay, so openCodec can build a new codec from the same
    // state.
    void closeCodec() {
        frame_.reset();
        context_.reset();
        drained_ = false;
    }

    AvEncoderConfig config_;
    std::mutex mutex_;
    std::shared_ptr<Attributes> attributes_;
    std::shared_ptr<MediaType> outputType_;
    std::shared_ptr<MediaType> inputType_;
    Guid inputSubtype_;
    Settings settings_;
    bool forceKeyFrame_ = false;
    LibavCodecContext context_;
    // System memory picture, reused from one sample to the next.
    LibavFrame frame_;
    // Format of frame_, which differs from the codec's own when pictures are uploaded to a device.
    AVPixelFormat softwareFormat_ = AV_PIX_FMT_NONE;
    std::shared_ptr<Gpu::Device> d3dDevice_;
    std::deque<LibavPacket> packets_;
    std::int64_t frameDuration100ns_ = 0;
    // Time for a sample that brings none, one picture after the last.
    std::int64_t nextPts_ = 0;
    // The end of the stream was sent, so this codec takes no more pictures.
    bool drained_ = false;
    // Header of the current codec; empty until one of its packets is taken.
    std::vector<std::uint8_t> sequenceHeader_;
    bool shutdown_ = false;
    // Requests announced but not yet answered by a sample; asynchronous mode only.
    std::uint32_t inputRequests_ = 0;
    EventQueue events_;
};

}  // namespace

std::shared_ptr<Transform> MakeAvEncoderTransform(AvEncoderConfig config) {
    return std::make_shared<AvEncoderTransform>(std::move(config));
}

}  // namespace Platform::Media

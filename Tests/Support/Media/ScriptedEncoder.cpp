// Encoder transforms that misbehave on request, over a real encoder transform.
#include "Support/Media/ScriptedEncoder.h"

#include <deque>

#include "Platform/Media/Transforms/AvEncoderTransform.h"
#include "Platform/Media/Transforms/NalUnits.h"
#include "Platform/Media/Objects/QueryInterface.h"
#include "Support/Media/ForwardingTransform.h"

namespace TestSupport {

using namespace Platform::Media;

namespace {

// first_mb_in_slice 0, slice_type 1 (B), then the stop bit: enough for a slice-type check.
constexpr std::uint8_t kBSlice[] = {0, 0, 0, 1, 0x01, 0xA8};

// H.264 NAL headers of type 5 become type 1 (Annex-B input), so a reader that goes by the
// NAL type sees no IDR picture.
void RelabelIdrSlices(std::vector<std::uint8_t>& bytes) {
    // Adding 3 to the index, not subtracting it from the size, keeps the bound right for buffers
    // shorter than four bytes. Four-byte start codes match too, through their last three bytes.
    // Only the low five bits change: header 0x65 (type 5) becomes 0x60 | 1 = 0x61, with the upper
    // bits kept.
    for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1F) == 5) {
            bytes[i + 3] = static_cast<std::uint8_t>((bytes[i + 3] & 0xE0) | 1);
        }
    }
}

// Answers only as a transform; the codec controls of the encoder inside are out of reach.
class CodecLessEncoder final : public TransformForwarder {
public:
    // Low latency is switched on here because users of this wrapper have no codec facet through
    // which to ask for it. An encoder without codec controls is left as it is.
    explicit CodecLessEncoder(std::shared_ptr<Transform> inner) : TransformForwarder(std::move(inner)) {
        std::shared_ptr<CodecApi> codec;
        QueryInterface(innerTransform(), &codec);
        if (codec) {
            codec->SetValue(CODECAPI_AVLowLatencyMode, PropVariant::Bool(true));
        }
    }
};

// Applies an EncoderScript to a real asynchronous encoder and notes what the caller did in the
// shared observations. Faults tied to a point in the stream start once outputs_ reaches
// faultFromOutput. The methods depend on one another: SetValue marks a forced key picture that
// ProcessInput then books, ProcessInput arms the stream changes that ProcessOutput reports, and
// ProcessOutput tells GetEvent to drop a request for input that was already given early.
class ScriptedEncoder final : public ForwardingAsyncTransform {
public:
    ScriptedEncoder(std::shared_ptr<Transform> inner, EncoderScript script,
                    std::shared_ptr<EncoderObservations> observations)
        : ForwardingAsyncTransform(std::move(inner)), script_(script), seen_(std::move(observations)) {}

    HRESULT GetOutputAvailableType(std::uint32_t stream, std::uint32_t index, std::shared_ptr<MediaType>* type) override {
        const HRESULT hr = ForwardingAsyncTransform::GetOutputAvailableType(stream, index, type);
        if (Succeeded(hr) && script_.subtypeChange) {
            (*type)->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
        }
        return hr;
    }
    HRESULT SetOutputType(std::uint32_t stream, const std::shared_ptr<MediaType>& type, std::uint32_t flags) override {
        std::shared_ptr<MediaType> passed = type;
        // The change is made on a clone, so the caller's own type object keeps its range. The
        // bitrate noted below is read from the caller's type.
        if (type && script_.fullRangeVui) {
            passed = CloneMediaType(*type);
            passed->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_0_255);
        }
        const HRESULT hr = ForwardingAsyncTransform::SetOutputType(stream, passed, flags);
        if (Succeeded(hr) && type) {
            std::lock_guard lock(seen_->mutex);
            ++seen_->outputTypeSets;
            type->GetUINT32(MF_MT_AVG_BITRATE, &seen_->lastOutputBitrate);
        }
        return hr;
    }
    HRESULT ProcessMessage(MessageType message, const std::shared_ptr<void>& param) override {
        if (script_.refuseD3dManager && message == MFT_MESSAGE_SET_D3D_MANAGER) {
            return E_NOTIMPL;
        }
        return ForwardingAsyncTransform::ProcessMessage(message, param);
    }
    HRESULT ProcessInput(std::uint32_t stream, const std::shared_ptr<Sample>& sample, std::uint32_t flags) override {
        const HRESULT hr = ForwardingAsyncTransform::ProcessInput(stream, sample, flags);
        if (Succeeded(hr)) {
            std::lock_guard lock(seen_->mutex);
            std::int64_t time = 0;
            sample->GetSampleTime(&time);
            seen_->inputTimes.push_back(time);
            // `inputs` has not been raised yet, so the zero-based index is stored: a force before
            // the fourth accepted input records 3. A refused input skips this block and leaves the
            // force pending for the next one.
            if (forcePending_) {
                seen_->forcedInputs.push_back(seen_->inputs);
            }
            ++seen_->inputs;
            forcePending_ = false;
            // Set afresh by each accepted input, not added up. With streamChanges 2, the next two
            // ProcessOutput calls report a stream change and the third reaches the encoder.
            changesLeft_ = faulting() ? script_.streamChanges : 0;
        }
        return hr;
    }

    HRESULT ProcessOutput(std::uint32_t flags, std::span<OutputDataBuffer> buffers, std::uint32_t* status) override {
        // The inner encoder is not asked here, so its finished output stays waiting for a later
        // call.
        if (changesLeft_ > 0) {
            --changesLeft_;
            if (script_.newStreams) {
                buffers[0].status = MFT_PROCESS_OUTPUT_STATUS_NEW_STREAMS;
                *status = MFT_PROCESS_OUTPUT_STATUS_NEW_STREAMS;
            }
            return MF_E_TRANSFORM_STREAM_CHANGE;
        }
        const HRESULT hr = ForwardingAsyncTransform::ProcessOutput(flags, buffers, status);
        if (Failed(hr)) {
            return hr;
        }
        // Must come before the counter is raised, so that bend sees this output's zero-based
        // index. With hiddenIdrOutputs 1, only output 0 is altered.
        bend(*buffers[0].sample);
        ++outputs_;
        // GetEvent announced an extra request for input ahead of this output, so the encoder's
        // next own request is dropped to keep the number of requests the same.
        if (script_.earlyNeedInput) {
            skipNeedInputs_ = 1;
        }
        return hr;
    }

    HRESULT SetValue(CodecApiKey key, const PropVariant& value) override {
        // A refused key never reaches the encoder, so its setting stays unchanged and no force is
        // marked.
        if ((script_.refuseLowLatency && key == CODECAPI_AVLowLatencyMode) ||
            (script_.refuseForceKey && key == CODECAPI_AVEncVideoForceKeyFrame) ||
            (script_.refuseMeanBitrate && key == CODECAPI_AVEncCommonMeanBitRate)) {
            return E_NOTIMPL;
        }
        const HRESULT hr = ForwardingAsyncTransform::SetValue(key, value);
        if (Succeeded(hr) && key == CODECAPI_AVEncVideoForceKeyFrame) {
            // A later zero value takes back a force that no input has used yet.
            forcePending_ = value.ulVal != 0;
        }
        return hr;
    }
    // Delivers held events first and otherwise fetches from the encoder, dropping, replacing or
    // adding events on the way. Whatever is to be delivered goes through held_, which keeps the
    // order when one fetched event becomes two. A dropped event leads to another fetch with the
    // same flags, and a failure of the inner call ends the loop.
    HRESULT GetEvent(std::uint32_t flags, std::shared_ptr<MediaEvent>* event) override {
        for (;;) {
            if (!held_.empty()) {
                *event = held_.front();
                held_.pop_front();
                return S_OK;
            }
            std::shared_ptr<MediaEvent> next;
            const HRESULT hr = ForwardingAsyncTransform::GetEvent(flags, &next);
            if (Failed(hr)) {
                return hr;
            }
            std::uint32_t type = 0;
            next->GetType(&type);
            if (type == METransformNeedInput && skipNeedInputs_ > 0) {
                --skipNeedInputs_;
                continue;
            }
            // outputs_ rises only when ProcessOutput succeeds, so this test goes by outputs
            // already collected. With faultFromOutput 2, announcements are affected once two
            // outputs have been taken.
            if (type == METransformHaveOutput && faulting()) {
                if (script_.silent) {
                    continue;
                }
                if (script_.secondNeedInput) {
                    // Takes the place of the output announcement: the caller is asked for another
                    // input and is not told that a picture is ready.
                    held_.push_back(std::make_shared<MediaEvent>(METransformNeedInput, S_OK));
                    continue;
                }
            }
            // Puts a request for input in front of the output. Inner events "have output, need
            // input" arrive as "need input, have output", and the encoder's own request is skipped
            // after the output is collected.
            if (type == METransformHaveOutput && script_.earlyNeedInput) {
                held_.push_back(std::make_shared<MediaEvent>(METransformNeedInput, S_OK));
            }
            held_.push_back(std::move(next));
        }
    }

    HRESULT Shutdown() override {
        {
            // The inner scope releases the mutex before the encoder is shut down, so a test
            // reading the observations is not held up by that call.
            std::lock_guard lock(seen_->mutex);
            ++seen_->shutdowns;
        }
        return ForwardingAsyncTransform::Shutdown();
    }

private:
    bool faulting() const { return outputs_ >= script_.faultFromOutput; }

    // Alters one finished output in place. The time shift works on the sample alone; the other
    // faults rewrite its bytes, so they share one copy out and one copy back.
    void bend(Sample& sample) {
        if (script_.reorder && faulting()) {
            std::int64_t time = 0;
            sample.GetSampleTime(&time);
            // One unit later than the encoder's time, enough that the output no longer matches the
            // exact time of its input.
            sample.SetSampleTime(time + 1);
        }
        const bool hideIdr = outputs_ < script_.hiddenIdrOutputs;
        // Without a fault that touches the bytes, the copying below is skipped and the sample
        // keeps the encoder's own buffers.
        if (!(script_.bSlices && faulting()) && !script_.parameterSetsOnlyInHeader && !hideIdr) {
            return;
        }
        std::vector<std::uint8_t> bytes;
        CopySampleBytes(sample, &bytes);
        Guid subtype;
        std::shared_ptr<MediaType> type;
        // The current output type tells H.264 from HEVC, whose NAL headers differ, so that the
        // parameter sets can be recognised.
        inner().GetOutputCurrentType(0, &type);
        type->GetGUID(MF_MT_SUBTYPE, &subtype);
        if (script_.parameterSetsOnlyInHeader) {
            bytes = StripParameterSets(bytes, subtype == MFVideoFormat_HEVC);
        }
        if (script_.bSlices && faulting()) {
            // Appended after the stripping, as an extra NAL unit behind the real picture. Its
            // header 0x01 is already type 1, so the relabelling below leaves it alone.
            bytes.insert(bytes.end(), std::begin(kBSlice), std::end(kBSlice));
        }
        if (hideIdr) {
            RelabelIdrSlices(bytes);
            // The key picture is marked in two places, the NAL type and this attribute; both must
            // change or a reader of the attribute would still find it.
            sample.SetUINT32(MFSampleExtension_CleanPoint, 0);
        }
        ReplaceSampleBytes(sample, bytes);
    }

    EncoderScript script_;
    std::shared_ptr<EncoderObservations> seen_;
    std::deque<std::shared_ptr<MediaEvent>> held_;
    std::uint64_t outputs_ = 0;
    int changesLeft_ = 0;
    int skipNeedInputs_ = 0;
    bool forcePending_ = false;
};

}  // namespace

// Copies the inner entry, so category, types and kind stay those of the real encoder, and replaces
// its name, factory and shutdown callback. Each created encoder gets its own copy of the script
// and starts at output 0, while the observations are shared by all of them.
TransformEntry ScriptedEncoderEntry(std::string friendlyName, const TransformEntry& inner, EncoderScript script,
                                    std::shared_ptr<EncoderObservations> observations) {
    TransformEntry entry = inner;
    entry.friendlyName = std::move(friendlyName);
    // Copied out so that the factory does not depend on `inner` outliving this call.
    auto create = inner.create;
    entry.create = [create, script, observations] {
        return std::make_shared<ScriptedEncoder>(create(), script, observations);
    };
    entry.onShutdownObject = [observations] {
        std::lock_guard lock(observations->mutex);
        ++observations->shutdownObjects;
    };
    return entry;
}

TransformEntry CodecLessEncoderEntry(std::string friendlyName, const TransformEntry& inner,
                                     std::shared_ptr<EncoderObservations> observations) {
    // The encoder is wrapped twice: a ScriptedEncoder with a default script keeps filling the
    // observations, and the CodecLessEncoder around it hides the codec, event and shutdown facets.
    TransformEntry entry = ScriptedEncoderEntry(std::move(friendlyName), inner, {}, std::move(observations));
    // The scripted factory must be saved before entry.create is overwritten, because the new
    // factory calls it.
    auto create = entry.create;
    entry.create = [create] { return std::make_shared<CodecLessEncoder>(create()); };
    return entry;
}

TransformEntry AsyncLibx264Entry() {
    AvEncoderConfig config;
    config.codecName = "libx264";
    config.outputSubtype = MFVideoFormat_H264;
    config.inputSubtypes = {MFVideoFormat_NV12};
    config.preset = "superfast";
    config.asynchronous = true;
    config.providesSamples = true;
    TransformEntry entry;
    entry.category = MFT_CATEGORY_VIDEO_ENCODER;
    entry.friendlyName = "libx264 H.264 encoder (asynchronous)";
    // libx264 runs on the CPU, but the entry is listed as hardware, so code that picks encoders by
    // kind treats it like an asynchronous hardware encoder without needing a device.
    entry.kind = MFT_ENUM_FLAG_HARDWARE;
    entry.inputTypes = {{MFMediaType_Video, MFVideoFormat_NV12}};
    entry.outputTypes = {{MFMediaType_Video, MFVideoFormat_H264}};
    entry.create = [config] { return MakeAvEncoderTransform(config); };
    return entry;
}

}  // namespace TestSupport

// Driving a transform: input and output in synchronous and asynchronous mode, stream changes.
#include <algorithm>
#include <array>

#include "Platform/Media/Objects/MediaEvent.h"
#include "MftSampleProcessing.h"

namespace ShareScreen::Mft {
namespace {

namespace Media = Platform::Media;

// The value is the alignment minus one, the form MFCreateAlignedMemoryBuffer takes: 15 asks for an
// address divisible by 16.
constexpr std::uint32_t kAlignment16 = 15;
// Bounds the output attempts after an accepted input, so a transform that keeps announcing new
// formats cannot hold ProcessSynchronous in its loop.
constexpr int kSynchronousOutputSteps = 4;
// One budget covers a whole ProcessAsynchronous call, so a wait gets only what earlier events left
// over.
constexpr std::int64_t kAsynchronousBudgetMs = 1000;

std::int64_t MillisecondsSince(const MftTiming& timing, std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(timing.now() - start).count();
}

TransformStatus Fail(OutputRequest& request, const std::string& text) {
    request.error = request.context + text;
    return TransformStatus::Failed;
}

// Allocates the sample that a transform without samples of its own writes into. Null stands for a
// failure at any of the three steps, so the caller needs a single test.
std::shared_ptr<Media::Sample> MakeOutputSample(std::uint32_t size) {
    std::shared_ptr<Media::MediaBuffer> buffer;
    std::shared_ptr<Media::Sample> sample;
    if (Media::Failed(Media::MFCreateAlignedMemoryBuffer(size, kAlignment16, &buffer)) || !buffer ||
        Media::Failed(Media::MFCreateSample(&sample)) || !sample || Media::Failed(sample->AddBuffer(buffer))) {
        return nullptr;
    }
    return sample;
}

// NV12 goes into a local picture first, because CopyDecodedNv12 writes its target from the start
// and could not append. This also leaves bytes collected earlier intact when the picture copy
// fails.
bool CopyOutput(Media::Transform* transform, const std::shared_ptr<Media::Sample>& sample, OutputRequest& request) {
    if (request.outputSubtype != Media::MFVideoFormat_NV12) {
        return CopySampleBytes(sample, request.outputBytes, request.replace);
    }
    std::vector<std::uint8_t> picture;
    if (!CopyDecodedNv12(transform, request.outputId, sample, request.device, request.width, request.height,
                         picture)) {
        return false;
    }
    if (request.replace) {
        request.outputBytes = std::move(picture);
    } else {
        request.outputBytes.insert(request.outputBytes.end(), picture.begin(), picture.end());
    }
    return true;
}

}  // namespace

// Polls without blocking, since a blocking GetEvent could not be given up at the deadline. The
// queue is read before the clock, so a queued event is returned at once, and even a timeout of 0
// ms makes one poll and one sleep.
bool WaitForTransformEvent(Media::Transform* transform, std::uint32_t& eventType, std::uint32_t timeoutMs,
                           const std::string& context, std::string& error, const MftTiming& timing) {
    eventType = 0;
    auto* generator = dynamic_cast<Media::MediaEventGenerator*>(transform);
    if (generator == nullptr) {
        // The cast gives null both for a null transform and for one without an event queue; the
        // code in the error text tells the two apart.
        const HRESULT hr = transform == nullptr ? Media::E_POINTER : Media::E_NOINTERFACE;
        error = context + " QueryInterface(IMFMediaEventGenerator) failed hr=" + FormatHresult(hr);
        return false;
    }
    const auto start = timing.now();
    for (;;) {
        std::shared_ptr<Media::MediaEvent> event;
        const HRESULT hr = generator->GetEvent(Media::MF_EVENT_FLAG_NO_WAIT, &event);
        if (hr == Media::MF_E_NO_EVENTS_AVAILABLE) {
            timing.Sleep();
            if (MillisecondsSince(timing, start) < static_cast<std::int64_t>(timeoutMs)) {
                continue;
            }
            error = context + " async event timeout";
            return false;
        }
        if (Media::Failed(hr) || !event) {
            // A success code that came without an event would read as success in the error text,
            // so it is reported as E_POINTER.
            error = context + " GetEvent failed hr=" + FormatHresult(Media::Failed(hr) ? hr : Media::E_POINTER);
            return false;
        }
        event->GetType(&eventType);
        // The result of GetEvent only tells that an event was fetched; the event carries its own
        // status. Because eventType is already set when a failed status returns false, callers
        // must test the return value and not the type.
        HRESULT status = Media::S_OK;
        if (Media::Succeeded(event->GetStatus(&status)) && Media::Failed(status)) {
            error = context + " event failed status=" + FormatHresult(status);
            return false;
        }
        return true;
    }
}

// Makes one ProcessOutput call for both processing modes. The result depends on outputBytes as
// well as on that call: bytes left by an earlier step turn a request for input or a handled format
// change into Produced.
TransformStatus ProcessOneOutput(Media::Transform* transform, OutputRequest& request) {
    if (request.keyFrame != nullptr) {
        *request.keyFrame = false;
    }
    if (transform == nullptr) {
        return Fail(request, " GetOutputStreamInfo failed hr=" + FormatHresult(Media::E_POINTER));
    }
    Media::OutputStreamInfo info;
    HRESULT hr = transform->GetOutputStreamInfo(request.outputId, &info);
    if (Media::Failed(hr)) {
        return Fail(request, " GetOutputStreamInfo failed hr=" + FormatHresult(hr));
    }
    std::shared_ptr<Media::Sample> ownSample;
    // Without this flag the transform writes into memory the caller supplies. The larger size
    // wins: a stream that reports 0 with a minimum of 4096 gets 4096 bytes.
    if ((info.flags & Media::MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) == 0) {
        ownSample = MakeOutputSample(std::max(info.size, request.minimumOutputSize));
        if (!ownSample) {
            return Fail(request, " create output sample failed");
        }
    }
    std::array<Media::OutputDataBuffer, 1> output{};
    output[0].streamId = request.outputId;
    output[0].sample = ownSample;
    std::uint32_t status = 0;
    hr = transform->ProcessOutput(0, output, &status);
    // The caller owns an event collection that ProcessOutput hands back, so it is dropped before
    // the result is looked at, on success and failure alike.
    output[0].events.reset();
    if (hr == Media::MF_E_TRANSFORM_NEED_MORE_INPUT) {
        return request.outputBytes.empty() ? TransformStatus::NeedMoreInput : TransformStatus::Produced;
    }
    // Both codes mean that no output can come until a type is set, which is the handler's task. An
    // empty handler or one that returns false ends the call as Failed.
    if (hr == Media::MF_E_TRANSFORM_STREAM_CHANGE || hr == Media::MF_E_TRANSFORM_TYPE_NOT_SET) {
        LogH264(request.context + " stream change hr=" + FormatHresult(hr));
        if (request.streamChange && request.streamChange()) {
            return request.outputBytes.empty() ? TransformStatus::StreamChanged : TransformStatus::Produced;
        }
        return Fail(request, " stream change output type reset failed");
    }
    if (Media::Failed(hr)) {
        return Fail(request, " ProcessOutput failed hr=" + FormatHresult(hr) +
                                 " status=" + FormatHresult(static_cast<HRESULT>(output[0].status)));
    }
    const std::shared_ptr<Media::Sample> sample = output[0].sample ? output[0].sample : ownSample;
    if (request.keyFrame != nullptr && sample) {
        // A sample without the attribute counts as no key frame, just like one where it is 0.
        std::uint32_t cleanPoint = 0;
        *request.keyFrame = Media::Succeeded(sample->GetUINT32(Media::MFSampleExtension_CleanPoint, &cleanPoint)) &&
                            cleanPoint != 0;
    }
    if (!CopyOutput(transform, sample, request)) {
        return Fail(request, " output sample copy failed");
    }
    return TransformStatus::Produced;
}

// Offers the input first and collects output afterwards; output is taken earlier only when the
// transform refuses the input.
TransformStatus ProcessSynchronous(Media::Transform* transform, std::uint32_t inputId,
                                   const std::shared_ptr<Media::Sample>& sample, bool drain, OutputRequest& request) {
    if (transform == nullptr) {
        return Fail(request, " ProcessInput failed hr=" + FormatHresult(Media::E_POINTER));
    }
    HRESULT hr = transform->ProcessInput(inputId, sample, 0);
    // A transform that never takes the input would hold the caller forever.
    for (int retry = 0; hr == Media::MF_E_NOTACCEPTING && retry < kMaxInputRetries; ++retry) {
        // A full transform takes input again once output has been removed. Bytes found here stay
        // in the request, and the output loop below reports them as Produced even if the transform
        // then wants more input.
        if (ProcessOneOutput(transform, request) == TransformStatus::Failed) {
            return TransformStatus::Failed;
        }
        hr = transform->ProcessInput(inputId, sample, 0);
    }
    // This also catches a transform that still refuses after the last retry, as MF_E_NOTACCEPTING
    // is itself a failure code.
    if (Media::Failed(hr)) {
        return Fail(request, " ProcessInput failed hr=" + FormatHresult(hr));
    }
    if (drain) {
        // The drain must follow the input, so that the sample just accepted is among those flushed
        // out.
        hr = transform->ProcessMessage(Media::MFT_MESSAGE_COMMAND_DRAIN, nullptr);
        if (Media::Failed(hr)) {
            return Fail(request, " DRAIN failed hr=" + FormatHresult(hr));
        }
    }
    for (int step = 0; step < kSynchronousOutputSteps; ++step) {
        switch (ProcessOneOutput(transform, request)) {
        case TransformStatus::Produced:
            return TransformStatus::Produced;
        case TransformStatus::Failed:
            return TransformStatus::Failed;
        case TransformStatus::NeedMoreInput:
            request.error = request.context + " needs more input";
            return TransformStatus::NeedMoreInput;
        // The new type is in place but no bytes came with it, so the next step asks again. Four
        // changes in a row use up the steps and end as NeedMoreInput.
        case TransformStatus::StreamChanged:
            break;
        }
    }
    request.error = request.context + " output was not ready";
    return TransformStatus::NeedMoreInput;
}

// Input is matched to the transform's requests by events. A request that arrives after this call's
// sample went in is kept in pendingInput for the next call, so the caller must pass the same
// variable each time for one transform.
TransformStatus ProcessAsynchronous(Media::Transform* transform, std::uint32_t inputId,
                                    const std::shared_ptr<Media::Sample>& sample, bool drain, bool& pendingInput,
                                    OutputRequest& request) {
    const auto start = request.timing.now();
    bool inputSubmitted = false;
    // A drain can release several outputs, so collecting goes on until the drain is reported
    // complete.
    bool stopAtFirstOutput = !drain;
    if (transform == nullptr) {
        return Fail(request, " direct ProcessInput failed hr=" + FormatHresult(Media::E_POINTER));
    }
    auto sendDrain = [&]() {
        const HRESULT hr = transform->ProcessMessage(Media::MFT_MESSAGE_COMMAND_DRAIN, nullptr);
        if (Media::Failed(hr)) {
            request.error = request.context + " DRAIN failed hr=" + FormatHresult(hr);
            return false;
        }
        return true;
    };
    auto submitInput = [&]() {
        const HRESULT hr = transform->ProcessInput(inputId, sample, 0);
        if (Media::Failed(hr)) {
            request.error = request.context + " ProcessInput failed hr=" + FormatHresult(hr);
            return false;
        }
        inputSubmitted = true;
        return !drain || sendDrain();
    };

    if (pendingInput) {
        // The saved request is good for one input, so it is used up even if the submission fails.
        pendingInput = false;
        if (!submitInput()) {
            return TransformStatus::Failed;
        }
    } else {
        // With no saved request the sample is offered anyway. A refusal is no error here: the loop
        // below waits for the NeedInput event and submits then.
        const HRESULT hr = transform->ProcessInput(inputId, sample, 0);
        if (Media::Succeeded(hr)) {
            inputSubmitted = true;
            if (drain && !sendDrain()) {
                return TransformStatus::Failed;
            }
        } else if (hr != Media::MF_E_NOTACCEPTING) {
            return Fail(request, " direct ProcessInput failed hr=" + FormatHresult(hr));
        }
    }

    for (;;) {
        const std::int64_t elapsed = MillisecondsSince(request.timing, start);
        if (elapsed >= kAsynchronousBudgetMs) {
            request.error =
                request.context + " async timeout inputSubmitted=" + std::string(inputSubmitted ? "YES" : "NO");
            // Once the transform holds the sample, a late output is only a delay; a sample that
            // never got in is lost to the stream, hence Failed.
            return inputSubmitted ? TransformStatus::NeedMoreInput : TransformStatus::Failed;
        }
        std::uint32_t eventType = 0;
        // The cast cannot wrap, because elapsed is below the budget here: after 400 ms the wait
        // gets 600.
        if (!WaitForTransformEvent(transform, eventType, static_cast<std::uint32_t>(kAsynchronousBudgetMs - elapsed),
                                   request.context, request.error, request.timing)) {
            if (!inputSubmitted) {
                return TransformStatus::Failed;
            }
            // The wait gave no usable event although the sample is in, so output is tried once
            // directly before the call gives up.
            const TransformStatus last = ProcessOneOutput(transform, request);
            return last == TransformStatus::Produced || last == TransformStatus::Failed ? last
                                                                                        : TransformStatus::NeedMoreInput;
        }
        if (eventType == Media::METransformNeedInput) {
            if (inputSubmitted) {
                // While draining, the request is not saved, since it belongs to the stream that is
                // being ended.
                if (!drain) {
                    pendingInput = true;
                }
            } else if (!submitInput()) {
                return TransformStatus::Failed;
            }
        } else if (eventType == Media::METransformHaveOutput) {
            const TransformStatus status = ProcessOneOutput(transform, request);
            if (status == TransformStatus::Failed) {
                return TransformStatus::Failed;
            }
            if (status == TransformStatus::Produced && stopAtFirstOutput) {
                return TransformStatus::Produced;
            }
        } else if (eventType == Media::METransformDrainComplete) {
            // If nothing has been collected by now, the loop keeps waiting, and the first output
            // to arrive ends the call.
            stopAtFirstOutput = true;
            if (!request.outputBytes.empty()) {
                return TransformStatus::Produced;
            }
        }
    }
}

}  // namespace ShareScreen::Mft

// A transform that plays a script of inputs, outputs and events.
#include "Support/Media/ScriptedTransform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Platform/Media/Objects/Sample.h"

namespace TestSupport {

using namespace Platform::Media;

namespace {

// A set `ownBuffer` wins and `bytes` is then ignored, so a test can hand out a special buffer such
// as a Picture2DBuffer. If MakeSampleFromBytes leaves `filled` null, the sample created first is
// returned without a buffer.
std::shared_ptr<Sample> MakeOwnSample(const OutputStep& step) {
    std::shared_ptr<Sample> sample;
    MFCreateSample(&sample);
    if (step.ownBuffer) {
        sample->AddBuffer(step.ownBuffer);
        return sample;
    }
    std::shared_ptr<Sample> filled;
    MakeSampleFromBytes(step.bytes, &filled);
    return filled ? filled : sample;
}

}  // namespace

// Initial events are queued for synchronous scripts too, but GetEvent hands them out only when
// `async` is set.
ScriptedTransform::ScriptedTransform(TransformScript script) : script_(std::move(script)) {
    if (script_.async) {
        attributes_->SetUINT32(MF_TRANSFORM_ASYNC, 1);
    }
    queueEvents(script_.initialEvents);
}

void ScriptedTransform::queueEvents(const std::vector<std::uint32_t>& types) {
    for (std::uint32_t type : types) {
        events_.Queue(type);
    }
}

HRESULT ScriptedTransform::GetAttributes(std::shared_ptr<Attributes>* attributes) {
    *attributes = attributes_;
    return S_OK;
}

HRESULT ScriptedTransform::GetStreamCount(std::uint32_t* inputs, std::uint32_t* outputs) {
    *inputs = script_.inputStreams;
    *outputs = script_.outputStreams;
    return script_.streamCountResult;
}

// Each span is filled with its one scripted id, and its size is not compared with the stream
// counts. On a failing result, which includes the default E_NOTIMPL, both spans keep what the
// caller put there.
HRESULT ScriptedTransform::GetStreamIDs(std::span<std::uint32_t> inputIds, std::span<std::uint32_t> outputIds) {
    if (Succeeded(script_.streamIdsResult)) {
        std::fill(inputIds.begin(), inputIds.end(), script_.firstInputId);
        std::fill(outputIds.begin(), outputIds.end(), script_.firstOutputId);
    }
    return script_.streamIdsResult;
}

HRESULT ScriptedTransform::GetInputAvailableType(std::uint32_t, std::uint32_t, std::shared_ptr<MediaType>*) {
    return MF_E_NO_MORE_TYPES;
}

// Every call is counted, including the ones past the end of the list, so a test can bound how long
// a caller keeps enumerating. A null entry in the list answers E_FAIL at its index.
HRESULT ScriptedTransform::GetOutputAvailableType(std::uint32_t, std::uint32_t index,
                                                  std::shared_ptr<MediaType>* type) {
    {
        std::lock_guard guard(record_->lock);
        ++record_->availableTypeReads;
    }
    if (index < script_.outputTypes.size()) {
        *type = script_.outputTypes[index];
        return *type ? S_OK : E_FAIL;
    }
    return script_.endlessTypes ? E_FAIL : MF_E_NO_MORE_TYPES;
}

HRESULT ScriptedTransform::SetInputType(std::uint32_t, const std::shared_ptr<MediaType>&, std::uint32_t) {
    return S_OK;
}

// Each call uses up one scripted result, whether it succeeds or not: with the list {E_FAIL} the
// first call is refused and the second gets S_OK. The type is recorded in both cases, but only an
// accepted one becomes what GetOutputCurrentType reports.
HRESULT ScriptedTransform::SetOutputType(std::uint32_t, const std::shared_ptr<MediaType>& type, std::uint32_t) {
    const HRESULT result = nextSetOutputType_ < script_.setOutputTypeResults.size()
                               ? script_.setOutputTypeResults[nextSetOutputType_]
                               : S_OK;
    ++nextSetOutputType_;
    std::lock_guard guard(record_->lock);
    record_->outputTypesSet.push_back(type);
    if (Succeeded(result)) {
        script_.currentOutputType = type;
    }
    return result;
}

HRESULT ScriptedTransform::GetInputCurrentType(std::uint32_t, std::shared_ptr<MediaType>*) {
    return MF_E_TRANSFORM_TYPE_NOT_SET;
}

HRESULT ScriptedTransform::GetOutputCurrentType(std::uint32_t, std::shared_ptr<MediaType>* type) {
    if (!script_.currentOutputType) {
        return MF_E_TRANSFORM_TYPE_NOT_SET;
    }
    *type = script_.currentOutputType;
    return S_OK;
}

HRESULT ScriptedTransform::GetOutputStreamInfo(std::uint32_t, OutputStreamInfo* info) {
    *info = script_.streamInfo;
    return script_.streamInfoResult;
}

// Only a drain is recorded and scripted; other messages succeed without a trace in the record. The
// follow-up events are queued only if the drain itself is scripted to succeed.
HRESULT ScriptedTransform::ProcessMessage(MessageType message, const std::shared_ptr<void>&) {
    if (message != MFT_MESSAGE_COMMAND_DRAIN) {
        return S_OK;
    }
    {
        std::lock_guard guard(record_->lock);
        ++record_->drains;
        record_->calls.push_back('D');
    }
    if (Succeeded(script_.drainResult)) {
        queueEvents(script_.eventsAfterDrain);
    }
    return script_.drainResult;
}

// The call is recorded before the script is consulted, so calls beyond the last step count as
// well. A step's events are queued even when its result is a failure.
HRESULT ScriptedTransform::ProcessInput(std::uint32_t, const std::shared_ptr<Sample>&, std::uint32_t) {
    {
        std::lock_guard guard(record_->lock);
        ++record_->processInputs;
        record_->calls.push_back('I');
    }
    if (nextInput_ >= script_.inputs.size()) {
        return S_OK;
    }
    const InputStep& step = script_.inputs[nextInput_++];
    queueEvents(step.eventsAfter);
    return step.result;
}

// Plays the next output step and needs at least one entry in `buffers`, as only the first is used.
// A step is consumed by the call that reads it, even if that call then fails for want of a usable
// caller sample. Past the last step the buffers stay untouched and the status is 0.
HRESULT ScriptedTransform::ProcessOutput(std::uint32_t, std::span<OutputDataBuffer> buffers, std::uint32_t* status) {
    {
        std::lock_guard guard(record_->lock);
        ++record_->processOutputs;
        record_->calls.push_back('O');
    }
    *status = 0;
    if (nextOutput_ >= script_.outputs.size()) {
        return MF_E_TRANSFORM_NEED_MORE_INPUT;
    }
    const OutputStep& step = script_.outputs[nextOutput_++];
    queueEvents(step.eventsAfter);
    buffers[0].status = step.status;
    *status = step.status;
    // Status and events are already delivered here, so a failing step can still carry flags, as a
    // stream change does. Its bytes and sample kind are not looked at.
    if (Failed(step.result)) {
        return step.result;
    }
    std::shared_ptr<Sample> sample;
    switch (step.sample) {
    case OutputSampleKind::Caller:
        if (!buffers[0].sample) {
            return E_POINTER;
        }
        // A failed write returns its own code in place of the scripted result, and the clean point
        // flag is not set.
        if (const HRESULT hr = WriteSampleBytes(*buffers[0].sample, step.bytes); Failed(hr)) {
            return hr;
        }
        sample = buffers[0].sample;
        break;
    case OutputSampleKind::Own:
        sample = MakeOwnSample(step);
        buffers[0].sample = sample;
        break;
    case OutputSampleKind::None:
        buffers[0].sample.reset();
        break;
    }
    if (sample && step.cleanPoint) {
        sample->SetUINT32(MFSampleExtension_CleanPoint, 1);
    }
    return step.result;
}

// Records a (vt, value) pair before asking the script, so refused values show up too. Booleans are
// normalised: VARIANT_TRUE is -1 but is stored as 1. Other variant types are read through `ulVal`.
HRESULT ScriptedTransform::SetValue(CodecApiKey key, const PropVariant& value) {
    {
        std::lock_guard guard(record_->lock);
        record_->codecValues.emplace_back(value.vt, value.vt == VT_BOOL ? static_cast<std::uint32_t>(value.boolVal != 0)
                                                                        : value.ulVal);
    }
    return script_.codecApi ? script_.codecApi(key, value) : S_OK;
}

HRESULT ScriptedTransform::GetValue(CodecApiKey, PropVariant*) {
    return E_NOTIMPL;
}

// The hook runs on every poll, before the async check, so it fires for synchronous scripts as
// well.
HRESULT ScriptedTransform::GetEvent(std::uint32_t flags, std::shared_ptr<MediaEvent>* event) {
    if (script_.onGetEvent) {
        script_.onGetEvent();
    }
    if (!script_.async) {
        return E_NOTIMPL;
    }
    // Forcing the no-wait flag keeps a poll from blocking on an empty queue, whatever flags the
    // caller passes.
    HRESULT hr = events_.Get(flags | MF_EVENT_FLAG_NO_WAIT, event);
    // Only an empty queue is replaced by the endless event; other errors pass through, and queued
    // events are delivered first.
    if (hr == MF_E_NO_EVENTS_AVAILABLE && script_.endlessEvent != 0) {
        *event = std::make_shared<MediaEvent>(script_.endlessEvent, S_OK);
        hr = S_OK;
    }
    return hr;
}

HRESULT ScriptedTransform::Shutdown() {
    events_.Shutdown();
    return S_OK;
}

Picture2DBuffer::Picture2DBuffer(std::vector<std::uint8_t> bytes, std::int32_t pitch)
    : bytes_(std::move(bytes)), pitch_(pitch) {}

// Both length pointers are optional. The lock count is shared with Lock2D, so openLocks() returns
// 0 only when the unlocks of both kinds balance the locks.
HRESULT Picture2DBuffer::Lock(std::uint8_t** data, std::uint32_t* maxLength, std::uint32_t* currentLength) {
    *data = bytes_.data();
    if (maxLength != nullptr) {
        *maxLength = static_cast<std::uint32_t>(bytes_.size());
    }
    if (currentLength != nullptr) {
        *currentLength = static_cast<std::uint32_t>(bytes_.size());
    }
    ++locks_;
    return S_OK;
}

HRESULT Picture2DBuffer::Unlock() {
    --locks_;
    return S_OK;
}

HRESULT Picture2DBuffer::GetCurrentLength(std::uint32_t* length) const {
    *length = static_cast<std::uint32_t>(bytes_.size());
    return S_OK;
}

// The picture has a fixed size: setting the length it already has succeeds, and a different one is
// refused.
HRESULT Picture2DBuffer::SetCurrentLength(std::uint32_t length) {
    return length == bytes_.size() ? S_OK : E_INVALIDARG;
}

HRESULT Picture2DBuffer::GetMaxLength(std::uint32_t* length) const {
    *length = static_cast<std::uint32_t>(bytes_.size());
    return S_OK;
}

// For bottom-up rows the pointer goes to the start of the last stored row, and the caller steps
// back through memory by the negative pitch. With 12 bytes and a pitch of -4, the offset is 8 and
// `lockedLength` is 4, which covers the top row alone. A buffer shorter than one row gets offset
// 0.
HRESULT Picture2DBuffer::Lock2D(std::uint8_t** scanline0, std::int32_t* pitch, std::uint32_t* lockedLength) {
    const std::size_t rowBytes = static_cast<std::size_t>(std::abs(pitch_));
    // A bottom-up picture's top row is the last one stored.
    const std::size_t offset = pitch_ < 0 && bytes_.size() >= rowBytes ? bytes_.size() - rowBytes : 0;
    *scanline0 = bytes_.data() + offset;
    *pitch = pitch_;
    *lockedLength = static_cast<std::uint32_t>(bytes_.size() - offset);
    ++locks_;
    return S_OK;
}

HRESULT Picture2DBuffer::Unlock2D() {
    --locks_;
    return S_OK;
}

}  // namespace TestSupport

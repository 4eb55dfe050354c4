#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "Platform/Media/Objects/Attributes.h"
#include "Platform/Media/Objects/Buffer2D.h"
#include "Platform/Media/Transforms/CodecApi.h"
#include "Platform/Media/Objects/MediaBuffer.h"
#include "Platform/Media/Objects/MediaEvent.h"
#include "Platform/Media/Objects/MediaType.h"
#include "Platform/Media/Transforms/Transform.h"

// A transform that plays a table: one scripted answer per ProcessInput and per
// ProcessOutput call, with the events an asynchronous transform would send after each.
// It encodes nothing; tests of the code that drives transforms use it to reach every
// answer a real transform can give.
namespace TestSupport {

// Where a successful ProcessOutput puts its bytes.
enum class OutputSampleKind {
    Caller,  // written into the caller's sample (MF_E_BUFFERTOOSMALL when it does not fit)
    Own,     // a sample of the transform's own, holding `ownBuffer` or the bytes
    None,    // success without a sample
};

struct OutputStep {
    Platform::Media::HRESULT result = Platform::Media::S_OK;
    OutputSampleKind sample = OutputSampleKind::Caller;
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<Platform::Media::MediaBuffer> ownBuffer;
    bool cleanPoint = false;
    std::uint32_t status = 0;
    std::vector<std::uint32_t> eventsAfter;
};

struct InputStep {
    Platform::Media::HRESULT result = Platform::Media::S_OK;
    std::vector<std::uint32_t> eventsAfter;
};

struct TransformScript {
    bool async = false;  // MF_TRANSFORM_ASYNC and the event facet
    std::vector<InputStep> inputs;    // after the last: S_OK without events
    std::vector<OutputStep> outputs;  // after the last: MF_E_TRANSFORM_NEED_MORE_INPUT
    std::vector<std::uint32_t> initialEvents;
    std::vector<std::uint32_t> eventsAfterDrain;
    Platform::Media::HRESULT drainResult = Platform::Media::S_OK;
    Platform::Media::OutputStreamInfo streamInfo;
    Platform::Media::HRESULT streamInfoResult = Platform::Media::S_OK;

    std::uint32_t inputStreams = 1;
    std::uint32_t outputStreams = 1;
    Platform::Media::HRESULT streamCountResult = Platform::Media::S_OK;
    Platform::Media::HRESULT streamIdsResult = Platform::Media::E_NOTIMPL;
    std::uint32_t firstInputId = 0;
    std::uint32_t firstOutputId = 0;

    // GetOutputAvailableType answers from the list; after it MF_E_NO_MORE_TYPES, or
    // E_FAIL for ever when the list has no end.
    std::vector<std::shared_ptr<Platform::Media::MediaType>> outputTypes;
    bool endlessTypes = false;
    std::vector<Platform::Media::HRESULT> setOutputTypeResults;  // per call; after the list: S_OK
    std::shared_ptr<Platform::Media::MediaType> currentOutputType;

    // Codec properties; empty: every SetValue succeeds.
    std::function<Platform::Media::HRESULT(Platform::Media::CodecApiKey, const Platform::Media::PropVariant&)> codecApi;
    // Called on every GetEvent poll, e.g. to move a test clock.
    std::function<void()> onGetEvent;
    // Sent with every poll that finds no event left (a transform that keeps talking).
    std::uint32_t endlessEvent = 0;
};

// What the transform was asked; read under `lock`.
struct TransformRecord {
    std::mutex lock;
    std::uint32_t processInputs = 0;
    std::uint32_t processOutputs = 0;
    std::uint32_t drains = 0;
    std::uint32_t availableTypeReads = 0;
    std::vector<std::shared_ptr<Platform::Media::MediaType>> outputTypesSet;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> codecValues;  // (vt, value) per SetValue
    std::vector<std::uint32_t> calls;  // 'I' input, 'O' output, 'D' drain, in order
};

class ScriptedTransform : public Platform::Media::Transform,
                          public Platform::Media::CodecApi,
                          public Platform::Media::MediaEventGenerator,
                          public Platform::Media::Shutdownable {
public:
    explicit ScriptedTransform(TransformScript script);

    TransformRecord& record() { return *record_; }
    std::shared_ptr<TransformRecord> sharedRecord() const { return record_; }
    Platform::Media::EventQueue& events() { return events_; }

    Platform::Media::HRESULT GetAttributes(std::shared_ptr<Platform::Media::Attributes>* attributes) override;
    Platform::Media::HRESULT GetStreamCount(std::uint32_t* inputs, std::uint32_t* outputs) override;
    Platform::Media::HRESULT GetStreamIDs(std::span<std::uint32_t> inputIds,
                                          std::span<std::uint32_t> outputIds) override;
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

    Platform::Media::HRESULT SetValue(Platform::Media::CodecApiKey key, const Platform::Media::PropVariant& value) override;
    Platform::Media::HRESULT GetValue(Platform::Media::CodecApiKey key, Platform::Media::PropVariant* value) override;
    Platform::Media::HRESULT GetEvent(std::uint32_t flags, std::shared_ptr<Platform::Media::MediaEvent>* event) override;
    Platform::Media::HRESULT Shutdown() override;

private:
    void queueEvents(const std::vector<std::uint32_t>& types);

    TransformScript script_;
    std::shared_ptr<TransformRecord> record_ = std::make_shared<TransformRecord>();
    std::shared_ptr<Platform::Media::Attributes> attributes_ = std::make_shared<Platform::Media::Attributes>();
    Platform::Media::EventQueue events_;
    std::size_t nextInput_ = 0;
    std::size_t nextOutput_ = 0;
    std::size_t nextSetOutputType_ = 0;
};

// A picture buffer with the 2-D facet: `pitch` may be negative (bottom-up rows).
// Lock hands out the bytes as they are stored; Lock2D the top row and what follows it.
class Picture2DBuffer : public Platform::Media::MediaBuffer, public Platform::Media::Buffer2D {
public:
    Picture2DBuffer(std::vector<std::uint8_t> bytes, std::int32_t pitch);

    Platform::Media::HRESULT Lock(std::uint8_t** data, std::uint32_t* maxLength, std::uint32_t* currentLength) override;
    Platform::Media::HRESULT Unlock() override;
    Platform::Media::HRESULT GetCurrentLength(std::uint32_t* length) const override;
    Platform::Media::HRESULT SetCurrentLength(std::uint32_t length) override;
    Platform::Media::HRESULT GetMaxLength(std::uint32_t* length) const override;
    Platform::Media::HRESULT Lock2D(std::uint8_t** scanline0, std::int32_t* pitch, std::uint32_t* lockedLength) override;
    Platform::Media::HRESULT Unlock2D() override;

    int openLocks() const { return locks_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::int32_t pitch_;
    int locks_ = 0;
};

}  // namespace TestSupport

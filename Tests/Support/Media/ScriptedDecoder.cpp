// A decoder transform with scripted faults over the real H.264 decoder.
#include "Support/Media/ScriptedDecoder.h"

#include "Support/Media/ForwardingTransform.h"

namespace TestSupport {

using namespace Platform::Media;

namespace {

// Wraps the H.264 decoder to count its inputs and flushes and to lose the pictures of the first
// inputs on request. Calls pass through ForwardingTransform to the real decoder, while the
// counters live in a DecoderObservations shared with the test, which can read them or change
// swallowInputs during a run.
class ScriptedDecoder final : public ForwardingTransform {
public:
    ScriptedDecoder(std::shared_ptr<Transform> inner, std::shared_ptr<DecoderObservations> seen)
        : ForwardingTransform(std::move(inner)), seen_(std::move(seen)) {}

    HRESULT ProcessMessage(MessageType message, const std::shared_ptr<void>& param) override {
        if (message == MFT_MESSAGE_COMMAND_FLUSH) {
            ++seen_->flushes;
        }
        return ForwardingTransform::ProcessMessage(message, param);
    }
    HRESULT ProcessInput(std::uint32_t stream, const std::shared_ptr<Sample>& sample, std::uint32_t flags) override {
        const HRESULT hr = ForwardingTransform::ProcessInput(stream, sample, flags);
        // A refused input is neither counted nor swallowed. The old count is compared: with
        // swallowInputs 2, inputs 0 and 1 are lost and the third, seen as 2, is kept.
        if (Succeeded(hr) && seen_->inputs++ < seen_->swallowInputs) {
            // Decode order is kept; the picture is thrown away once it comes out.
            inner().ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, nullptr);
            // Sent through inner(), past the override above, so `flushes` counts just the flushes
            // the caller asked for.
            inner().ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, nullptr);
        }
        return hr;
    }

private:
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
    // Each call makes a new decoder but shares the counters, so a second decoder continues the
    // input count instead of swallowing again from its own first input.
    entry.create = [config, observations] {
        return std::make_shared<ScriptedDecoder>(MakeAvH264DecoderTransform(config), observations);
    };
    return entry;
}

}  // namespace TestSupport

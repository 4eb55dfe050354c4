// Test transforms that bend the real ones for the probe tests.
#include "ProbeTestTransforms.h"

#include "Support/Media/ForwardingTransform.h"
#include "VideoBackend/Bitstream/AnnexB.h"

namespace TestSupport {

using namespace Platform::Media;

namespace {

constexpr int kH264Sps = 7;

// Only the type setters and ProcessOutput are changed here; for other calls the base class's
// behaviour stands.
class BentTransform final : public ForwardingAsyncTransform {
public:
    BentTransform(std::shared_ptr<Transform> inner, BentTransformOptions options)
        : ForwardingAsyncTransform(std::move(inner)), options_(std::move(options)) {}

    HRESULT SetInputType(std::uint32_t stream, const std::shared_ptr<MediaType>& type,
                         std::uint32_t flags) override {
        return tooWide(type) ? MF_E_INVALIDMEDIATYPE : ForwardingAsyncTransform::SetInputType(stream, type, flags);
    }
    HRESULT SetOutputType(std::uint32_t stream, const std::shared_ptr<MediaType>& type,
                          std::uint32_t flags) override {
        return tooWide(type) ? MF_E_INVALIDMEDIATYPE : ForwardingAsyncTransform::SetOutputType(stream, type, flags);
    }
    HRESULT ProcessOutput(std::uint32_t flags, std::span<OutputDataBuffer> buffers,
                          std::uint32_t* status) override {
        const HRESULT hr = ForwardingAsyncTransform::ProcessOutput(flags, buffers, status);
        // A failed call or one without a sample has nothing to rewrite, and its result goes back
        // as it came. With an empty replacement the sample is left alone.
        if (Succeeded(hr) && !options_.replacementSps.empty() && buffers[0].sample) {
            replaceSps(*buffers[0].sample);
        }
        return hr;
    }

private:
    // A null type, a limit of 0 or a type without a readable frame size counts as not too wide, so
    // the inner transform decides. With maxWidth 1920, 1920 passes and 1921 is refused.
    bool tooWide(const std::shared_ptr<MediaType>& type) const {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        return type && options_.maxWidth != 0 &&
               Succeeded(MFGetAttributeSize(*type, MF_MT_FRAME_SIZE, &width, &height)) &&
               width > options_.maxWidth;
    }

    // Rebuilds the whole stream, because the replacement may differ in length from the SPS it
    // displaces. Each unit gets a four-byte start code, even where the source had a three-byte
    // one.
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
        ReplaceSampleBytes(sample, bent);
    }

    BentTransformOptions options_;
};

}  // namespace

// The closure holds its own copies of the factory and the options, so the new entry doesn't need
// `inner` to stay alive, while `count` stays shared with the caller.
TransformEntry BentTransformEntry(std::string friendlyName, const TransformEntry& inner,
                                  BentTransformOptions options, std::shared_ptr<BentTransformCount> count) {
    TransformEntry entry = inner;
    entry.friendlyName = std::move(friendlyName);
    auto create = inner.create;
    entry.create = [create, options, count] {
        // Counted before create() runs, so an attempt whose inner factory throws still counts.
        ++count->created;
        if (count->onCreated) count->onCreated();
        return std::make_shared<BentTransform>(create(), options);
    };
    return entry;
}

}  // namespace TestSupport

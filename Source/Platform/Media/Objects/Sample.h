#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Attributes.h"
#include "MediaBuffer.h"

namespace Platform::Media {

// Stands in for IMFSample.
// A media sample: attributes, an ordered list of buffers, and a time and duration in
// 100-nanosecond units.
class Sample : public Attributes {
public:
    HRESULT AddBuffer(std::shared_ptr<MediaBuffer> buffer);
    HRESULT RemoveAllBuffers();
    HRESULT GetBufferCount(std::uint32_t* count) const;
    HRESULT GetBufferByIndex(std::uint32_t index, std::shared_ptr<MediaBuffer>* buffer) const;
    // The only buffer itself, or a new buffer holding every buffer's valid bytes in order
    // (which then replaces them in the sample).
    HRESULT ConvertToContiguousBuffer(std::shared_ptr<MediaBuffer>* buffer);
    HRESULT GetTotalLength(std::uint32_t* length) const;

    HRESULT SetSampleTime(std::int64_t time100ns);
    // MF_E_NO_SAMPLE_TIMESTAMP when none was set.
    HRESULT GetSampleTime(std::int64_t* time100ns) const;
    HRESULT SetSampleDuration(std::int64_t duration100ns);
    HRESULT GetSampleDuration(std::int64_t* duration100ns) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<MediaBuffer>> buffers_;
    std::optional<std::int64_t> time_;
    std::optional<std::int64_t> duration_;
};

HRESULT MFCreateSample(std::shared_ptr<Sample>* out);

// Copies the sample's valid bytes out (all buffers in order); a test and transform helper.
HRESULT CopySampleBytes(Sample& sample, std::vector<std::uint8_t>* bytes);

// Writes `bytes` into the sample's first buffer and sets its length; MF_E_BUFFERTOOSMALL
// when they do not fit (what a transform does with a sample its caller provided).
HRESULT WriteSampleBytes(Sample& sample, std::span<const std::uint8_t> bytes);

// A new sample holding `bytes` in one memory buffer.
HRESULT MakeSampleFromBytes(std::span<const std::uint8_t> bytes, std::shared_ptr<Sample>* out);

}  // namespace Platform::Media

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Platform/Media/Transforms/AvDecoderTransform.h"
#include "Platform/Media/Transforms/TransformRegistry.h"

// The H.264 decoder transform wrapped so that tests see what it was given and can make
// it swallow pictures.
namespace TestSupport {

struct DecoderObservations {
    std::atomic<std::uint64_t> inputs{0};
    std::atomic<std::uint64_t> flushes{0};
    // Pictures of this many inputs (from the first) never come out.
    std::atomic<std::uint64_t> swallowInputs{0};
};

// An entry under CLSID_CMSH264DecoderMFT.
Platform::Media::TransformEntry ScriptedH264DecoderEntry(Platform::Media::AvDecoderConfig config,
                                                         std::shared_ptr<DecoderObservations> observations);

}  // namespace TestSupport

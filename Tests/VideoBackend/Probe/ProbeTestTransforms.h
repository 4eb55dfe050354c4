#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Media/Transforms/TransformRegistry.h"

// Transforms bent the way limited or faulty engines are, for the capability probes'
// tests: a size limit, a foreign SPS in the output, and a count of how often the
// transform was made, with a call each time.
namespace TestSupport {

struct BentTransformOptions {
    // Types wider than this are refused on either side (0: no limit).
    std::uint32_t maxWidth = 0;
    // An H.264 SPS (NAL unit without start code) that replaces every SPS of the output.
    std::vector<std::uint8_t> replacementSps;
};

struct BentTransformCount {
    std::atomic<std::uint32_t> created{0};
    std::function<void()> onCreated;  // set before use; called after each count
};

// `inner` keeps its category, kind, class id and types under a new name.
Platform::Media::TransformEntry BentTransformEntry(std::string friendlyName,
                                                   const Platform::Media::TransformEntry& inner,
                                                   BentTransformOptions options,
                                                   std::shared_ptr<BentTransformCount> count);

}  // namespace TestSupport

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Media/Transforms/TransformRegistry.h"

// Encoder transforms that misbehave on request: a real encoder transform wrapped so
// that its outputs, types, events and codec controls can be bent the way faulty
// hardware encoders bend them.
namespace TestSupport {

struct EncoderScript {
    // Outputs delivered unharmed before the faults below start (1: the self-test passes).
    std::uint64_t faultFromOutput = 1;
    bool reorder = false;                    // output time differs from the input's
    bool bSlices = false;                    // a B slice is appended to the picture
    bool parameterSetsOnlyInHeader = false;  // packets lose their parameter sets (from the first)
    bool fullRangeVui = false;               // the inner encoder is asked for full range
    int streamChanges = 0;                   // STREAM_CHANGE answers before each output
    bool newStreams = false;                 // ... with the NEW_STREAMS status
    bool subtypeChange = false;              // the changed output type has another subtype
    bool silent = false;                     // never reports METransformHaveOutput
    bool secondNeedInput = false;            // asks for another input instead of giving output
    bool earlyNeedInput = false;             // asks for the next input before reporting output
    bool refuseLowLatency = false;
    bool refuseForceKey = false;
    bool refuseMeanBitrate = false;
    bool refuseD3dManager = false;           // MFT_MESSAGE_SET_D3D_MANAGER is refused
    std::uint64_t hiddenIdrOutputs = 0;      // outputs whose IDR slices are relabelled non-IDR
};

// What the wrapped transform saw; shared with the test.
struct EncoderObservations {
    std::mutex mutex;
    std::vector<std::uint64_t> forcedInputs;  // input numbers (from 0) that were asked to be IDR
    std::uint64_t inputs = 0;
    std::vector<std::int64_t> inputTimes;     // sample time of every input taken
    std::uint32_t outputTypeSets = 0;
    std::uint32_t lastOutputBitrate = 0;
    std::uint32_t shutdowns = 0;
    std::uint32_t shutdownObjects = 0;
};

// `inner` is a real entry (e.g. Libx264EncoderEntry); the result keeps its category,
// kind and types under a new name.
Platform::Media::TransformEntry ScriptedEncoderEntry(std::string friendlyName,
                                                     const Platform::Media::TransformEntry& inner,
                                                     EncoderScript script,
                                                     std::shared_ptr<EncoderObservations> observations);

// The scripted encoder behind a transform without the codec-control facet; the wrapper
// switches the inner encoder's low-latency mode on itself, as such a transform would.
Platform::Media::TransformEntry CodecLessEncoderEntry(std::string friendlyName,
                                                      const Platform::Media::TransformEntry& inner,
                                                      std::shared_ptr<EncoderObservations> observations);

}  // namespace TestSupport

namespace TestSupport {

// libx264 as an asynchronous hardware-class transform that provides its own samples.
Platform::Media::TransformEntry AsyncLibx264Entry();

}  // namespace TestSupport

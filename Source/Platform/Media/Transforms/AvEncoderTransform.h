#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/Media/Objects/Guid.h"
#include "Transform.h"

// An encoder transform over one libavcodec encoder. It also has the codec-control,
// event and shutdown facets.
//
// Mapping: ProcessInput sends a frame and collects every packet ready, ProcessOutput
// hands out one packet (MF_E_TRANSFORM_NEED_MORE_INPUT when none), COMMAND_DRAIN sends
// the end of stream, COMMAND_FLUSH drops what is buffered. Sample times in 100 ns are
// the pts in a 1/10,000,000 time base. AVLowLatencyMode is tune "zerolatency", a
// B-picture count is max_b_frames, the GOP size is gop_size, CBR is a rate capped by a
// one-second VBV buffer (never the padded "nal-hrd=cbr"), a mean bit rate applies from
// the next picture and AVEncVideoForceKeyFrame makes the next picture an I (IDR)
// picture. MFT_MESSAGE_SET_D3D_MANAGER is accepted for a device with video support; input
// samples may then hold an NV12 texture of that device (a DXGI buffer), read in place.
// The output type's MF_MT_MPEG_SEQUENCE_HEADER comes from the encoder's
// extradata or, without it, the parameter sets of the first packet.
namespace Platform::Media {

struct AvEncoderConfig {
    std::string codecName;  // "libx264", "libx265", "h264_vaapi", "hevc_vaapi"
    Guid outputSubtype;     // MFVideoFormat_H264 or MFVideoFormat_HEVC
    std::vector<Guid> inputSubtypes;
    std::string preset;     // libx264/libx265 preset; empty for the codec's default
    int threads = 0;        // 0: the codec chooses
    // Asynchronous: reports through events (METransformNeedInput/HaveOutput), takes
    // input only when asked and only after MF_TRANSFORM_ASYNC_UNLOCK.
    bool asynchronous = false;
    bool providesSamples = false;  // allocates its output samples itself
    std::shared_ptr<void> hardwareDevice;  // a VA-API AVBufferRef device, else empty
};

std::shared_ptr<Transform> MakeAvEncoderTransform(AvEncoderConfig config);

}  // namespace Platform::Media

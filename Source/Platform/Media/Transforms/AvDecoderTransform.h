#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Transform.h"

// The H.264 decoder transform over libavcodec's h264 decoder, created by class id
// (CLSID_CMSH264DecoderMFT) or found as a hardware-class entry. It also has the
// codec-control and shutdown facets.
//
// Input forms: MFVideoFormat_H264_ES, and MFVideoFormat_H264 without a length size, take
// Annex-B; MFVideoFormat_H264 with MF_NALU_LENGTH_SET 4 and an avcC record in
// MF_MT_MPEG_SEQUENCE_HEADER takes units behind 4-byte lengths (the record is the
// decoder's extradata).
//
// Low delay (AV_CODEC_FLAG_LOW_DELAY) with one thread or slice threads, since frame
// threads hold pictures back. When the input type has a frame size, NV12 at that size is
// offered at once; otherwise until a picture has been decoded, and whenever a picture's
// size differs from the chosen output type, it asks for an output type
// (MF_E_TRANSFORM_TYPE_NOT_SET, then MF_E_TRANSFORM_STREAM_CHANGE); it offers NV12 only and
// repacks libavcodec's planar output. COMMAND_DRAIN sends the end of stream only while the
// stream reorders pictures (B pictures): libavcodec resumes after it only through a flush,
// which drops the references. Without reordering every picture is out already and the
// stream goes on. Input after an ending drain, COMMAND_FLUSH, and START_OF_STREAM after any
// drain flush the decoder. SET_D3D_MANAGER is refused (E_NOTIMPL) for a device without video
// support. Sample times in 100 ns are the pts.
namespace Platform::Media {

// MFVideoArea as stored in MF_MT_MINIMUM_DISPLAY_APERTURE (16 bytes, little-endian):
// OffsetX {fract u16, value i16}, OffsetY {fract u16, value i16}, cx i32, cy i32.
struct DisplayAperture {
    std::uint16_t offsetXFract = 0;
    std::int16_t offsetX = 0;
    std::uint16_t offsetYFract = 0;
    std::int16_t offsetY = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct AvDecoderConfig {
    int sliceThreads = 1;  // 1: single-threaded
    // What the offered NV12 type says, for tests: a default stride (empty: none, the
    // coded width applies) and a display aperture (empty: none).
    std::optional<std::uint32_t> offeredStride;
    std::optional<DisplayAperture> offeredAperture;
    bool d3d11Aware = true;
    // With a device manager (MFT_MESSAGE_SET_D3D_MANAGER) pictures go into slices of one
    // texture array, bound for decoding; a slice is reused only once its sample is gone.
    std::uint32_t surfaceCount = 8;
    std::uint32_t surfaceFormat = 103;  // DXGI_FORMAT_NV12; tests may ask for another
};

std::shared_ptr<Transform> MakeAvH264DecoderTransform(AvDecoderConfig config = {});

}  // namespace Platform::Media

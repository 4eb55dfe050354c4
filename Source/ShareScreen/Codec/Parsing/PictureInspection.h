#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Protocol/Wire/MediaFrameHeader.h"
#include "Protocol/ShareScreenCodec.h"
#include "VideoBackend/Bitstream/AccessUnit.h"

// Small inspections of received pictures, all safe on any peer bytes: parser faults answer
// "not a key frame", "no parameter sets" or "size unknown".
namespace ShareScreen {

// What the receiver learns of an access unit when it arrives, from one parse; carried with
// the unit through the decode queue so that nothing downstream parses it again.
struct ReceivedPicture {
    std::optional<VideoBackend::AccessUnit> unit;  // the parse, without earlier parameter sets; empty when it failed
    bool randomAccess = false;                     // IsRandomAccessPicture
    std::vector<std::uint8_t> parameterSets;       // ExtractParameterSets
    std::uint64_t frameMarker = 0;                 // ReadFrameMarker
};
ReceivedPicture InspectPicture(ShareScreenCodec codec, const std::uint8_t* data, std::size_t size);
// IsKeyFramePicture of an inspected picture.
bool IsKeyFramePicture(const MediaFrameHeader& header, const ReceivedPicture& picture, const std::uint8_t* data,
                       std::size_t size);
// ReadPictureSize of an inspected picture.
bool ReadPictureSize(ShareScreenCodec codec, const ReceivedPicture& picture, const std::uint8_t* data,
                     std::size_t size, std::uint32_t& width, std::uint32_t& height);

// H.265: IsRandomAccessPicture; otherwise the header's key flag or an IDR slice.
bool IsKeyFramePicture(const MediaFrameHeader& header, const std::uint8_t* data, std::size_t size);
// Every HEVC IRAP picture (CRA, BLA, IDR) and H.264 IDR pictures.
bool IsRandomAccessPicture(ShareScreenCodec codec, const std::uint8_t* data, std::size_t size);
// An H.264 NAL unit of type 5, found behind Annex-B start codes or, when there are none,
// in units with 4-byte big-endian lengths.
bool ContainsH264IdrSlice(const std::uint8_t* data, std::size_t size);
// VPS/SPS/PPS (H.265) or SPS/PPS (H.264); empty when the picture carries no complete set.
std::vector<std::uint8_t> ExtractParameterSets(ShareScreenCodec codec, const std::uint8_t* data, std::size_t size);
// The picture size its parameter sets state.
bool ReadPictureSize(ShareScreenCodec codec, const std::uint8_t* data, std::size_t size, std::uint32_t& width,
                     std::uint32_t& height);

}  // namespace ShareScreen

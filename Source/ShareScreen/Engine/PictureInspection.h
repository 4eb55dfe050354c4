#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/MediaFrameHeader.h"
#include "Protocol/ShareScreenCodec.h"

// Small inspections of received pictures, all safe on any peer bytes: parser faults answer
// "not a key frame", "no parameter sets" or "size unknown".
namespace ShareScreen {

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
// False for the decoder's texts that only mean it waits for more of the stream.
bool IsDecodeFailureText(const std::string& error);

}  // namespace ShareScreen

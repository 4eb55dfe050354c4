// Runs the receiver's picture inspections over arbitrary bytes, as a peer's pictures reach
// them: the first byte picks the codec (odd H.264, even H.265), the rest is the picture.
// Any answer that breaks the functions' own promises traps.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Protocol/Wire/MediaFrameHeader.h"
#include "ShareScreen/Codec/Parsing/PictureInspection.h"

namespace {

using namespace ShareScreen;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ShareScreenCodec codec = (data[0] & 1) != 0 ? ShareScreenCodec::H264 : ShareScreenCodec::H265;
    const std::uint8_t* picture = data + 1;
    const std::size_t pictureSize = size - 1;

    const bool idr = ContainsH264IdrSlice(picture, pictureSize);
    check(pictureSize > 4 || !idr);
    MediaFrameHeader header;
    header.codec = static_cast<std::uint32_t>(codec);
    const bool key = IsKeyFramePicture(header, picture, pictureSize);
    if (codec == ShareScreenCodec::H264) check(key == idr);
    const bool randomAccess = IsRandomAccessPicture(codec, picture, pictureSize);
    if (codec == ShareScreenCodec::H265) check(key == randomAccess);

    const std::vector<std::uint8_t> parameterSets = ExtractParameterSets(codec, picture, pictureSize);
    std::uint32_t width = 7;
    std::uint32_t height = 7;
    if (ReadPictureSize(codec, picture, pictureSize, width, height)) {
        check(width > 0 && height > 0);
    } else {
        check(width == 0 && height == 0);
    }

    // The same bytes as an 'SCRF' payload.
    const std::vector<std::uint8_t> payload(data, data + size);
    const std::uint8_t* framed = nullptr;
    std::size_t framedSize = 0;
    if (ParseMediaFrame(payload, header, framed, framedSize)) {
        check(framed == payload.data() + kMediaFrameHeaderSize && framedSize == payload.size() - kMediaFrameHeaderSize);
        IsKeyFramePicture(header, framed, framedSize);
    }
    return 0;
}

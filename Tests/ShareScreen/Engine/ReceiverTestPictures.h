#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Protocol/Wire/MediaFrameHeader.h"
#include "Support/Video/BitstreamBuilder.h"

// Hand-built H.264 pictures for the receiver's tests: real parameter sets, so the engine's
// inspections read their sizes; the scripted decoder does not look further.
namespace ShareScreen::ReceiverTest {

using Bytes = std::vector<std::uint8_t>;

struct SpsShape {
    std::uint64_t widthInMbsMinus1 = 119;     // 1920
    std::uint64_t heightInMapUnitsMinus1 = 67;  // 1088
    std::uint64_t cropBottom = 4;              // 8 lines: 1080
    std::uint32_t levelIdc = 40;
};

inline Bytes H264KeyFrame(const SpsShape& shape = {}) {
    TestSupport::H264SpsFields fields;
    fields.widthInMbsMinus1 = shape.widthInMbsMinus1;
    fields.heightInMapUnitsMinus1 = shape.heightInMapUnitsMinus1;
    fields.levelIdc = shape.levelIdc;
    if (shape.cropBottom != 0) fields.cropping = std::array<std::uint64_t, 4>{0, 0, 0, shape.cropBottom};
    return TestSupport::annexB({TestSupport::h264Nal(7, TestSupport::h264SpsRbsp(fields)), TestSupport::h264Pps(),
                                TestSupport::h264IdrSlice()});
}

inline Bytes H264NonKeyFrame(std::uint8_t tag = 0) {
    return TestSupport::annexB({TestSupport::h264Nal(1, {0x9A, 0x20, tag, 0x40})});
}

// An 'SCRF' payload: the media frame header, then the picture.
inline Bytes TcpPicture(const Bytes& picture, std::uint32_t sequence, std::uint32_t width, std::uint32_t height,
                        bool keyFrame, ShareScreenCodec codec = ShareScreenCodec::H264) {
    return SerializeMediaFrame(MakeMediaFrameHeader(codec, sequence, width, height, picture.size(), keyFrame),
                               picture);
}

}  // namespace ShareScreen::ReceiverTest

// Reads markers out of arbitrary bytes for both codecs (it must never read outside the input),
// then checks that a marker written in front of the same bytes is the one read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Protocol/Timing/FrameMarker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ShareScreen::ShareScreenCodec;
    ShareScreen::ReadFrameMarker(ShareScreenCodec::H264, data, size);
    ShareScreen::ReadFrameMarker(ShareScreenCodec::H265, data, size);
    if (size < 9) return 0;

    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | data[i];
    const auto codec = (data[8] & 1) != 0 ? ShareScreenCodec::H265 : ShareScreenCodec::H264;
    std::vector<std::uint8_t> unit(data + 9, data + size);
    const bool inserted = ShareScreen::InsertFrameMarker(codec, value, unit);
    if (inserted != (value != 0 && size > 9)) std::abort();
    if (inserted && ShareScreen::ReadFrameMarker(codec, unit.data(), unit.size()) != value) std::abort();
    return 0;
}

#pragma once

#include <cstdint>

namespace ShareScreen {

// The video codec of a share, as carried on the wire. Values from a peer may be anything;
// check them with IsValidShareScreenCodec.
enum class ShareScreenCodec : std::uint32_t {
    H264 = 1,
    H265 = 2,
};

// "H264", "H265", else "Unknown".
const char* ShareScreenCodecName(ShareScreenCodec codec);
bool IsValidShareScreenCodec(ShareScreenCodec codec);

}  // namespace ShareScreen

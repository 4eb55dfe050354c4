#pragma once

#include <cstdint>
#include <string>

#include "Protocol/ShareScreenCodec.h"

namespace Share {

// The format parameters of the offered video payload type. H.264 always names its
// profile-level-id and packetization-mode 1; H.265 main/420/8-bit sends none. Any
// other profile, chroma or depth adds the x-pondrell-* keys.
std::string BuildVideoFmtp(ShareScreen::ShareScreenCodec codec, const std::string& profile, const std::string& chroma,
                           uint32_t bitDepth);

}  // namespace Share

#pragma once

#include <cstdint>
#include <vector>

namespace ShareScreen {

// One size an Extend sender may try. `name` points at a string with static lifetime.
struct StreamResolution {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    const char* name = "";
};

// The sizes to try for an Extend without a negotiated stream format, largest first:
// the tier nearest the request and every smaller tier, each fitted to the request's
// aspect. Empty when either side lies outside 2 to 16384.
std::vector<StreamResolution> BuildResolutionTiers(std::uint32_t width, std::uint32_t height);

}  // namespace ShareScreen

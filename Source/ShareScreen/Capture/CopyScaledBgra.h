#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ShareScreen {

// Rows of BGRA pixels at `sourcePitch` into `image` as packed rows of the target size:
// copied when the sizes agree, else nearest neighbour (target column j takes source
// column sourceWidth x j / targetWidth, rows likewise). Sizes must be positive.
void CopyScaledBgra(const std::uint8_t* source, std::size_t sourcePitch, int sourceWidth, int sourceHeight,
                    int targetWidth, int targetHeight, std::vector<std::uint8_t>& image);

}  // namespace ShareScreen

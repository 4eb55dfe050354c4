// Copying BGRA rows into a packed picture of another size, nearest neighbour.
#include "CopyScaledBgra.h"

#include <cstring>

namespace ShareScreen {

// Fills a packed BGRA picture from pitched rows, either row by row when the sizes agree or pixel
// by pixel with nearest-neighbour sampling. A null source or a size that is not positive empties
// the picture, which callers can test for.
void CopyScaledBgra(const std::uint8_t* source, std::size_t sourcePitch, int sourceWidth, int sourceHeight,
                    int targetWidth, int targetHeight, std::vector<std::uint8_t>& image) {
    if (source == nullptr || sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0) {
        image.clear();
        return;
    }
    const auto targetRow = static_cast<std::size_t>(targetWidth) * 4;
    image.resize(targetRow * static_cast<std::size_t>(targetHeight));
    // Rows are copied singly because the source pitch may be larger than the packed row.
    if (sourceWidth == targetWidth && sourceHeight == targetHeight) {
        for (int row = 0; row < targetHeight; ++row) {
            std::memcpy(image.data() + targetRow * static_cast<std::size_t>(row),
                        source + sourcePitch * static_cast<std::size_t>(row), targetRow);
        }
        return;
    }
    for (int i = 0; i < targetHeight; ++i) {
        // The product is taken in 64 bits and rounds down, so the result stays below sourceHeight:
        // from 1080 to 720 rows, target rows 0, 1, 2 take source rows 0, 1, 3.
        const std::int64_t sourceRow = std::int64_t{sourceHeight} * i / targetHeight;
        const std::uint8_t* from = source + sourcePitch * static_cast<std::size_t>(sourceRow);
        std::uint8_t* to = image.data() + targetRow * static_cast<std::size_t>(i);
        for (int j = 0; j < targetWidth; ++j) {
            const std::int64_t sourceColumn = std::int64_t{sourceWidth} * j / targetWidth;
            std::memcpy(to + std::size_t(j) * 4, from + static_cast<std::size_t>(sourceColumn) * 4, 4);
        }
    }
}

}  // namespace ShareScreen

// Walks the NAL units of an Annex-B buffer split at four-byte start codes.
#include "AnnexB.h"

#include <cstring>

namespace rtc {

namespace {
constexpr std::byte kStartCode[4] = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}};

// Offset of the next start code at or after from, or size when there is none.
std::size_t FindStartCode(const std::byte* data, std::size_t size, std::size_t from) {
    for (std::size_t i = from; i + 4 <= size; ++i) {
        if (data[i + 3] > std::byte{1}) {
            i += 3;  // no start code can end at or before this byte
            continue;
        }
        if (std::memcmp(data + i, kStartCode, 4) == 0) return i;
    }
    return size;
}
}  // namespace

void ForEachNalUnit(std::span<const std::byte> data, const std::function<void(const std::byte*, std::size_t)>& visit) {
    const std::byte* bytes = data.data();
    const std::size_t size = data.size();
    std::size_t start = FindStartCode(bytes, size, 0);
    while (start < size) {
        const std::size_t begin = start + 4;
        const std::size_t end = FindStartCode(bytes, size, begin);
        if (end > begin) visit(bytes + begin, end - begin);
        start = end;
    }
}

}  // namespace rtc

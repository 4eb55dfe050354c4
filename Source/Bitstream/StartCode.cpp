// Finding Annex-B start codes.
#include "Bitstream/StartCode.h"

#include <cstring>

namespace Bitstream {

std::size_t StartCodeLength(std::span<const std::uint8_t> bytes, std::size_t position) {
    const std::size_t size = bytes.size();
    if (position >= size || size - position < 3 || bytes[position] != 0 || bytes[position + 1] != 0) return 0;
    if (bytes[position + 2] == 1) return 3;
    if (size - position >= 4 && bytes[position + 2] == 0 && bytes[position + 3] == 1) return 4;
    return 0;
}

std::size_t NextStartCode(std::span<const std::uint8_t> bytes, std::size_t from) {
    // Every start code ends in 0x01, so look for that byte (memchr is vectorised) and check
    // the zeros in front of it: the first 0x01 that closes a start code at or after `from`
    // gives the earliest one.
    const std::size_t size = bytes.size();
    if (from >= size || size - from < 3) return size;
    const std::uint8_t* data = bytes.data();
    std::size_t at = from + 2;
    while (at < size) {
        const void* found = std::memchr(data + at, 1, size - at);
        if (found == nullptr) break;
        const std::size_t one = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data);
        if (data[one - 1] == 0 && data[one - 2] == 0) {
            return (one >= from + 3 && data[one - 3] == 0) ? one - 3 : one - 2;
        }
        at = one + 1;
    }
    return size;
}

bool FindStartCode(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t& position,
                   std::size_t& length) {
    const std::size_t found = NextStartCode(bytes, from);
    if (found >= bytes.size()) return false;
    position = found;
    length = StartCodeLength(bytes, found);
    return true;
}

}  // namespace Bitstream

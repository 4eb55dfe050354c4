// Finding start codes and splitting Annex-B byte streams into NAL units, within bounds.
#include "AnnexB.h"

#include <cstring>

#include "Failure.h"

namespace VideoBackend::videoNegotiation {

std::size_t startCodeLength(ByteView bytes, std::size_t pos) {
    const std::size_t size = bytes.size();
    if (pos >= size || size - pos < 3 || bytes[pos] != 0 || bytes[pos + 1] != 0) {
        return 0;
    }
    if (bytes[pos + 2] == 1) {
        return 3;
    }
    if (size - pos >= 4 && bytes[pos + 2] == 0 && bytes[pos + 3] == 1) {
        return 4;
    }
    return 0;
}

std::size_t nextStartCode(ByteView bytes, std::size_t from) {
    // Every start code ends in 0x01, so look for that byte (memchr is vectorised) and
    // check the zeros in front of it. The first 0x01 that closes a start code at or
    // after `from` gives the earliest one.
    const std::size_t size = bytes.size();
    const std::uint8_t* data = bytes.data();
    std::size_t at = from + 2;
    while (at < size) {
        const void* found = std::memchr(data + at, 1, size - at);
        if (found == nullptr) {
            break;
        }
        const std::size_t one = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data);
        if (data[one - 1] == 0 && data[one - 2] == 0) {
            return (one >= from + 3 && data[one - 3] == 0) ? one - 3 : one - 2;
        }
        at = one + 1;
    }
    return size;
}

std::vector<ByteView> splitAnnexB(ByteView bytes) {
    if (bytes.empty() || bytes.size() > kMaxAnnexBBytes) {
        throw Failure("unexpected_format");
    }
    std::vector<ByteView> units;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t prefix = startCodeLength(bytes, pos);
        if (prefix == 0 || units.size() == kMaxNalUnits) {
            throw Failure("unexpected_format");
        }
        const std::size_t begin = pos + prefix;
        const std::size_t next = nextStartCode(bytes, begin);
        std::size_t end = next;
        while (end > begin && bytes[end - 1] == 0) {
            --end;
        }
        if (end == begin) {
            throw Failure("unexpected_format");
        }
        units.push_back(bytes.subspan(begin, end - begin));
        pos = next;
    }
    return units;
}

}  // namespace VideoBackend::videoNegotiation

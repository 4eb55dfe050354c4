/*
 * Cuts an Annex-B stream into NAL unit views that point into the caller's bytes, which must
 * therefore outlive them; the start code search is delegated to Bitstream.
 */
#include "VideoBackend/AnnexB.h"

#include "Bitstream/StartCode.h"
#include "VideoBackend/Failure.h"

namespace VideoBackend::videoNegotiation {

std::size_t startCodeLength(ByteView bytes, std::size_t pos) {
    return Bitstream::StartCodeLength(bytes, pos);
}

std::size_t nextStartCode(ByteView bytes, std::size_t from) {
    return Bitstream::NextStartCode(bytes, from);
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
        // Zeros before the next start code are padding, as a NAL unit cannot end in a zero byte:
        // 00 00 01 65 88 00 00 00 00 01 yields 65 88.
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

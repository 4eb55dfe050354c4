#pragma once

#include <cstddef>

#include "ByteOrder.h"

namespace rtc {

struct NalUnit {
    // How NAL units are delimited in a picture handed to or produced by a chain. Only the
    // four-byte Annex-B start code (00 00 00 01) is used.
    enum class Separator { LongStartSequence };
};

// The units of an aggregation packet's payload after its header (H.264 STAP-A, RFC 6184
// 5.7.1; H.265 AP, RFC 7798 4.4.2): a 16-bit size and that many bytes, repeated to the end.
// visit(unit, size) sees every unit in order, and only once the whole aggregate has proved
// well formed: false, with nothing visited, when it is empty, a unit is empty or a size runs
// past the end. Reads nothing outside [units, units + size).
template <typename Visit>
bool ForEachAggregatedUnit(const std::byte* units, std::size_t size, Visit&& visit) {
    if (size == 0) return false;
    for (std::size_t offset = 0; offset < size;) {
        if (size - offset < 2) return false;
        const std::size_t unitSize = ReadU16(units + offset);
        offset += 2;
        if (unitSize == 0 || unitSize > size - offset) return false;
        offset += unitSize;
    }
    for (std::size_t offset = 0; offset < size;) {
        const std::size_t unitSize = ReadU16(units + offset);
        visit(units + offset + 2, unitSize);
        offset += 2 + unitSize;
    }
    return true;
}

}  // namespace rtc

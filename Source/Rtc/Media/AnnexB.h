#pragma once

#include <cstddef>
#include <functional>
#include <span>

namespace rtc {

// Calls visit(begin, size) for every NAL unit of an Annex-B buffer delimited by the
// four-byte start code 00 00 00 01, in order. Bytes before the first start code and
// empty units are skipped.
void ForEachNalUnit(std::span<const std::byte> data, const std::function<void(const std::byte*, std::size_t)>& visit);

}  // namespace rtc

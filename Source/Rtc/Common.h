#pragma once

#include <cstddef>
#include <vector>

namespace rtc {

using byte = std::byte;
using binary = std::vector<std::byte>;

}  // namespace rtc

#pragma once

#include <cstdint>

namespace Platform::Power {

// The area's Win32 code for a failed sd-bus call (its negative errno, where sd-bus has
// already turned a D-Bus error name into an errno): a time-out or a silent service 1460,
// a refusal 5, a missing bus or service 2, anything else 31.
std::uint32_t Win32FromBusResult(int result);

}  // namespace Platform::Power

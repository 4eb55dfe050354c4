#pragma once

#include <cstdint>
#include <string>

#include "Common/UniqueFd.h"

namespace DisplayHelper {

// Makes the listening socket at `path`: its folder is created root-owned 0755 where
// missing, and refused (5) when another user owns it or others may write to it; a
// leftover socket there is removed only when it is a socket owned by root (anything else
// at the path makes the bind fail); the socket is made 0666 so any local user may connect,
// and the caller check decides who is served. 0 with the listener, 5 for a folder refused,
// else 1720.
std::uint32_t OpenEndpoint(const std::string& path, Tools::UniqueFd& listener);

}  // namespace DisplayHelper

#pragma once

#include <string>

namespace Platform::Crypt {

// A random version 4 UUID from the system's random source, as 36 lower-case characters
// ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx"). Empty when the source gives fewer than
// 16 bytes.
std::string NewUuidV4();

}  // namespace Platform::Crypt

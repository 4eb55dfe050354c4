#pragma once

#include <string>

namespace Screen {

// 32 lower-case hexadecimal digits: two draws of a 64-bit Mersenne twister seeded with one
// value of std::random_device, each as 16 digits. Made at every start, never stored.
std::string GenerateInstanceId();

// The name peers and the user see for this computer: the host name up to its first '.',
// or "Linux PC" when it is empty or cannot be read.
std::string LocalDeviceName();
std::string LocalDeviceNameFrom(const std::string& hostName);

// The program's version as built; "unknown" when none was given.
std::string ProductVersion();

const char* YesNo(bool value);

// "[Pondrell Screen][UI] " + text.
void LogUi(const std::string& text);

}  // namespace Screen

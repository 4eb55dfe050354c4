#pragma once

#include <cstdint>
#include <string>

namespace DisplayService {

inline constexpr char kUnitName[] = "PondrellScreenDisplay.service";
inline constexpr char kUnitFolder[] = "/etc/systemd/system";

// The service's unit: runs programPath as root, Type=notify, restarted 3 s after a failure,
// its whole control group stopped with it.
std::string UnitFileText(const std::string& programPath);

// Writes the unit into folder by a temporary file, fsync and rename, mode 0644, so a reader
// sees the old unit or the new one, never a part. 0 or a Win32 code.
std::uint32_t WriteUnitFile(const std::string& folder, const std::string& programPath);

}  // namespace DisplayService

#pragma once

#include <string>
#include <string_view>

// The machine-wide configuration, the stand-in for HKEY_LOCAL_MACHINE: a settings file that
// only root may change.
namespace Platform::Settings {

inline constexpr char kMachineConfigurationPath[] = "/etc/PondrellScreen/machine.conf";
inline constexpr char kVirtualDisplayDriverSection[] = "SOFTWARE\\Brindlewick\\VirtualDisplayDriver";
inline constexpr char kVddPathValue[] = "VDDPATH";
inline constexpr char kDefaultVirtualDisplayDriverFolder[] = "/var/lib/VirtualDisplayDriver";
// Characters a string value may hold, the terminating NUL of a 32768-character buffer aside.
inline constexpr std::size_t kMaxMachineStringChars = 32767;

// Reads a string value as RegGetValueW(RRF_RT_REG_SZ) would, with its codes: 0; 2 when the
// file, section or value is missing; 1630 for a value of another type; 234 when the text
// is longer than kMaxMachineStringChars; 13 when the file is unparsable; 5 when the file is
// a symbolic link, not a regular file, not owned by root, or writable by group or others;
// otherwise the open or read error through Win32FromErrno.
int ReadMachineString(const std::string& path, std::string_view section, std::string_view name,
                      std::string& value);

// The virtual display driver's folder: VDDPATH, or the fixed fallback when the value (or its
// file or section) is missing or empty. 0, or the code of any other failure to read it.
int ReadVirtualDisplayDriverFolder(const std::string& path, std::string& folder);

}  // namespace Platform::Settings

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace DriverInstaller {

// The driver package the installer creates the virtual display driver's device from: a text
// file in the INF format, of which the installer reads what it checks. The one that ships
// with the program:
//
//   [Version]
//   Signature="$Windows NT$"            ; or "$Chicago$"
//   Class=Display
//   ClassGuid={4d36e968-e325-11ce-bfc1-08002be10318}   ; optional; if given, the Display class
//   [Manufacturer]
//   %Provider%=Models                   ; the first field names a models section
//   [Models]
//   %DriverName%=VirtualDisplay, Root\ZelVDD   ; driver name = install section, hardware IDs...
//   [Strings]
//   Provider="Pondrell Screen"
//   DriverName="Virtual Display Driver"
//
// Lines end with LF or CR LF; ';' starts a comment outside double quotes; "[name]" opens a
// section (a name seen twice continues it); any other line is an entry "key = value" or a
// value alone, the value a comma-separated list of fields. A field in double quotes keeps
// commas and ';' and writes a quote as two; an unquoted field or key has its %token% replaced
// by the [Strings] entry of that name ("%%" is one '%'). Section names, keys and tokens
// compare without regard to ASCII case. The install section is not read: the driver's
// session half ships inside the program.

// The driver's name in a package: the description the program looks for on the device's
// display adapter, so a package naming another driver would install a device no share finds.
inline constexpr char kVirtualDisplayDriverName[] = "Virtual Display Driver";
inline constexpr char kVirtualDisplayHardwareId[] = "Root\\ZelVDD";
// The shipped package's file name, beside the programs.
inline constexpr char kDriverPackageFileName[] = "VirtualDisplayDriver.inf";

// Larger files are no package of this driver (the shipped one is under 1 KiB).
inline constexpr std::size_t kMaxPackageBytes = 64 * 1024;

// The failures of reading a package, with the Windows setup API's numbers.
inline constexpr std::uint32_t kErrorGeneralSyntax = 0xE0000003;      // a line that is not INF
inline constexpr std::uint32_t kErrorWrongInfStyle = 0xE0000100;      // no [Version] of a Display INF
inline constexpr std::uint32_t kErrorNoCompatibleDrivers = 0xE0000228;  // no driver for the hardware ID
inline constexpr std::uint32_t kErrorFileTooLarge = 223;

// 0 when the package text installs the driver named driverName (compared exactly) for
// hardwareId (compared without regard to case); else kErrorGeneralSyntax, kErrorWrongInfStyle
// or kErrorNoCompatibleDrivers.
std::uint32_t CheckDriverPackageText(std::string_view text, std::string_view hardwareId,
                                     std::string_view driverName);

// The same for the file at path: 2 when no regular file is there (a folder, a FIFO), the
// open's Win32 code, or 223 beyond kMaxPackageBytes, before its text is read.
std::uint32_t CheckDriverPackage(const std::string& path, std::string_view hardwareId, std::string_view driverName);

}  // namespace DriverInstaller

// What the driver installer's results mean, in the words it prints.
#include "DriverInstaller/ResultText.h"

#include "Common/ExitCode.h"
#include "DriverInstaller/DriverPackage.h"
#include "Platform/Devices/SetupApi.h"

namespace DriverInstaller {
namespace {

// InstallCommand builds a command for the user to run from this name, so it has to match the file
// name of the installed executable.
constexpr char kProgramName[] = "PondrellDriverInstaller";

// Joined with a plain slash, so a programFolder of "." yields a path relative to the current
// folder.
std::string ShippedPackage(const std::string& programFolder) {
    return programFolder + "/" + kDriverPackageFileName;
}

std::string InstallCommand(const std::string& programFolder) {
    return programFolder + "/" + kProgramName + " " + ShippedPackage(programFolder);
}

// The words in why follow directly after the package name, so each caller passes a predicate such
// as "is larger than ...", without a full stop.
std::string NotThisPackage(const std::string& package, const std::string& why, const std::string& programFolder) {
    return package + " " + why + "; nothing was changed. The package that ships with the program is " +
           ShippedPackage(programFolder);
}

}  // namespace

std::string InstallerUsage(const std::string& programFolder) {
    return std::string("usage: ") + kProgramName + " <driver package> | --check | --help\n" +
           "Creates the virtual display driver's device from the driver package, left switched off until a "
           "share needs it (run as root); --check tells whether the device is installed.\n"
           "The package that ships with the program: " + ShippedPackage(programFolder) + "\n";
}

std::string ExplainInstallerResult(std::uint32_t result, const std::vector<std::string>& args,
                                   const std::string& programFolder) {
    // Stays empty unless there is exactly one argument, so front() is not reached on an empty
    // list. The text for 87, the result for a wrong argument count, does not use it.
    const std::string package = args.size() == 1 ? args.front() : std::string();
    const bool check = package == "--check";
    switch (result) {
    case 0:
        return "installed: the virtual display device has its driver and stays switched off until a share needs it";
    case 3010:
        return "installed, switched off: restart the computer to finish the driver installation";
    case 183:
        // A check changes nothing by nature, so only an install attempt is told that nothing was
        // changed.
        return "installed already: a virtual display device with its driver exists" +
               std::string(check ? "" : "; nothing was changed");
    case 1168:
        return "no virtual display device is installed; create it as root with: " + InstallCommand(programFolder);
    case 87:
        return std::string("expects one argument: ") + kProgramName + " <driver package> | --check | --help";
    case 2:
        // With "--check" there is no package path to name, so the break leads to the general
        // "failed:" text below the switch.
        if (check) break;
        return "no such driver package file: " + package + "; the one that ships with the program is " +
               ShippedPackage(programFolder);
    case 5:
        return std::string("access denied: the device registry ") + Platform::Devices::kDefaultRegistryFolder +
               " takes changes from root only; run the installer as root";
    // This and the next three cases refuse the package itself; they share NotThisPackage, so each
    // message also points to the package that does fit.
    case kErrorFileTooLarge:
        return NotThisPackage(package, "is larger than a driver package may be (64 KiB)", programFolder);
    case kErrorGeneralSyntax:
        return NotThisPackage(package, "is not a driver package: a line is neither a [section], an entry nor a comment",
                              programFolder);
    case kErrorWrongInfStyle:
        return NotThisPackage(package, "is not a display driver package: it needs a [Version] section with a "
                              "Signature and Class=Display", programFolder);
    case kErrorNoCompatibleDrivers:
        return NotThisPackage(package, std::string("installs no driver named \"") + kVirtualDisplayDriverName +
                                           "\" for hardware ID " + kVirtualDisplayHardwareId,
                              programFolder);
    default:
        break;
    }
    // Reached by codes without a case of their own and by 2 from a check.
    return "failed: " + Tools::Win32ErrorText(result) + " from the device registry or the driver installation";
}

}  // namespace DriverInstaller

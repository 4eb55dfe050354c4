#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace DriverInstaller {

// The usage that --help prints, several lines; programFolder is where the installer and the
// shipped driver package lie.
std::string InstallerUsage(const std::string& programFolder);

// The line after "result=": what the result of a run on args means and, where the user has
// something to do, what.
std::string ExplainInstallerResult(std::uint32_t result, const std::vector<std::string>& args,
                                   const std::string& programFolder);

}  // namespace DriverInstaller

#pragma once

#include <cstdint>
#include <string>

namespace DisplayService {

// The usage that --help prints, several lines.
std::string ServiceUsage();

// The line after "result=87" for a command line it does not take.
std::string WrongArgumentsText();

// The line after "result=": what the result of a run means and, where the user has something
// to do, what. option: "--install", "--stop", "--uninstall", or empty for the service's own
// run; program: the service program's path; installPrefix: where --install takes it from.
std::string ExplainServiceResult(const std::string& option, std::uint32_t result, const std::string& program,
                                 const std::string& installPrefix);

}  // namespace DisplayService

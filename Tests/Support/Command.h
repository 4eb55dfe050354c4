#pragma once

#include <string>
#include <vector>

namespace TestSupport {

struct CommandResult {
    int exitCode = -1;   // -1 when the program could not be run or was killed
    std::string output;  // stdout
    std::string errors;  // stderr
};

// Runs a program (looked up in PATH) with the given arguments, no shell, and waits for it.
CommandResult RunCommand(const std::vector<std::string>& argv);

// Runs it and throws std::runtime_error with the command and its output unless it exits 0.
std::string RunCommandOrThrow(const std::vector<std::string>& argv);

}  // namespace TestSupport

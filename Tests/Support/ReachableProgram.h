#pragma once

#include <filesystem>

#include "Support/TempFolder.h"

namespace TestSupport {

// A copy of a built program that every user may run, for tests that start it as another
// user: the build lies in the checkout, which may be under a folder only its owner can enter
// (as one that mktemp -d makes). Removed with the object. Throws std::runtime_error when the
// copy cannot be made.
class ReachableProgram {
public:
    explicit ReachableProgram(const std::filesystem::path& program);

    const std::filesystem::path& Path() const { return path_; }

private:
    TempFolder folder_{"pondrell-program"};
    std::filesystem::path path_;
};

}  // namespace TestSupport

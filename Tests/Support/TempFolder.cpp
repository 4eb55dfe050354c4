/*
 * Makes a uniquely named folder in the system's temporary directory and deletes its whole tree on
 * destruction, ignoring errors because a destructor must not throw.
 */
#include "Support/TempFolder.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace TestSupport {

TempFolder::TempFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("TempFolder: cannot make " + pattern);
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace TestSupport

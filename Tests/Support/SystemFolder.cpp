// Machine folders made when missing, as their usual maker would.
#include "Support/SystemFolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace TestSupport {

void EnsureSystemFolder(const std::filesystem::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) {
        // mkdir drops the bits the umask names, and the sticky bit on some systems.
        if (::chmod(path.c_str(), mode) != 0) {
            throw std::runtime_error("cannot set the mode of " + path.string() + ": " + std::strerror(errno));
        }
        return;
    }
    const int error = errno;
    struct stat status {};
    // Another test may have made it meanwhile.
    if (error == EEXIST && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return;
    throw std::runtime_error("cannot make the folder " + path.string() + ": " + std::strerror(error));
}

}  // namespace TestSupport

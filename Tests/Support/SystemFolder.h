#pragma once

#include <sys/types.h>

#include <filesystem>

namespace TestSupport {

// A folder of the machine that a fixture mounts over or writes into, made when it is missing
// as the package or server that usually makes it would: owned by the caller (root) with
// `mode`, whatever the umask. A fresh machine lacks those that only an earlier run leaves,
// such as /tmp/.X11-unix, which an X server makes on its first start. An existing folder is
// left as it is. Throws std::runtime_error when the path cannot be a folder.
void EnsureSystemFolder(const std::filesystem::path& path, mode_t mode);

}  // namespace TestSupport

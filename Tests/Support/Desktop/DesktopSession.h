#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace TestSupport {

// The XDG folders of a program run as in a user's desktop session ("run", "state" and
// "config" under `folder`, mode 0700), made before the program starts.
inline void MakeSessionFolders(const std::filesystem::path& folder) {
    for (const char* name : {"run", "state", "config"}) {
        std::filesystem::create_directory(folder / name);
        ::chmod((folder / name).c_str(), 0700);
    }
}

// The start of the program's command line: "env" with its X display, session bus and the
// folders of MakeSessionFolders.
inline std::vector<std::string> SessionEnvironment(const std::filesystem::path& folder, const std::string& display,
                                                   const std::string& busAddress) {
    return {
        "env",
        "DISPLAY=" + display,
        "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
        "XDG_RUNTIME_DIR=" + (folder / "run").string(),
        "XDG_STATE_HOME=" + (folder / "state").string(),
        "XDG_CONFIG_HOME=" + (folder / "config").string(),
    };
}

}  // namespace TestSupport

#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

// Everything the program's day log files hold so far, in the state folder of
// MakeSessionFolders; empty before the first file is written.
inline std::string SessionDayLogs(const std::filesystem::path& folder) {
    std::string text;
    const auto logs = folder / "state" / "PondrellScreen" / "Logs";
    if (!std::filesystem::exists(logs)) return text;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        std::ifstream in(entry.path());
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
}

}  // namespace TestSupport

#include <cstdio>
#include <exception>

#include "Logging/Logger.h"
#include "Platform/Text/Utf.h"

// Placeholder entry until the tray application exists: the logger and the network layer
// are built, discovery, sharing and the tray are not.
int main() {
    const std::string folder = Platform::Text::WideToUtf8(Logging::GetLogDirectory());
    try {
        Logging::GetLogger();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Pondrell Screen: logging is off (%s): set XDG_STATE_HOME or HOME.\n",
                     error.what());
    }
    Logging::Log("[Pondrell Screen][App] started; discovery, sharing and the tray are not built yet");
    std::printf("Pondrell Screen log folder: %s\n", folder.empty() ? "(none)" : folder.c_str());
    std::puts("Pondrell Screen: discovery, screen sharing and the tray are not built yet, so there is nothing to share. Exiting.");
    return 0;
}

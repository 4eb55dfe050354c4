#include <cstdio>
#include <exception>

#include "Logging/Logger.h"
#include "Platform/Text/Utf.h"

// Placeholder entry: only the logger exists so far.
int main() {
    const std::string folder = Platform::Text::WideToUtf8(Logging::GetLogDirectory());
    try {
        Logging::GetLogger();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Pondrell Screen: logging is off (%s): set XDG_STATE_HOME or HOME.\n",
                     error.what());
    }
    Logging::Log("[Pondrell Screen][App] started; the network layer is not built yet");
    std::printf("Pondrell Screen log folder: %s\n", folder.empty() ? "(none)" : folder.c_str());
    std::puts("Pondrell Screen: the network layer is not built yet, so there is nothing to share. Exiting.");
    return 0;
}

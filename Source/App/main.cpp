#include <cstdio>
#include <exception>

#include "Logging/Logger.h"
#include "Platform/Http/HttpsPost.h"
#include "Platform/Text/Utf.h"

// Placeholder entry until the tray application exists: the logger, the network layer and
// discovery are built as libraries, sharing and the tray are not.
int main() {
    Platform::Http::GlobalInit();
    const std::string folder = Platform::Text::WideToUtf8(Logging::GetLogDirectory());
    try {
        Logging::GetLogger();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Pondrell Screen: logging is off (%s): set XDG_STATE_HOME or HOME.\n",
                     error.what());
    }
    Logging::Log("[Pondrell Screen][App] started; sharing and the tray are not built yet");
    std::printf("Pondrell Screen log folder: %s\n", folder.empty() ? "(none)" : folder.c_str());
    std::puts("Pondrell Screen: discovery is built as a library, but screen sharing and the tray are not built yet, so nothing is advertised or shared. Exiting.");
    return 0;
}

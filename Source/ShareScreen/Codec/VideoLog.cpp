// The log line of the encoder and decoder sessions.
#include "VideoLog.h"

#include "Logging/Logger.h"

namespace ShareScreen {

void LogVideo(const std::string& text) {
    Logging::Log("[Pondrell Screen][Video] " + text + "\r\n");
}

}  // namespace ShareScreen

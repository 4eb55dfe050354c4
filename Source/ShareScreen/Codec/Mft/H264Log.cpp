// The log line of the H.264 encoder, decoder and their transform plumbing.
#include "H264Log.h"

#include "Logging/Logger.h"

namespace ShareScreen {

void LogH264(const std::string& text) {
    Logging::Log("[Pondrell Screen][ShareScreen] " + text + "\r\n");
}

}  // namespace ShareScreen

/*
 * Maps a request stage to the name of a WinHTTP call; None or an unlisted value gives an empty
 * text.
 */
#include "Platform/Http/WinHttpErrors.h"

namespace Platform::Http {

const char* StageName(Stage stage) {
    switch (stage) {
        case Stage::Open: return "WinHttpOpen";
        case Stage::SendRequest: return "WinHttpSendRequest";
        case Stage::ReceiveResponse: return "WinHttpReceiveResponse";
        case Stage::None: break;
    }
    return "";
}

}  // namespace Platform::Http

// A peer's payload is read without any exception escaping; an accepted message is written
// back, and that text reads again and writes the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Protocol/Negotiation/VideoNegotiationJson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    ShareScreen::VideoNegotiationMessage message;
    std::string reason;
    if (!ShareScreen::ParseVideoNegotiationMessage(bytes, message, &reason)) {
        if (reason != "invalid_schema" && reason != "Invalid JSON value/schema") std::abort();
        return 0;
    }
    const std::vector<std::uint8_t> written = ShareScreen::SerializeVideoNegotiationMessage(message);
    if (written.empty()) return 0;  // longer than the limit once written out in full
    ShareScreen::VideoNegotiationMessage again;
    if (!ShareScreen::ParseVideoNegotiationMessage(written, again, &reason)) std::abort();
    if (!(again.configuration == message.configuration)) std::abort();
    if (ShareScreen::SerializeVideoNegotiationMessage(again) != written) std::abort();
    return 0;
}

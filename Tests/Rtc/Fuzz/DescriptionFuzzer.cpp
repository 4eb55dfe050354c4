// Reads a peer's description, writes it back, answers it. The only exception text from a
// peer may cause is the reader's own. Whatever we write, offer or answer, our reader must
// accept (within its size bounds) and read back to the same text: a peer's bytes must never
// make us send a description that no reader takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "Rtc/Sdp/OfferAnswer.h"

namespace {

// The reader's bounds: 64 KiB, 1000 lines, 4096 bytes a line.
bool WithinReaderBounds(const std::string& sdp) {
    if (sdp.size() > 65536) return false;
    size_t lines = 0;
    size_t start = 0;
    while (start < sdp.size()) {
        size_t end = sdp.find('\n', start);
        if (end == std::string::npos) end = sdp.size();
        if (end - start > 4096 + 1 || ++lines > 1000) return false;
        start = end + 1;
    }
    return true;
}

// Reads text we wrote; it must be accepted whenever it fits the bounds.
bool ReadBack(const std::string& sdp, rtc::Description::Type type, std::string& regenerated) {
    try {
        regenerated = rtc::Description(sdp, type).generateSdp();
        return true;
    } catch (const std::invalid_argument&) {
        if (WithinReaderBounds(sdp)) std::abort();
        return false;
    }
}

rtc::LocalTransport Local() {
    return rtc::LocalTransport{
        .iceUfrag = "Uf7q",
        .icePwd = "Pw9xPw9xPw9xPw9xPw9xPw9x",
        .fingerprint =
            "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9",
        .candidate = rtc::Candidate("candidate:1 1 UDP 2015363327 ::1 50000 typ host"),
        .maxMessageSize = 524304};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::optional<rtc::Description> offer;
    try {
        offer.emplace(input, rtc::Description::Type::Offer);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    const std::string written = offer->generateSdp();
    std::string again;
    if (ReadBack(written, rtc::Description::Type::Offer, again)) {
        if (again != written) std::abort();
    }
    try {
        const std::string answer = rtc::BuildAnswer(*offer, Local()).generateSdp();
        if (ReadBack(answer, rtc::Description::Type::Answer, again)) {
            if (again != answer) std::abort();
        }
    } catch (const std::invalid_argument&) {
        // an offer with nothing this side can accept
    }
    return 0;
}

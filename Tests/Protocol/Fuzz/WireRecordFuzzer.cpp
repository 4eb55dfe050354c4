// Feeds arbitrary bytes to every binary wire record reader. A record that parses must
// write back to exactly the same bytes; anything else (or a crash) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Protocol/Wire/CursorMessages.h"
#include "Protocol/Wire/MediaFrameHeader.h"
#include "Protocol/Wire/MediaHandshake.h"
#include "Protocol/Wire/RtpV2Signal.h"
#include "Protocol/Wire/ScreenCommand.h"
#include "Protocol/Wire/WireMessage.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Aborts instead of using assert, so the check also holds in builds with NDEBUG, and the fuzzer
// keeps the input that caused it.
void Expect(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void FuzzScreenCommand(const Bytes& bytes) {
    ShareScreen::ScreenCommand command;
    if (ShareScreen::ParseScreenCommand(bytes, command)) {
        Expect(ShareScreen::SerializeScreenCommand(command) == bytes);
    }
}

// The same bytes go to both cursor readers, one after the other. Neither result affects the other,
// so an input may exercise one, both or neither.
void FuzzCursor(const Bytes& bytes) {
    ShareScreen::ShareScreenCursorState state;
    if (ShareScreen::ParseCursorState(bytes, state)) {
        Expect(ShareScreen::SerializeCursorState(state) == bytes);
    }
    ShareScreen::ShareScreenCursorImage image;
    if (ShareScreen::ParseCursorImage(bytes, image)) {
        const Bytes written = ShareScreen::SerializeCursorImage(image);
        // Images over the send limit are read from peers but never written.
        Expect(image.png.size() > ShareScreen::kCursorImageMaxSentPngSize ? written.empty() : written == bytes);
    }
}

void FuzzMediaHandshake(const Bytes& bytes) {
    Share::MediaHandshake handshake;
    if (Share::ParseMediaHandshake(bytes, handshake)) {
        Expect(Share::SerializeMediaHandshake(handshake) == bytes);
    }
}

// The payload comes back as a pointer into the input, not as a copy, so it must begin right after
// the header and is valid only while the bytes live. Writing the header with that payload must
// rebuild the whole input.
void FuzzMediaFrame(const Bytes& bytes) {
    ShareScreen::MediaFrameHeader header;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (ShareScreen::ParseMediaFrame(bytes, header, data, size)) {
        Expect(data == bytes.data() + ShareScreen::kMediaFrameHeaderSize);
        Expect(ShareScreen::SerializeMediaFrame(header, Bytes(data, data + size)) == bytes);
    }
}

// The reason is part of the contract: it stays empty when the signal parses and must be filled in
// when it is refused, so a caller can report every refusal.
void FuzzRtpV2Signal(const Bytes& bytes) {
    ShareScreen::ShareScreenRtpSignal signal;
    std::string reason;
    if (ShareScreen::ParseRtpV2Signal(bytes, signal, &reason)) {
        Expect(reason.empty());
        Expect(ShareScreen::SerializeRtpV2Signal(signal) == bytes);
    } else {
        Expect(!reason.empty());
    }
}

void FuzzWireMessage(const Bytes& bytes) {
    std::uint32_t type = 0;
    Bytes payload;
    if (Share::ParseWireMessage(bytes, type, payload)) {
        Expect(Share::SerializeWireMessage(type, payload) == bytes);
    }
}

}  // namespace

// Each input is tried as every kind of record, since nothing in it says which is meant. The
// helpers keep no state between calls, so a failing input can be replayed alone. An empty input is
// passed on as an empty vector.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes bytes(data, data + size);
    FuzzScreenCommand(bytes);
    FuzzCursor(bytes);
    FuzzMediaHandshake(bytes);
    FuzzMediaFrame(bytes);
    FuzzRtpV2Signal(bytes);
    FuzzWireMessage(bytes);
    return 0;
}

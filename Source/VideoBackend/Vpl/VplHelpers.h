#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include <vpl/mfx.h>

#include "Json/JsonValue.h"
#include "VideoBackend/Color/ChromaFormat.h"
#include "VideoBackend/Bitstream/VideoFormat.h"

namespace VideoBackend::windows::video {

class VplSession;

// Throws "<step> status=<status>" for errors and for partial acceleration; other
// warnings pass.
void checkVplStatus(mfxStatus status, const char* step);

using VplClock = std::function<std::chrono::steady_clock::time_point()>;

// Waits in 10 ms slices until the operation finishes, the stop token is set or the
// deadline passes; throws on anything but success. `now` is replaceable for tests.
void syncVplOperation(const VplSession& session, mfxSyncPoint syncPoint, std::stop_token stop,
                      std::chrono::steady_clock::time_point deadline,
                      const VplClock& now = std::chrono::steady_clock::now);

// Nanoseconds to the 90 kHz clock, rounded to the nearest tick.
std::uint64_t toVplTicks(std::uint64_t nanoseconds);

mfxU32 vplFourCc(ChromaFormat chroma);
mfxU16 vplChromaFormat(ChromaFormat chroma);

// Codec, profile and chroma of a format description; only 8-bit pictures are accepted.
VideoFormat vplFormatFromDescription(const JsonValue& description);

}  // namespace VideoBackend::windows::video

// The video information panel's text for one picture.
#include "VideoInfo.h"

#include <cstdarg>
#include <cstdio>

namespace ShareScreen {

namespace {

// The shortest span over which the refresh rate is averaged, and also the time between routine
// rebuilds of the text.
constexpr double kRateWindowSeconds = 0.5;
// Sixty seconds in microseconds: a longer delay is shown as N/A, since it points to mismatched
// clocks rather than to a slow stream.
constexpr double kMaxDelayUs = 60'000'000.0;

void Append(std::wstring& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::wstring& text, const char* format, ...) {
    char buffer[64];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the whole text would need, or a negative number on error. The
    // loop below therefore also stops at 63 characters, and appends nothing after an error.
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // Numbers and ASCII labels only: each byte is one character.
    for (int i = 0; i < length && i < static_cast<int>(sizeof buffer) - 1; ++i) text += static_cast<wchar_t>(buffer[i]);
}

// Any unknown or empty value falls through to 4:2:0, matching the default in VideoInfo.
const wchar_t* ChromaName(const std::string& chroma) {
    if (chroma == "444") return L"4:4:4";
    if (chroma == "422") return L"4:2:2";
    return L"4:2:0";
}

}  // namespace

// Counts the picture first and decides about rebuilding afterwards, so pictures answered from the
// cache still enter the rate. A change of size, codec or network alone does not force a rebuild;
// it shows up with the next one.
std::wstring FormatVideoInfoText(VideoInfoTextCache& cache, std::uint64_t sequence, std::uint32_t width,
                                 std::uint32_t height, const VideoInfo& record,
                                 std::chrono::steady_clock::time_point now) {
    if (sequence == 0 || sequence == cache.lastSequence) return cache.text;
    if (cache.windowStart == std::chrono::steady_clock::time_point{}) cache.windowStart = now;
    cache.lastSequence = sequence;
    ++cache.framesInWindow;
    const double elapsed = std::chrono::duration<double>(now - cache.windowStart).count();
    if (!cache.text.empty() && elapsed < kRateWindowSeconds && record.keyFrameBytes == cache.keyFrameBytes) {
        return cache.text;
    }
    // For example, 30 pictures counted over 0.5 s give 60.0 FPS. A rebuild inside the window keeps
    // the previous rate, which is 0, shown as N/A, until the first window has run its length.
    if (elapsed >= kRateWindowSeconds) cache.fps = static_cast<double>(cache.framesInWindow) / elapsed;

    // The times become doubles before subtracting because the unsigned fields would wrap where a
    // difference is negative; the range checks below rely on seeing the sign.
    const double nowUs = static_cast<double>(
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
    const double capture = static_cast<double>(record.captureTimeUs);
    const double offset = static_cast<double>(record.clockOffsetUs);
    // With now at 3,040,000, capture at 5,000,000 and an offset of 2,000,000, the delay is 40,000
    // µs, shown as 40.0 ms.
    const double captureDelay = nowUs - capture + offset;
    const double receiveDelay = static_cast<double>(record.receiveTimeUs) - capture + offset;

    std::wstring text = L"Resolution  ";
    Append(text, "%u x %u", width, height);
    text += L"\nCodec       ";
    text += record.codec == 2 ? L"H.265" : L"H.264";
    text += L" (";
    text += record.hardware ? L"HW" : L"SW";
    text += L")\nColor       ";
    text += ChromaName(record.chroma);
    text += L" / 8-bit\nProtocol    ";
    text += record.protocol;
    text += L"\nNetwork     ";
    text += record.network;
    text += L"\nRefresh     ";
    if (cache.fps > 0) {
        Append(text, "%.1f FPS", cache.fps);
    } else {
        text += L"N/A";
    }
    text += L"\nReceive delay  ";
    if (record.captureTimeUs != 0 && record.receiveTimeUs != 0 && record.clockOffsetValid &&
        static_cast<double>(record.receiveTimeUs) <= nowUs && receiveDelay >= 0 && receiveDelay <= kMaxDelayUs) {
        Append(text, "%.1f ms", receiveDelay / 1000);
    } else {
        text += L"N/A";
    }
    text += L"\nCapture delay  ";
    if (record.captureTimeUs != 0 && record.clockOffsetValid && captureDelay >= 0 && captureDelay <= kMaxDelayUs) {
        Append(text, "%.1f ms", captureDelay / 1000);
    } else {
        text += L"N/A";
    }
    text += L"\nI Frame size  ";
    // Units are decimal: 45,300 bytes read 45.30 KB, and 1,000,000 bytes read 1.00 MB.
    if (record.keyFrameBytes == 0) {
        text += L"N/A";
    } else if (record.keyFrameBytes >= 1'000'000) {
        Append(text, "%.2f MB", static_cast<double>(record.keyFrameBytes) / 1'000'000);
    } else {
        Append(text, "%.2f KB", static_cast<double>(record.keyFrameBytes) / 1000);
    }

    cache.keyFrameBytes = record.keyFrameBytes;
    cache.text = text;
    // The window restarts only when its rate has been taken. A rebuild caused by a new key-frame
    // size leaves the count and the start running, so it does not shorten the average.
    if (elapsed >= kRateWindowSeconds) {
        cache.framesInWindow = 0;
        cache.windowStart = now;
    }
    return text;
}

}  // namespace ShareScreen

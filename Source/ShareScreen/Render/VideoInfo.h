#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ShareScreen {

// What the video information panel shows of one picture, filled by the decode worker
// before the picture is queued.
struct VideoInfo {
    std::int32_t codec = 1;  // 2: H.265; anything else: H.264
    bool hardware = false;
    std::string chroma = "420";  // "444", "422"; anything else counts as 4:2:0
    // The sender's capture time, microseconds of its clock; 0 unknown.
    std::uint64_t captureTimeUs = 0;
    bool clockOffsetValid = false;
    // captureTimeUs − clockOffsetUs is the capture time on the local steady clock.
    std::int64_t clockOffsetUs = 0;
    // Local steady-clock microseconds at which the picture arrived; 0 unknown.
    std::uint64_t receiveTimeUs = 0;
    std::wstring protocol = L"N/A";
    std::wstring network = L"N/A";
    std::uint64_t keyFrameBytes = 0;  // 0 unknown
};

// The panel's text between rebuilds, with the presentation-rate window (render thread).
struct VideoInfoTextCache {
    std::chrono::steady_clock::time_point windowStart{};  // epoch: unset
    std::uint64_t lastSequence = 0;
    std::uint64_t framesInWindow = 0;
    std::uint64_t keyFrameBytes = 0;
    double fps = 0;
    std::wstring text;

    void Reset() { *this = VideoInfoTextCache{}; }
};

// The nine-line panel text for picture number `sequence`; rebuilt at most every 0.5 s or
// when the key-frame size changes, otherwise the cached text. Sequence 0 or the last one
// formatted gives the cached text (possibly empty) and counts nothing.
std::wstring FormatVideoInfoText(VideoInfoTextCache& cache, std::uint64_t sequence, std::uint32_t width,
                                 std::uint32_t height, const VideoInfo& record,
                                 std::chrono::steady_clock::time_point now);

}  // namespace ShareScreen

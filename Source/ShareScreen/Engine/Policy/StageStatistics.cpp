// One pipeline stage's rolling window of rates and times, and its log line.
#include "StageStatistics.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace ShareScreen {

namespace {
// Gathers frame counts, bytes, times and gaps for one pipeline stage, one Add call per frame. Add
// refreshes the snapshot as the window fills and returns true when the window closes, after which
// the sums start again. FormatStageLine turns such a snapshot into text.
constexpr double kWindowSeconds = 2.0;

double MillisecondsBetween(StageStatistics::TimePoint from, StageStatistics::TimePoint to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}
}  // namespace

bool StageStatistics::Add(TimePoint now, std::uint64_t bytes, double valueMs, StageStatisticsSnapshot& out) {
    if (!windowStart_) windowStart_ = now;
    if (lastFrame_) {
        const double gap = MillisecondsBetween(*lastFrame_, now);
        sumGapMs_ += gap;
        maxGapMs_ = std::max(maxGapMs_, gap);
        ++gapCount_;
    }
    lastFrame_ = now;
    ++frames_;
    ++totalFrames_;
    bytes_ += bytes;
    // A negative time adds nothing to the sum, but its frame still counts in the average's
    // divisor.
    sumValueMs_ += std::max(0.0, valueMs);

    const double elapsed = MillisecondsBetween(*windowStart_, now) / 1000.0;
    // The frame that opens the first window has no elapsed time, so the rates are not divided by
    // zero and the snapshot keeps its earlier values. Later, 2500000 bytes over 2 s give 10 mbps.
    if (elapsed > 0) {
        snapshot_.fps = frames_ / elapsed;
        snapshot_.mbps = static_cast<double>(bytes_) * 8 / elapsed / 1000 / 1000;
        snapshot_.avgMs = sumValueMs_ / frames_;
        snapshot_.avgGapMs = gapCount_ != 0 ? sumGapMs_ / gapCount_ : 0;
        snapshot_.maxGapMs = maxGapMs_;
        snapshot_.frames = frames_;
        snapshot_.total = totalFrames_;
    }
    out = snapshot_;
    if (elapsed < kWindowSeconds) return false;
    // The last frame's time and the total are kept, so the gap across the boundary counts in the
    // next window.
    windowStart_ = now;
    frames_ = 0;
    bytes_ = 0;
    sumValueMs_ = 0;
    sumGapMs_ = 0;
    maxGapMs_ = 0;
    gapCount_ = 0;
    return true;
}

void StageStatistics::Reset() { *this = StageStatistics{}; }

std::string FormatFixed(double value, int decimals) {
    // The first call only measures the text; the buffer then gets one more byte for the
    // terminator, which the returned string leaves out.
    const int length = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    if (length <= 0) return {};
    std::vector<char> text(static_cast<std::size_t>(length) + 1);
    std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    return std::string(text.data(), static_cast<std::size_t>(length));
}

std::string FormatStageLine(const char* name, const StageStatisticsSnapshot& snapshot, std::uint64_t bytes,
                            double valueMs, const std::string& details) {
    std::string line = std::string(name) + " fps=" + FormatFixed(snapshot.fps, 1) +
                       " frames=" + std::to_string(snapshot.frames) + " total=" + std::to_string(snapshot.total);
    // The bytes and valueMs arguments only choose whether a field appears; the printed figures
    // come from the snapshot. A negative valueMs leaves out avgMs.
    if (bytes != 0) line += " mbps=" + FormatFixed(snapshot.mbps, 2);
    if (valueMs >= 0) line += " avgMs=" + FormatFixed(snapshot.avgMs, 2);
    line += " avgGapMs=" + FormatFixed(snapshot.avgGapMs, 2) + " maxGapMs=" + FormatFixed(snapshot.maxGapMs, 2);
    if (!details.empty()) line += " " + details;
    return line;
}

}  // namespace ShareScreen

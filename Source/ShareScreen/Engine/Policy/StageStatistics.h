#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ShareScreen {

struct StageStatisticsSnapshot {
    double fps = 0;
    double mbps = 0;
    double avgMs = 0;
    double avgGapMs = 0;
    double maxGapMs = 0;
    std::uint32_t frames = 0;
    std::uint64_t total = 0;
};

// One pipeline stage's rolling 2-second window. Not locked: the engine's statsMutex
// guards every window.
class StageStatistics {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Records one frame; `out` receives the snapshot. True when the window was 2 s or
    // longer: the figures are then due for the log and a new window begins. A negative
    // valueMs counts 0.
    bool Add(TimePoint now, std::uint64_t bytes, double valueMs, StageStatisticsSnapshot& out);
    void Reset();
    StageStatisticsSnapshot Snapshot() const { return snapshot_; }

private:
    std::optional<TimePoint> windowStart_;
    std::uint32_t frames_ = 0;
    std::uint64_t bytes_ = 0;
    double sumValueMs_ = 0;
    double sumGapMs_ = 0;
    double maxGapMs_ = 0;
    std::uint32_t gapCount_ = 0;
    std::optional<TimePoint> lastFrame_;  // kept across windows
    std::uint64_t totalFrames_ = 0;
    StageStatisticsSnapshot snapshot_;
};

// Fixed notation with that many decimals.
std::string FormatFixed(double value, int decimals);

// The stage's log line: "<name> fps=.. frames=.. total=.." then " mbps=" when this record
// had bytes, " avgMs=" when its valueMs was 0 or more, the gaps and the details.
std::string FormatStageLine(const char* name, const StageStatisticsSnapshot& snapshot, std::uint64_t bytes,
                            double valueMs, const std::string& details);

}  // namespace ShareScreen

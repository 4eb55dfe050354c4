#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace ShareScreen {

// The render window's debounced report of its client size: every size change arms a
// 150 ms deadline; when it passes, a valid size that differs from the last accepted one
// is offered to the callback. Pure: the caller passes "now".
class FrameSizeDebounce {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::milliseconds kDelay{150};

    void Arm(TimePoint now) { mDeadline = now + kDelay; }
    void Disarm() { mDeadline.reset(); }
    std::optional<TimePoint> Deadline() const { return mDeadline; }

    // The timer fired: true (and disarmed) once the deadline has passed.
    bool Fire(TimePoint now);
    // After Fire: whether this client size is to be offered to the callback.
    bool ShouldReport(std::int64_t width, std::int64_t height) const;
    void Accepted(std::uint32_t width, std::uint32_t height);
    void Reset();

private:
    std::optional<TimePoint> mDeadline;
    std::uint32_t mReportedWidth = 0;
    std::uint32_t mReportedHeight = 0;
};

}  // namespace ShareScreen

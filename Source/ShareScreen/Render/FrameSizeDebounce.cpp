// The render window's debounced report of its client size.
#include "FrameSizeDebounce.h"

#include "Protocol/Negotiation/ShareScreenConfig.h"

namespace ShareScreen {

// Arm sets the deadline, Fire consumes it once, ShouldReport filters the measured size, and
// Accepted stores the size that later calls are compared with.
bool FrameSizeDebounce::Fire(TimePoint now) {
    if (!mDeadline || now < *mDeadline) return false;
    mDeadline.reset();
    return true;
}

bool FrameSizeDebounce::ShouldReport(std::int64_t width, std::int64_t height) const {
    // The range check must precede the casts, since 4294967296 would otherwise truncate to 0.
    if (width < 0 || height < 0 || width > UINT32_MAX || height > UINT32_MAX) return false;
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    return IsValidResolution(w, h) && !(w == mReportedWidth && h == mReportedHeight);
}

void FrameSizeDebounce::Accepted(std::uint32_t width, std::uint32_t height) {
    mReportedWidth = width;
    mReportedHeight = height;
}

// With 0×0 stored, the next valid size counts as new.
void FrameSizeDebounce::Reset() {
    mDeadline.reset();
    mReportedWidth = mReportedHeight = 0;
}

}  // namespace ShareScreen

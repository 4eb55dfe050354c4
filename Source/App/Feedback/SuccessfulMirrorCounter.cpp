// Counting successful mirrors until the one-time feedback prompt is due.
#include "SuccessfulMirrorCounter.h"

namespace Screen {
namespace {

constexpr std::uint64_t kPromptAfterMirrors = 5;

}  // namespace

SuccessfulMirrorCounter::SuccessfulMirrorCounter(Load load, Save save)
    : load_(std::move(load)), save_(std::move(save)) {}

bool SuccessfulMirrorCounter::RecordSuccessfulMirror() {
    std::lock_guard lock(mutex_);
    std::uint64_t count = 0;
    bool shown = false;
    // Once due, the prompt waits to be shown and nothing more is counted.
    if (!load_(count, shown) || shown || count >= kPromptAfterMirrors) return false;
    ++count;
    const bool promptNow = count == kPromptAfterMirrors;
    return save_(count, false) && promptNow;
}

bool SuccessfulMirrorCounter::IsPromptDue() {
    std::lock_guard lock(mutex_);
    std::uint64_t count = 0;
    bool shown = false;
    return load_(count, shown) && !shown && count >= kPromptAfterMirrors;
}

bool SuccessfulMirrorCounter::MarkPromptShown() {
    std::lock_guard lock(mutex_);
    std::uint64_t count = 0;
    bool shown = false;
    if (!load_(count, shown)) return false;
    return shown || save_(count, true);
}

bool SuccessfulMirrorCounter::WasPromptShown() {
    std::lock_guard lock(mutex_);
    std::uint64_t count = 0;
    bool shown = false;
    return load_(count, shown) && shown;
}

}  // namespace Screen

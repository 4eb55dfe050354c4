// Counting successful mirrors until the one-time feedback prompt is due.
#include "SuccessfulMirrorCounter.h"

#include <limits>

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
    if (!load_(count, shown) || shown) return false;
    if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
    const bool promptNow = count == kPromptAfterMirrors;
    return save_(count, promptNow) && promptNow;
}

bool SuccessfulMirrorCounter::WasPromptShown() {
    std::lock_guard lock(mutex_);
    std::uint64_t count = 0;
    bool shown = false;
    return load_(count, shown) && shown;
}

}  // namespace Screen

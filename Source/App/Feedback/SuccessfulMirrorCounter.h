#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace Screen {

// Counts finished successful mirrors for this user and says when the one-time feedback
// prompt is due: when the count becomes 5. The prompt stays due until it is marked shown, so
// a prompt the program could not show (it was quitting) is shown by a later start; once it
// is due nothing more is counted. Any thread; calls are serialised on the counter's own
// mutex.
class SuccessfulMirrorCounter {
public:
    // load(count, shown) and save(count, shown) read and store both values at once; false
    // on failure. A value that was never stored loads as 0 / false.
    using Load = std::function<bool(std::uint64_t& count, bool& shown)>;
    using Save = std::function<bool(std::uint64_t count, bool shown)>;

    SuccessfulMirrorCounter(Load load, Save save);

    // True exactly when this call made the prompt due and the count was saved. A failed read
    // or a value of an unexpected type writes nothing; a failed save leaves the prompt for a
    // later mirror.
    bool RecordSuccessfulMirror();
    // Due and not shown yet: an earlier run made it due and could not show it.
    bool IsPromptDue();
    // The prompt was put before the user; it is never due again. False when that could not
    // be saved.
    bool MarkPromptShown();
    bool WasPromptShown();

private:
    Load load_;
    Save save_;
    std::mutex mutex_;
};

}  // namespace Screen

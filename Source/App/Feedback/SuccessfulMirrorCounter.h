#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace Screen {

// Counts finished successful mirrors for this user and says when the one-time feedback
// prompt is due: exactly when the count becomes 5. Once the prompt was due nothing more is
// counted. Any thread; calls are serialised on the counter's own mutex.
class SuccessfulMirrorCounter {
public:
    // load(count, shown) and save(count, shown) read and store both values at once; false
    // on failure. A value that was never stored loads as 0 / false.
    using Load = std::function<bool(std::uint64_t& count, bool& shown)>;
    using Save = std::function<bool(std::uint64_t count, bool shown)>;

    SuccessfulMirrorCounter(Load load, Save save);

    // True exactly when this call made the prompt due and both values were saved. A failed
    // read or a value of an unexpected type writes nothing; a failed save leaves the prompt
    // due for a later mirror.
    bool RecordSuccessfulMirror();
    bool WasPromptShown();

private:
    Load load_;
    Save save_;
    std::mutex mutex_;
};

}  // namespace Screen

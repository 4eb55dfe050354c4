#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Logging {

class ILogger;

// Bounds one kind of log line that another host can cause at will (a datagram or connection
// ignored, refused or rejected): the first few pass as they are, then at most one a minute,
// which says how many were left out since the last one that passed. Each quiet minute earns
// one of the first few back, so a kind that was quiet for a while logs as usual again. A line
// that passes also takes its room in the day file's part for such lines
// (ILogger::TakeLimitedRoom); without room it is left out and counted like the others. The
// owner of the kind keeps it as a member; thread-safe and cheap enough to ask for every packet
// of a flood.
class LineLimit {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kDefaultBurst = 5;
    static constexpr std::chrono::seconds kDefaultInterval{60};

    // `logger`: the one the lines go to, which outlives this; none for the process logger.
    explicit LineLimit(std::size_t burst = kDefaultBurst, Clock::duration interval = kDefaultInterval,
                       ILogger* logger = nullptr);
    LineLimit(const LineLimit&) = delete;
    LineLimit& operator=(const LineLimit&) = delete;

    // The line to log now (text, and " leftOut=N" when lines were left out before it), or
    // nothing when this one is left out. `text` is what the caller would have logged.
    std::optional<std::string> Pass(const std::string& text);
    std::optional<std::string> Pass(const std::string& text, Clock::time_point now);

private:
    bool TakeRoom(std::size_t bytes) const;

    const Clock::duration interval_;
    const Clock::duration most_;  // what the burst is worth
    ILogger* const logger_;
    std::mutex mutex_;
    Clock::duration earned_;      // under mutex_: time worth lines, at most most_
    std::optional<Clock::time_point> last_;
    std::uint64_t leftOut_ = 0;   // since the last line that passed
};

// One LineLimit per kind, for an owner with several kinds of such lines, e.g. a connection's
// events by name; each kind's limit is made with its first line. Kinds are the owner's own
// texts (LineKind of a line the program wrote, at most), never text that came from the
// network; kinds beyond kMaxKinds share one limit all the same, so that memory stays bounded
// whatever text a kind is made from. Thread-safe.
class LineLimits {
public:
    static constexpr std::size_t kMaxKinds = 256;

    explicit LineLimits(std::size_t burst = LineLimit::kDefaultBurst,
                        LineLimit::Clock::duration interval = LineLimit::kDefaultInterval, ILogger* logger = nullptr);
    LineLimits(const LineLimits&) = delete;
    LineLimits& operator=(const LineLimits&) = delete;

    // As LineLimit::Pass, on the limit of `kind`.
    std::optional<std::string> Pass(std::string_view kind, const std::string& text);

private:
    const std::size_t burst_;
    const LineLimit::Clock::duration interval_;
    ILogger* const logger_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<LineLimit>, std::less<>> limits_;  // under mutex_
    LineLimit overflow_;  // the kinds beyond kMaxKinds
};

// The kind of a whole log line, for bounds on lines that are not written with a kind of their
// own: its text up to its first value (the first '=' or digit), at most kMaxLineKind bytes of
// it. "[Pondrell Screen][ShareScreen] StopReceiver enter receiving=NO" is of the kind
// "[Pondrell Screen][ShareScreen] StopReceiver enter receiving".
inline constexpr std::size_t kMaxLineKind = 96;
std::string_view LineKind(std::string_view line);

}  // namespace Logging

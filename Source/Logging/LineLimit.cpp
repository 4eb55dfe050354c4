// The bounds on kinds of log lines that other hosts can cause at will.
#include "Logging/LineLimit.h"

#include <algorithm>

namespace Logging {

LineLimit::LineLimit(std::size_t burst, Clock::duration interval)
    : interval_(interval), most_(interval * static_cast<Clock::rep>(burst)), earned_(most_) {}

std::optional<std::string> LineLimit::Pass(const std::string& text) { return Pass(text, Clock::now()); }

std::optional<std::string> LineLimit::Pass(const std::string& text, Clock::time_point now) {
    std::uint64_t leftOut = 0;
    {
        std::lock_guard lock(mutex_);
        // Each interval earns one line, up to the burst: a kind that was quiet for a while gets
        // its first few lines again, a flood one a minute.
        if (last_ && now > *last_) earned_ = std::min(most_, earned_ + (now - *last_));
        if (!last_ || now > *last_) last_ = now;
        if (earned_ < interval_) {
            ++leftOut_;
            return std::nullopt;
        }
        earned_ -= interval_;
        leftOut = leftOut_;
        leftOut_ = 0;
    }
    if (leftOut == 0) return text;
    // The caller's text may end with the line's CRLF; the count goes before it.
    std::string line = text;
    std::size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
    line.insert(end, " leftOut=" + std::to_string(leftOut));
    return line;
}

LineLimits::LineLimits(std::size_t burst, LineLimit::Clock::duration interval) : burst_(burst), interval_(interval) {}

std::optional<std::string> LineLimits::Pass(std::string_view kind, const std::string& text) {
    LineLimit* limit = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto found = limits_.find(kind);
        if (found == limits_.end()) {
            found = limits_.emplace(std::string(kind), std::make_unique<LineLimit>(burst_, interval_)).first;
        }
        limit = found->second.get();  // never removed while this object lives
    }
    return limit->Pass(text);
}

}  // namespace Logging

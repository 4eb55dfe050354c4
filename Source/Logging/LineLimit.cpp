// The bounds on kinds of log lines that other hosts can cause at will.
#include "Logging/LineLimit.h"

#include <algorithm>

#include "Logging/Logger.h"

namespace Logging {

LineLimit::LineLimit(std::size_t burst, Clock::duration interval, ILogger* logger)
    : interval_(interval), most_(interval * static_cast<Clock::rep>(burst)), logger_(logger), earned_(most_) {}

bool LineLimit::TakeRoom(std::size_t bytes) const {
    if (logger_ == nullptr) return TakeLimitedRoom(bytes);
    try {
        return logger_->TakeLimitedRoom(bytes);
    } catch (...) {
        return true;  // as the process logger's free function: the line's Log fails alike
    }
}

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
    std::string line = text;
    std::size_t end = line.size();
    // The caller's text may end with the line's CRLF; the count goes before it.
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
    if (leftOut != 0) {
        const std::string count = " leftOut=" + std::to_string(leftOut);
        line.insert(end, count);
        end += count.size();
    }
    // Asked outside the lock: the logger's lock may wait for the disk, and the flood's other
    // lines need only this limit's. A line without room is left out as well, and the next line
    // that gets room carries the count. It keeps what it took of the rate, so that a flood still
    // asks the logger at most once an interval.
    if (!TakeRoom(end)) {
        std::lock_guard lock(mutex_);
        leftOut_ += leftOut + 1;
        return std::nullopt;
    }
    return line;
}

LineLimits::LineLimits(std::size_t burst, LineLimit::Clock::duration interval, ILogger* logger)
    : burst_(burst), interval_(interval), logger_(logger), overflow_(burst, interval, logger) {}

std::optional<std::string> LineLimits::Pass(std::string_view kind, const std::string& text) {
    LineLimit* limit = &overflow_;
    {
        std::lock_guard lock(mutex_);
        auto found = limits_.find(kind);
        if (found != limits_.end()) {
            limit = found->second.get();  // never removed while this object lives
        } else if (limits_.size() < kMaxKinds) {
            limit = limits_.emplace(std::string(kind), std::make_unique<LineLimit>(burst_, interval_, logger_))
                        .first->second.get();
        }
    }
    return limit->Pass(text);
}

std::string_view LineKind(std::string_view line) {
    const std::size_t value = line.find_first_of("=0123456789\r\n");
    return line.substr(0, std::min({value, line.size(), kMaxLineKind}));
}

}  // namespace Logging

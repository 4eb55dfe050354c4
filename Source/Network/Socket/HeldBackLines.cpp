// The log lines about a connection kept back by bounds until a share makes them its own.
#include "HeldBackLines.h"

namespace Network {

void HeldBackLines::Keep(std::string line, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    lines_.push_back({std::move(line), now});
    if (lines_.size() > kept_) {
        lines_.pop_front();
        ++dropped_;
    }
}

std::vector<std::string> HeldBackLines::Take(Clock::time_point now) {
    std::deque<Line> lines;
    std::uint64_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        lines.swap(lines_);
        std::swap(dropped, dropped_);
    }
    std::vector<std::string> taken;
    if (lines.empty()) return taken;
    if (dropped > 0) {
        const std::string& first = lines.front().text;
        // The first kept line's tag names whose lines were left out.
        const std::size_t tagEnd = first.find("] ");
        const std::string tag = tagEnd == std::string::npos ? "" : first.substr(0, tagEnd + 2);
        taken.push_back(tag + "lines held back and not kept count=" + std::to_string(dropped) + "\r\n");
    }
    for (Line& line : lines) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - line.kept).count();
        std::string text = std::move(line.text);
        std::size_t end = text.size();
        while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
        text.insert(end, " heldBackMs=" + std::to_string(waited));
        taken.push_back(std::move(text));
    }
    return taken;
}

}  // namespace Network

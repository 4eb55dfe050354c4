#pragma once

#include <functional>
#include <optional>
#include <string>

namespace Logging {

class LineLimits;

// The lines of work that another host began at will, whoever writes them: while a LineScope
// lives on a thread, every line that thread hands to Log (the work's own, a component's it calls,
// a connection's) passes `bounds` first, by its LineKind. A line they leave out goes to
// `leftOut` instead of the log, e.g. to be kept back for a share the user may yet consent to.
// The owner opens one around the handling of what another host sent while it is not a share's
// own; a scope opened inside another stands in for it until it ends. Lines of other threads
// (a worker the work started) are not the scope's.
class LineScope {
public:
    using LeftOut = std::function<void(const std::string& line)>;

    // `bounds` outlives the scope; `leftOut` may be empty (the line is then dropped).
    LineScope(LineLimits& bounds, LeftOut leftOut);
    ~LineScope();
    LineScope(const LineScope&) = delete;
    LineScope& operator=(const LineScope&) = delete;

    // What Log writes of `message` on this thread: as it is without a scope, else as the scope's
    // bounds let it pass (nothing when they leave it out).
    static std::optional<std::string> Pass(const std::string& message);

private:
    LineLimits& bounds_;
    const LeftOut leftOut_;
    LineScope* const outer_;
};

}  // namespace Logging

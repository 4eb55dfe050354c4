#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Logging {

class LineLimits;

// The lines of work that another host began at will, whoever writes them: while a LineScope
// lives on a thread, every line that thread hands to Log (the work's own, a component's it calls,
// a connection's) passes `bounds` first, by its LineKind. A line they leave out goes to
// `leftOut` instead of the log, e.g. to be kept back for a share the user may yet consent to.
// The owner opens one around the handling of what another host sent while it is not a share's
// own; a scope opened inside another stands in for it until it ends. Lines of other threads are
// not the scope's, unless the work carries it there: a thread it starts or work it queues for
// another thread takes Current() along and opens a scope of it there (LineScope(Carried)).
class LineScope {
public:
    using LeftOut = std::function<void(const std::string& line)>;
    // The bounds and hand-off of a scope, as work carries them to another thread.
    class Bounds;
    // Empty: no scope to carry.
    using Carried = std::shared_ptr<const Bounds>;

    // `leftOut` may be empty (the line is then dropped).
    LineScope(std::shared_ptr<LineLimits> bounds, LeftOut leftOut);
    // The scope `carried` was taken from, on this thread too; an empty one opens none, and the
    // thread's lines stay as they were.
    explicit LineScope(Carried carried);
    ~LineScope();
    LineScope(const LineScope&) = delete;
    LineScope& operator=(const LineScope&) = delete;

    // The innermost scope of this thread, to carry to work that goes on elsewhere for it; empty
    // without one.
    static Carried Current();

    // What Log writes of `message` on this thread: as it is without a scope, else as the scope's
    // bounds let it pass (nothing when they leave it out).
    static std::optional<std::string> Pass(const std::string& message);

private:
    const Carried bounds_;
    LineScope* const outer_;
};

}  // namespace Logging

// The bounds that a thread's lines pass while it works for another host at will.
#include "Logging/LineScope.h"

#include "Logging/LineLimit.h"

namespace Logging {

namespace {
// The innermost scope of this thread; none while a scope's own bounds and hand-off run, so
// that what they log is written as it is.
thread_local LineScope* current = nullptr;
}  // namespace

LineScope::LineScope(LineLimits& bounds, LeftOut leftOut)
    : bounds_(bounds), leftOut_(std::move(leftOut)), outer_(current) {
    current = this;
}

LineScope::~LineScope() { current = outer_; }

std::optional<std::string> LineScope::Pass(const std::string& message) {
    LineScope* const scope = current;
    if (scope == nullptr) return message;
    current = nullptr;
    struct Restore {
        LineScope* scope;
        ~Restore() { current = scope; }
    } restore{scope};
    std::optional<std::string> line = scope->bounds_.Pass(LineKind(message), message);
    if (!line && scope->leftOut_) scope->leftOut_(message);
    return line;
}

}  // namespace Logging

// The bounds that a thread's lines pass while it works for another host at will.
#include "Logging/LineScope.h"

#include <utility>

#include "Logging/LineLimit.h"

namespace Logging {

class LineScope::Bounds {
public:
    Bounds(std::shared_ptr<LineLimits> limits, LeftOut leftOut)
        : limits_(std::move(limits)), leftOut_(std::move(leftOut)) {}

    std::optional<std::string> Pass(const std::string& message) const {
        std::optional<std::string> line = limits_->Pass(LineKind(message), message);
        if (!line && leftOut_) leftOut_(message);
        return line;
    }

private:
    const std::shared_ptr<LineLimits> limits_;
    const LeftOut leftOut_;
};

namespace {
// The innermost scope of this thread; none while a scope's own bounds and hand-off run, so
// that what they log is written as it is.
thread_local LineScope* current = nullptr;
}  // namespace

LineScope::LineScope(std::shared_ptr<LineLimits> bounds, LeftOut leftOut)
    : LineScope(bounds ? std::make_shared<const Bounds>(std::move(bounds), std::move(leftOut)) : nullptr) {}

LineScope::LineScope(Carried carried) : bounds_(std::move(carried)), outer_(current) {
    if (bounds_) current = this;
}

LineScope::~LineScope() {
    if (bounds_) current = outer_;
}

LineScope::Carried LineScope::Current() { return current ? current->bounds_ : nullptr; }

std::optional<std::string> LineScope::Pass(const std::string& message) {
    LineScope* const scope = current;
    if (scope == nullptr) return message;
    current = nullptr;
    struct Restore {
        LineScope* scope;
        ~Restore() { current = scope; }
    } restore{scope};
    return scope->bounds_->Pass(message);
}

}  // namespace Logging

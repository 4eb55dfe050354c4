#pragma once

#include <string_view>

// Stands in for the debugger output channel: a side channel that no user sees by default.
namespace Platform::Debug {

class IDebugSink {
public:
    virtual ~IDebugSink() = default;
    // Called from any thread, possibly at once from several; must not throw.
    virtual void Write(std::string_view text) noexcept = 0;
};

// Passes text to the installed sink; with none installed, writes it to stderr when the
// environment has PONDRELL_DEBUG_OUTPUT=1 and drops it otherwise. Never throws.
void Output(std::string_view text) noexcept;

// Installs `sink` (nullptr restores the default) and returns the previous one. The caller
// keeps the sink alive until it has been replaced and no Output call can still reach it.
IDebugSink* SetSink(IDebugSink* sink) noexcept;

// Installs a sink for one scope, then puts the previous one back.
class ScopedSink {
public:
    explicit ScopedSink(IDebugSink& sink) noexcept : previous_(SetSink(&sink)) {}
    ~ScopedSink() { SetSink(previous_); }
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

private:
    IDebugSink* previous_;
};

}  // namespace Platform::Debug

/*
 * Routes debug text to one process-wide sink, or to stderr when no sink is installed and the
 * environment asks for it. The sink pointer is atomic, so it can be swapped while other threads
 * are writing.
 */
#include "Platform/Debug/DebugOutput.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Platform::Debug {

namespace {

// Plain atomics only: Output may run from threads that outlive static destruction.
std::atomic<IDebugSink*> g_sink{nullptr};

bool StderrEnabled() noexcept {
    // The environment is read once, on first use; later changes to the variable have no effect.
    static const bool enabled = [] {
        const char* value = std::getenv("PONDRELL_DEBUG_OUTPUT");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

void WriteToStderr(std::string_view text) noexcept {
    // write may accept only part of the text, so the loop goes on with the rest. Other errors drop
    // what remains.
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void Output(std::string_view text) noexcept {
    if (IDebugSink* sink = g_sink.load(std::memory_order_acquire)) {
        sink->Write(text);
    } else if (StderrEnabled()) {
        WriteToStderr(text);
    }
}

IDebugSink* SetSink(IDebugSink* sink) noexcept { return g_sink.exchange(sink, std::memory_order_acq_rel); }

}  // namespace Platform::Debug

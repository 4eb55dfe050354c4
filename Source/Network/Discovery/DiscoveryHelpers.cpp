// Discovery's logging with de-duplication, text conversions and endpoint comparisons.
#include "DiscoveryHelpers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "Logging/LineLimit.h"
#include "Network/Socket/SocketHelpers.h"
#include "Platform/Text/Utf.h"

namespace Network {

// Turns discovery's messages into log lines and supplies the conversions and comparisons that go
// with them. A de-duplicated message first passes a memory of the last text logged under its key,
// then the overflow limit if that memory was emptied recently, then the caller's limit for its
// kind, and only what is left reaches the log. The memory and the overflow limit are shared by the
// whole process, while the per-kind limits belong to the caller.
void LogDiscovery(const std::string& text) {
    LogLine("Discovery", text);
}

bool DiscoveryLogMemory::Remember(const std::string& key, const std::string& text) {
    return Check(key, text, Clock::now()) != Verdict::Repeat;
}

// A known key never counts as overflowing: a changed text replaces the old one and is New even
// just after the memory was emptied.
DiscoveryLogMemory::Verdict DiscoveryLogMemory::Check(const std::string& key, const std::string& text,
                                                      Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = lastText_.find(key);
    if (found != lastText_.end()) {
        if (found->second == text) {
            return Verdict::Repeat;
        }
        found->second = text;
        return Verdict::New;
    }
    // Bounds the memory when keys keep changing. Emptying it makes texts logged before look
    // unseen, so for kOverflowWindow afterwards unknown keys are reported as Overflowing and the
    // caller can throttle the repeats.
    if (lastText_.size() >= kMaxKeys) {
        lastText_.clear();
        emptied_ = now;
    }
    lastText_[key] = text;
    return emptied_ && now - *emptied_ < kOverflowWindow ? Verdict::Overflowing : Verdict::New;
}

// The text is remembered before any limit is applied, so a line a limit holds back counts as a
// repeat next time.
void LogDiscoveryOnce(const std::string& key, const std::string& text, Logging::LineLimits* limits) {
    // Deliberately leaked: a detached thread may still log while static destructors run.
    static DiscoveryLogMemory* const memory = new DiscoveryLogMemory;
    static Logging::LineLimit* const overflow = new Logging::LineLimit;
    std::optional<std::string> line;
    switch (memory->Check(key, text, DiscoveryLogMemory::Clock::now())) {
        case DiscoveryLogMemory::Verdict::Repeat:
            return;
        case DiscoveryLogMemory::Verdict::New:
            line = text;
            break;
        case DiscoveryLogMemory::Verdict::Overflowing:
            line = overflow->Pass(text);
            break;
    }
    if (line && limits != nullptr) {
        // Limited by kind rather than by full key, so many keys with one prefix share one
        // allowance.
        line = limits->Pass(DiscoveryLineKind(key), *line);
    }
    if (line) {
        LogDiscovery(*line);
    }
}

void LogDiscoveryLimited(Logging::LineLimits& limits, std::string_view kind, const std::string& text) {
    if (const auto line = limits.Pass(kind, text)) {
        LogDiscovery(*line);
    }
}

// Keeps the colon: "conflict:ab:1" gives "conflict:". The result points into the key, so it must
// not outlive it.
std::string_view DiscoveryLineKind(std::string_view key) {
    const auto colon = key.find(':');
    return colon == std::string_view::npos ? key : key.substr(0, colon + 1);
}

// Counts from an arbitrary start, so only differences between two readings mean anything.
double SteadySeconds() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count();
}

std::wstring Utf8ToWide(const std::string& narrow) {
    return Platform::Text::Utf8ToWide(narrow);
}

std::string WideToUtf8(const std::wstring& wide) {
    return Platform::Text::WideToUtf8(wide);
}

std::string StripScope(const std::string& address) {
    return address.substr(0, address.find('%'));
}

// A scope written into the address text is ignored and the numeric scopeId decides: "fe80::1%4"
// equals "fe80::1" when port and scopeId match.
bool IsSameEndpoint(const NetworkEndpoint& a, const NetworkEndpoint& b) {
    return StripScope(a.address) == StripScope(b.address) && a.port == b.port && a.scopeId == b.scopeId;
}

bool ContainsEndpoint(const std::vector<NetworkEndpoint>& list, const NetworkEndpoint& endpoint) {
    return std::any_of(list.begin(), list.end(),
                       [&endpoint](const NetworkEndpoint& item) { return IsSameEndpoint(item, endpoint); });
}

bool IsSameEndpointSet(const std::vector<NetworkEndpoint>& a, const std::vector<NetworkEndpoint>& b) {
    return a.size() == b.size() && std::all_of(a.begin(), a.end(), [&b](const NetworkEndpoint& item) {
               return ContainsEndpoint(b, item);
           });
}

// For example, fe80::1 with scope 4 and port 7000 gives "[fe80::1%4]:7000"; scope 0 is left out.
std::string EndpointText(const NetworkEndpoint& endpoint) {
    std::string text = "[" + (endpoint.address.empty() ? std::string("unknown") : endpoint.address);
    if (endpoint.scopeId != 0) {
        text += "%" + std::to_string(endpoint.scopeId);
    }
    return text + "]:" + std::to_string(endpoint.port);
}

std::string FormatMilliseconds(double milliseconds) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", milliseconds);
    return buffer;
}

}  // namespace Network

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "ProbeResult.h"

// The probes' result cache: one per process, shared by every thread that probes. Its
// mutex is held only for a look-up or a store, never while probing, so two threads that
// probe the same format both run and the later store wins.
namespace VideoBackend::windows::video {

struct ProbeCacheEntry {
    std::chrono::steady_clock::time_point storedAt;
    ProbeResult result;
};

class ProbeCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // How long an outcome, failures included, answers for the hardware.
    static constexpr std::chrono::seconds kFreshFor{30};
    // Only encode keys vary (one per share size), so a full cache means sizes come and
    // go; emptying it keeps it small without tracking ages.
    static constexpr std::size_t kMaxEntries = 96;

    // `clock` empty: the steady clock.
    explicit ProbeCache(Clock clock = {});

    // The stored result when it is younger than kFreshFor.
    std::optional<ProbeResult> lookup(const std::string& key) const;
    // Stores now, replacing an older entry; first empties the cache when it holds more
    // than kMaxEntries.
    void store(const std::string& key, const ProbeResult& result);
    std::size_t size() const;

    // The process's cache, created on first use.
    static ProbeCache& process();

private:
    std::chrono::steady_clock::time_point now() const;

    Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, ProbeCacheEntry> entries_;
};

// "enc:" or "dec:", codec, ":", chroma text, ":", width "x" height; for example
// "enc:h265:444:1920x1080". Decode keys always carry 3840x2160.
std::string probeCacheKey(bool encode, const VideoFormat& format, std::uint32_t width, std::uint32_t height);

}  // namespace VideoBackend::windows::video

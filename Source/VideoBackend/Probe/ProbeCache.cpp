// The process's cache of probe outcomes, kept 30 s each.
#include "ProbeCache.h"

namespace VideoBackend::windows::video {

ProbeCache::ProbeCache(Clock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point ProbeCache::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<ProbeResult> ProbeCache::lookup(const std::string& key) const {
    // Read before locking, so a supplied clock function runs outside the mutex.
    const auto at = now();
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    // An entry aged exactly 30 s is already stale. Stale entries stay in the map, and count in
    // size(), until the same key is stored again or the map is emptied.
    if (found == entries_.end() || at - found->second.storedAt >= kFreshFor) {
        return std::nullopt;
    }
    return found->second.result;
}

void ProbeCache::store(const std::string& key, const ProbeResult& result) {
    const auto at = now();
    std::lock_guard lock(mutex_);
    // Tested before the insertion, so the map can reach 97 entries. The next store then empties
    // it, even for a key it holds, and leaves one entry.
    if (entries_.size() > kMaxEntries) {
        entries_.clear();
    }
    entries_[key] = ProbeCacheEntry{at, result};
}

std::size_t ProbeCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

ProbeCache& ProbeCache::process() {
    static ProbeCache cache;
    return cache;
}

std::string probeCacheKey(bool encode, const VideoFormat& format, std::uint32_t width, std::uint32_t height) {
    return std::string(encode ? "enc:" : "dec:") + format.codec + ":" + chromaName(format.chroma) + ":" +
           std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace VideoBackend::windows::video

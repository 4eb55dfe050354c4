#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Logging/LineLimit.h"
#include "Network/Socket/NetworkEndpoint.h"

namespace Network {

// Lines of one kind that other hosts cause (announcements, resolutions, probes of what they
// announced, goodbyes) before the kind's limit holds it to one a minute with a count of the
// lines left out: a link with a dozen devices still logs each one's lines in full.
inline constexpr std::size_t kDiscoveryLineBurst = 20;

// Writes one "[Pondrell Screen][Discovery] " line; never suppressed.
void LogDiscovery(const std::string& text);

// Remembers the last text logged under each key and says whether a text is new for its
// key. Holds at most 4096 keys (a peer uses about ten): a store into a full map empties it
// first. While it keeps emptying itself (more keys are live than it holds: hundreds of
// peers, which another host can announce at will), the text of a key it does not hold is
// marked as such.
class DiscoveryLogMemory {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxKeys = 4096;
    // How long after emptying itself the memory counts as overflowing.
    static constexpr std::chrono::seconds kOverflowWindow{60};

    enum class Verdict {
        Repeat,       // the text the key last held
        New,          // a new text, or a new key
        Overflowing,  // a key it does not hold, within kOverflowWindow of emptying itself
    };

    // True when `text` differs from what `key` last held (or the key is new); the text is
    // stored either way.
    bool Remember(const std::string& key, const std::string& text);
    Verdict Check(const std::string& key, const std::string& text, Clock::time_point now);

private:
    std::mutex mutex_;
    std::map<std::string, std::string> lastText_;
    std::optional<Clock::time_point> emptied_;
};

// Logs the text as LogDiscovery does, but only when it differs from the last text
// logged under the same key (one process-wide memory, never destroyed, so threads that
// log during exit find it intact). While the memory overflows, the lines of keys it does
// not hold pass one Logging::LineLimit: the first few, then one a minute. With `limits`, a
// new text then passes the limit of its key's kind (DiscoveryLineKind).
void LogDiscoveryOnce(const std::string& key, const std::string& text, Logging::LineLimits* limits = nullptr);

// A line that another host can cause at will and that is written each time it happens:
// passes the limit of its kind.
void LogDiscoveryLimited(Logging::LineLimits& limits, std::string_view kind, const std::string& text);

// The kind of a LogDiscoveryOnce key: its fixed prefix up to and with the first ':'
// ("probe-summary:"), or the whole key when it has none ("browse-records").
std::string_view DiscoveryLineKind(std::string_view key);

// The steady clock's current time in seconds.
double SteadySeconds();

std::wstring Utf8ToWide(const std::string& narrow);
std::string WideToUtf8(const std::wstring& wide);

// The address without "%" and what follows it.
std::string StripScope(const std::string& address);

// Discovery's own rule: addresses equal without their "%scope", and equal port and scope
// id. The interface name and local address are not compared.
bool IsSameEndpoint(const NetworkEndpoint& a, const NetworkEndpoint& b);
bool ContainsEndpoint(const std::vector<NetworkEndpoint>& list, const NetworkEndpoint& endpoint);
bool IsSameEndpointSet(const std::vector<NetworkEndpoint>& a, const std::vector<NetworkEndpoint>& b);

// "[address%scope]:port", "unknown" for an empty address, "%scope" only when non-zero.
std::string EndpointText(const NetworkEndpoint& endpoint);

// The fixed-notation text of a value with three decimals ("3.200").
std::string FormatMilliseconds(double milliseconds);

}  // namespace Network

#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Network/Socket/NetworkEndpoint.h"

namespace Network {

// Writes one "[Pondrell Screen][Discovery] " line; never suppressed.
void LogDiscovery(const std::string& text);

// Remembers the last text logged under each key and says whether a text is new for its
// key. Holds at most 512 keys: a store into a full map empties it first.
class DiscoveryLogMemory {
public:
    static constexpr std::size_t kMaxKeys = 512;

    // True when `text` differs from what `key` last held (or the key is new); the text is
    // stored either way.
    bool Remember(const std::string& key, const std::string& text);

private:
    std::mutex mutex_;
    std::map<std::string, std::string> lastText_;
};

// Logs the text as LogDiscovery does, but only when it differs from the last text
// logged under the same key (one process-wide memory, never destroyed, so threads that
// log during exit find it intact).
void LogDiscoveryOnce(const std::string& key, const std::string& text);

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

// Advertising: the interfaces and addresses this PC registers its DNS-SD service on.
#include "DnsSdAdvertising.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "DiscoveryHelpers.h"

namespace Network {
namespace {

// Turns adapter tables and the configuration into the data of a DNS-SD registration.
// PreferredIpv6Interfaces filters the links and keeps one address for each, and InterfaceSignature
// condenses such a list into text that differs when an index or a chosen address does.
// SystemDnsHostName yields a bare label of the kind LocalDnsHostName completes, while
// ConstructServiceInstance pairs keys and values by position, as TxtKeys and TxtValues supply
// them.
bool IsUnusable(const in6_addr& address) {
    static const std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_LOOPBACK(&address) || address.s6_addr[0] == 0xFF ||
           std::memcmp(address.s6_addr, kV4MappedPrefix, sizeof kV4MappedPrefix) == 0;
}

std::string AddressText(const in6_addr& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr) {
        return {};
    }
    return text;
}

}  // namespace

std::vector<PreferredInterface> PreferredIpv6Interfaces(const Platform::Net::AdapterSource& source,
                                                        const std::wstring& hostName) {
    const auto interfaces = source.Interfaces();
    const auto addresses = source.Addresses();
    const auto gateways = source.DefaultRouteInterfaces();
    std::vector<PreferredInterface> result;
    for (const auto& link : interfaces) {
        if (!link.up || link.kind == Platform::Net::LinkKind::Loopback || !link.multicast || link.index == 0) {
            continue;
        }
        const bool hasGateway = std::find(gateways.begin(), gateways.end(), link.index) != gateways.end();
        // The lowest real score is 0, so -1 lets the first usable address win and still marks a
        // link without one, which is then left out.
        int bestScore = -1;
        std::string bestText;
        in6_addr best{};
        for (const auto& address : addresses) {
            if (address.ifIndex != link.index || address.tentative || address.dadFailed || address.deprecated ||
                IsUnusable(address.address)) {
                continue;
            }
            const std::string text = AddressText(address.address);
            if (text.empty()) {
                continue;
            }
            // The gateway part is equal for all addresses of one link, so the other two decide
            // between them. With a gateway, a lasting global address scores 7, a temporary global
            // one 6 and a lasting link-local one 5.
            const int score = (hasGateway ? 4 : 0) + (IsLinkLocalIpv6(address.address.s6_addr) ? 0 : 2) +
                              (address.temporary ? 0 : 1);
            // The tie-break makes the choice independent of the order in which the system lists
            // addresses. It compares characters, not numbers: "2001:db8::10" wins over
            // "2001:db8::9".
            if (score > bestScore || (score == bestScore && text < bestText)) {
                bestScore = score;
                bestText = text;
                best = address.address;
            }
        }
        if (bestScore < 0) {
            continue;
        }
        PreferredInterface record;
        record.hostName = hostName;
        record.adapterName = link.name;
        record.addressText = bestText;
        std::copy(std::begin(best.s6_addr), std::end(best.s6_addr), record.address.begin());
        record.interfaceIndex = link.index;
        result.push_back(std::move(record));
    }
    // A fixed order keeps InterfaceSignature equal for equal sets, whatever order the source
    // reports the links in.
    std::stable_sort(result.begin(), result.end(), [](const PreferredInterface& a, const PreferredInterface& b) {
        return a.interfaceIndex < b.interfaceIndex;
    });
    return result;
}

std::string InterfaceSignature(const std::vector<PreferredInterface>& interfaces) {
    std::string signature;
    for (const auto& item : interfaces) {
        signature += std::to_string(item.interfaceIndex) + "=" + item.addressText + ";";
    }
    return signature;
}

std::string SystemDnsHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte is withheld from the call and stays zero, so the text is terminated even if
    // the name was cut short.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    const std::string host = name;
    // Without a dot, find gives npos and substr keeps the whole name; "desk.lan" becomes "desk".
    return host.substr(0, host.find('.'));
}

std::wstring LocalDnsHostName(const std::string& dnsHostName) {
    std::wstring host = Utf8ToWide(dnsHostName);
    if (host.empty()) {
        host = L"PondrellScreen";
    }
    const std::wstring suffix = L".local";
    const bool hasSuffix =
        host.size() > 5 && host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
    return hasSuffix ? host : host + suffix;
}

const std::vector<std::wstring>& TxtKeys() {
    static const std::vector<std::wstring> keys = {L"id", L"name", L"w", L"h", L"os", L"dp"};
    return keys;
}

// The order must match TxtKeys: ConstructServiceInstance compares only the counts, so two swapped
// values would be registered under each other's keys.
std::vector<std::wstring> TxtValues(const BonjourDiscoveryConfig& config) {
    return {Utf8ToWide(config.id),
            Utf8ToWide(config.name),
            std::to_wstring(config.width),
            std::to_wstring(config.height),
            std::to_wstring(static_cast<unsigned int>(config.osType)),
            L"1"};
}

std::optional<Platform::Dnssd::ServiceInstance> ConstructServiceInstance(
    const std::wstring& fullName, const std::wstring& hostName, const Platform::Dnssd::Ipv6Address& address,
    std::uint16_t port, const std::vector<std::wstring>& keys, const std::vector<std::wstring>& values) {
    constexpr std::size_t kMaxTxtString = 255;
    if (keys.size() != values.size()) {
        return std::nullopt;
    }
    Platform::Dnssd::ServiceInstance instance;
    instance.instanceName = fullName;
    instance.hostName = hostName;
    instance.ip6Address = address;
    instance.port = port;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The 1 is for the "=" between key and value. For "name" this leaves 250 bytes: 125
        // two-byte letters just fit, 126 give 257 and the whole instance is refused.
        if (WideToUtf8(keys[i]).size() + 1 + WideToUtf8(values[i]).size() > kMaxTxtString) {
            return std::nullopt;
        }
        instance.properties.push_back({keys[i], values[i]});
    }
    return instance;
}

}  // namespace Network

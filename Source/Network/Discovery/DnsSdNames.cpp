// DNS-SD names: this PC's instance name, full service name and name normalisation.
#include "DnsSdNames.h"

#include "DiscoveryHelpers.h"

namespace Network {

std::string ServiceInstanceName(const BonjourDiscoveryConfig& config) {
    return "PondrellScreen-" + config.id.substr(0, 8);
}

std::wstring ServiceInstanceFullName(const BonjourDiscoveryConfig& config) {
    return Utf8ToWide(ServiceInstanceName(config)) + L"." + kDnsSdServiceType;
}

std::wstring NormalizeDnsName(const std::wstring& name) {
    std::wstring normalized = name;
    while (!normalized.empty() && normalized.back() == L'.') {
        normalized.pop_back();
    }
    // DNS compares names case-insensitively in ASCII only; towlower would follow the locale.
    for (wchar_t& c : normalized) {
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
    }
    return normalized;
}

}  // namespace Network

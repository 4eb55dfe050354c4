/*
 * Builds the DNS-SD instance names from the configured id and brings DNS names into one form, so
 * that spellings that differ only in case or trailing dots compare equal.
 */
#include "Network/DnsSdNames.h"

#include <cwctype>

#include "Network/DiscoveryHelpers.h"

namespace Network {

std::string ServiceInstanceName(const BonjourDiscoveryConfig& config) {
    // An id shorter than eight characters is taken whole; ids that share their first eight give
    // the same name.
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
    for (wchar_t& c : normalized) {
        c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
    }
    return normalized;
}

}  // namespace Network

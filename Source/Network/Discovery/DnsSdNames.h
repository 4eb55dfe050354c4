#pragma once

#include <string>

#include "DiscoveryTypes.h"

namespace Network {

inline constexpr wchar_t kDnsSdServiceType[] = L"_pondrellscreen._tcp.local";

// "PondrellScreen-" and the first 8 characters of the configuration's id.
std::string ServiceInstanceName(const BonjourDiscoveryConfig& config);
// The instance name, ".", then the service type.
std::wstring ServiceInstanceFullName(const BonjourDiscoveryConfig& config);

// Every trailing "." removed and ASCII letters lower-cased.
std::wstring NormalizeDnsName(const std::wstring& name);

}  // namespace Network

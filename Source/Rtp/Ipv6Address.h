#pragma once

#include <string>

namespace ShareScreen {

// True for an IPv6 address text that RTP V2 media can bind to or accept: not the
// unspecified address, not multicast, not IPv4-mapped, and a link-local address only
// with a numeric, non-zero scope after "%".
bool IsUsableIpv6Address(const std::string& text);

}  // namespace ShareScreen

namespace Share {

// The text before the first "%" (all of it when there is none).
std::string StripScopeId(const std::string& text);

// True when both texts, without their "%" parts, are IPv6 addresses with equal bytes.
bool SameIpv6Address(const std::string& a, const std::string& b);

}  // namespace Share

// IPv6 address texts that RTP V2 media can bind to, and scope removal.
#include "Rtp/Ipv6Address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

// Judges and compares IPv6 texts by their 16 parsed bytes, so leading zeros or shortened zero runs
// make no difference. The part from "%" on is cut off before each parse, and is examined by itself
// only for link-local addresses.
bool ParseIpv6(const std::string& text, in6_addr& address) {
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool IsLinkLocal(const in6_addr& address) {
    // fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf match and
    // fec0 does not.
    return address.s6_addr[0] == 0xFE && (address.s6_addr[1] & 0xC0) == 0x80;
}

}  // namespace

namespace ShareScreen {

bool IsUsableIpv6Address(const std::string& text) {
    in6_addr address{};
    if (!ParseIpv6(Share::StripScopeId(text), address)) return false;
    const auto* bytes = address.s6_addr;
    if (std::all_of(bytes, bytes + 16, [](unsigned char b) { return b == 0; })) return false;
    if (bytes[0] == 0xFF) return false;
    if (std::all_of(bytes, bytes + 10, [](unsigned char b) { return b == 0; }) && bytes[10] == 0xFF &&
        bytes[11] == 0xFF)
        return false;
    if (!IsLinkLocal(address)) return true;

    const auto percent = text.find('%');
    if (percent == std::string::npos || percent + 1 == text.size()) return false;
    const std::string scope = text.substr(percent + 1);
    if (!std::all_of(scope.begin(), scope.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    // The scope holds only digits by now. "0" and "00" are refused, "10" passes.
    return !std::all_of(scope.begin(), scope.end(), [](char c) { return c == '0'; });
}

}  // namespace ShareScreen

namespace Share {

std::string StripScopeId(const std::string& text) { return text.substr(0, text.find('%')); }

bool SameIpv6Address(const std::string& a, const std::string& b) {
    in6_addr first{}, second{};
    return ParseIpv6(StripScopeId(a), first) && ParseIpv6(StripScopeId(b), second) &&
           std::memcmp(&first, &second, sizeof first) == 0;
}

}  // namespace Share

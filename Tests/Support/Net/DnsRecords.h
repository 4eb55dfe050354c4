#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Platform/Dnssd/DnsSd.h"

// Records and addresses as the DNS-SD tests write them.
namespace TestSupport {

// An IPv6 address from its text form; a test failure when the text is none.
inline Platform::Dnssd::Ipv6Address Ipv6FromText(const std::string& text) {
    Platform::Dnssd::Ipv6Address address{};
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), address.data()), 1) << text;
    return address;
}

// A PTR record from owner to target.
inline Platform::Dnssd::DnsRecord PtrRecord(const std::wstring& owner, const std::wstring& target,
                                            std::uint32_t ttl = 120) {
    Platform::Dnssd::DnsRecord record;
    record.owner = owner;
    record.type = Platform::Dnssd::kRecordTypePtr;
    record.ttl = ttl;
    record.ptrTarget = target;
    return record;
}

}  // namespace TestSupport

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The DNS message format as multicast DNS uses it: parse (with compression pointers) and
// write (uncompressed). Parsing treats the bytes as hostile: every length is checked
// against the packet, pointers only go backwards and are followed a bounded number of
// times, labels are at most 63 bytes, names at most 255, records per packet are capped.
namespace Platform::Dnssd {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;

inline constexpr std::size_t kMaxRecordsPerMessage = 64;

// A domain name as its labels (raw bytes, no escaping), root excluded.
using DnsName = std::vector<std::string>;

// Case-insensitive in ASCII only, as DNS compares names.
bool SameName(const DnsName& a, const DnsName& b);

// Dotted text ("a.b.local", a trailing dot allowed; "\." and "\\" escape inside a label)
// to labels; empty optional when a label is empty or too long or the name is too long.
std::optional<DnsName> NameFromText(const std::string& text);
// Labels to dotted text without a trailing dot, escaping '.' and '\' inside labels.
std::string NameToText(const DnsName& name);

struct SrvData {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    DnsName target;
    bool operator==(const SrvData&) const = default;
};

struct DnsQuestion {
    DnsName name;
    std::uint16_t type = 0;
    std::uint16_t qclass = kClassIn;  // without the unicast-response bit
    bool unicastResponse = false;
    bool operator==(const DnsQuestion&) const = default;
};

struct DnsResource {
    DnsName name;
    std::uint16_t type = 0;
    std::uint16_t rclass = kClassIn;  // without the cache-flush bit
    bool cacheFlush = false;
    std::uint32_t ttl = 0;
    // Decoded data of the types this service uses; `raw` holds the data of every other type.
    DnsName ptr;
    SrvData srv;
    std::vector<std::string> txt;
    std::array<std::uint8_t, 16> aaaa{};
    std::vector<std::uint8_t> raw;
    bool operator==(const DnsResource&) const = default;
};

struct DnsMessage {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<DnsQuestion> questions;
    std::vector<DnsResource> answers;
    std::vector<DnsResource> authorities;
    std::vector<DnsResource> additionals;
    bool IsResponse() const { return (flags & 0x8000) != 0; }
    bool operator==(const DnsMessage&) const = default;
};

// Empty optional for anything malformed or beyond the limits.
std::optional<DnsMessage> ParseMessage(const std::uint8_t* data, std::size_t size);

// Empty optional when a field cannot be written (a TXT string over 255 bytes, more
// than 65535 records, data over 65535 bytes).
std::optional<std::vector<std::uint8_t>> WriteMessage(const DnsMessage& message);

}  // namespace Platform::Dnssd

#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

// The DNS-SD service the discovery engine is written against: registration, browsing,
// resolution and one-shot multicast queries, in the shape of the Windows DNS-SD calls
// (DnsServiceRegister/DeRegister, DnsServiceBrowse/BrowseCancel,
// DnsServiceResolve/ResolveCancel, DnsQuery_W with the multicast-only options) and with
// their status numbers. Names and TXT text are wide strings.
//
// Callback contract of every backend:
// - completion and browse callbacks run on the backend's own thread, never inside the
//   call that submitted the request;
// - BrowseCancel and ResolveCancel run one last callback with kStatusCancelled before they
//   return (none for a resolution that has already completed);
// - DeRegister runs the registration's callback with its result before it returns;
// - after a cancel or DeRegister has returned, no callback of that request comes again.
namespace Platform::Dnssd {

inline constexpr std::uint32_t kStatusSuccess = 0;
inline constexpr std::uint32_t kStatusRequestPending = 9506;  // DNS_REQUEST_PENDING
inline constexpr std::uint32_t kStatusCancelled = 1223;       // ERROR_CANCELLED
inline constexpr std::uint32_t kStatusTimeout = 1460;         // ERROR_TIMEOUT: a query that heard nothing
inline constexpr std::uint32_t kStatusInvalidParameter = 87;  // ERROR_INVALID_PARAMETER

inline constexpr std::uint16_t kRecordTypePtr = 12;
inline constexpr std::uint16_t kRecordTypeAaaa = 28;

using Ipv6Address = std::array<std::uint8_t, 16>;  // network order

struct DnsRecord {
    std::wstring owner;
    std::uint16_t type = 0;
    std::uint32_t ttl = 0;   // 0 in a goodbye record, and where a browse reports an instance's end
    std::wstring ptrTarget;  // PTR records
    Ipv6Address aaaa{};      // AAAA records
    // The address of the host whose answer carried the record; empty when the backend does
    // not know it.
    std::optional<Ipv6Address> source;
};

struct TxtProperty {
    std::wstring key;
    std::wstring value;
};

struct ServiceInstance {
    std::wstring instanceName;  // full name: instance, ".", service type
    std::wstring hostName;
    std::optional<Ipv6Address> ip6Address;
    std::uint16_t port = 0;
    std::vector<TxtProperty> properties;
    std::uint32_t interfaceIndex = 0;  // 0 when the resolver does not know it
    // The address of the host that announced the instance (its SRV, TXT and address records
    // all came from it); empty when the backend does not know it.
    std::optional<Ipv6Address> source;
    // Seconds that the records it was resolved from still live (the shortest of them) unless
    // their sender renews them; 0 when the backend does not know.
    std::uint32_t ttl = 0;
};

// Identifies one outstanding request (the role of DNS_SERVICE_CANCEL and of the kept
// register request).
using RequestHandle = std::uint64_t;

using RegisterCallback = std::function<void(std::uint32_t status)>;
using BrowseCallback = std::function<void(std::uint32_t status, const std::vector<DnsRecord>& records)>;
using ResolveCallback =
    std::function<void(std::uint32_t status, const std::optional<ServiceInstance>& instance)>;

struct RegisterRequest {
    std::uint32_t interfaceIndex = 0;
    ServiceInstance instance;
    RegisterCallback complete;  // called for the registration and again for DeRegister
};

struct BrowseRequest {
    std::uint32_t interfaceIndex = 0;  // 0: every interface
    std::wstring queryName;            // the service type
    BrowseCallback callback;
};

struct ResolveRequest {
    std::uint32_t interfaceIndex = 0;
    std::wstring queryName;  // the full instance name
    ResolveCallback complete;
};

struct QueryResult {
    std::uint32_t status = kStatusTimeout;
    std::vector<DnsRecord> records;
};

class IDnsSd {
public:
    virtual ~IDnsSd();

    // kStatusRequestPending when the callback will follow; any other value is a failure
    // and no callback comes. `handle` identifies the request afterwards.
    virtual std::uint32_t Register(const RegisterRequest& request, RequestHandle& handle) = 0;
    virtual std::uint32_t DeRegister(RequestHandle handle) = 0;

    virtual std::uint32_t Browse(const BrowseRequest& request, RequestHandle& cancel) = 0;
    virtual std::uint32_t BrowseCancel(RequestHandle cancel) = 0;

    virtual std::uint32_t Resolve(const ResolveRequest& request, RequestHandle& cancel) = 0;
    virtual std::uint32_t ResolveCancel(RequestHandle cancel) = 0;

    // One multicast-only, cache-bypassing query (PTR or AAAA); waits for the answers.
    virtual QueryResult QueryMulticast(const std::wstring& name, std::uint16_t type) = 0;
    // The same, given up at once (no answers, status timeout) when `stop` is requested, so
    // that an owner on its way out does not wait out the query's window.
    virtual QueryResult QueryMulticastUntil(const std::wstring& name, std::uint16_t type, std::stop_token stop) {
        static_cast<void>(stop);
        return QueryMulticast(name, type);
    }
};

}  // namespace Platform::Dnssd

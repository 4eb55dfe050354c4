// Keeps a peer's SDP only when its candidates are UDP host candidates on the expected address.
#include "HostCandidateFilter.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "Rtp/Ipv6Address.h"

namespace Share {

namespace {

// Walks an SDP line by line, copying ordinary lines and rebuilding each candidate line from its
// checked fields. The first bad candidate line ends the walk, so the caller gets either a whole
// SDP or an empty text, not a partly filtered one.
constexpr std::size_t kMaxSdpBytes = 65536;
constexpr std::string_view kCandidatePrefix = "a=candidate:";

// A run of blanks counts as one separator, so no empty field is returned. The views point into the
// caller's text and must not outlive it.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t position = 0;
    while (position < line.size()) {
        while (position < line.size() && (line[position] == ' ' || line[position] == '\t')) ++position;
        const std::size_t start = position;
        while (position < line.size() && line[position] != ' ' && line[position] != '\t') ++position;
        if (position > start) fields.push_back(line.substr(start, position - start));
    }
    return fields;
}

// The whole field as an unsigned number; empty when it is not one or does not fit.
template <typename T>
std::optional<T> Number(std::string_view field) {
    T value{};
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    // from_chars stops at the first character that does not fit, so "12x" parses 12 but fails the
    // end check. For uint32_t, 4294967296 sets the error.
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return value;
}

bool ParseIpv6(std::string_view text, in6_addr& address) {
    return ::inet_pton(AF_INET6, StripScopeId(std::string(text)).c_str(), &address) == 1;
}

// The rewritten candidate, or empty when the line fails a check.
std::optional<std::string> RewriteCandidate(std::string_view line, const in6_addr& expected, bool linkLocal,
                                            uint32_t scopeId) {
    const auto fields = Fields(line);
    // Positions: 0 prefix with foundation, 1 component, 2 transport, 3 priority, 4 address, 5
    // port, 6 "typ", 7 type. Fields after these are accepted but not written back.
    if (fields.size() < 8) return std::nullopt;
    const auto component = Number<uint32_t>(fields[1]);
    const auto priority = Number<uint32_t>(fields[3]);
    const auto port = Number<uint32_t>(fields[5]);
    if (!component || *component != 1 || !priority || !port || *port < 1 || *port > 65535) return std::nullopt;
    if (fields[2] != "UDP" && fields[2] != "udp") return std::nullopt;
    if (fields[6] != "typ" || fields[7] != "host") return std::nullopt;
    in6_addr address{};
    if (!ParseIpv6(fields[4], address) || std::memcmp(&address, &expected, sizeof address) != 0) return std::nullopt;

    std::string rewritten(fields[0]);
    // The peer's own scope is removed, because a scope number has meaning only on the machine that
    // uses it.
    rewritten += " 1 UDP " + std::to_string(*priority) + " " + StripScopeId(std::string(fields[4]));
    if (linkLocal) {
        if (scopeId == 0) return std::nullopt;
        rewritten += "%" + std::to_string(scopeId);
    }
    rewritten += " " + std::to_string(*port) + " typ host";
    return rewritten;
}

}  // namespace

std::string FilterHostCandidates(const std::string& sdp, const std::string& expectedAddress, uint32_t scopeId) {
    if (sdp.empty() || sdp.size() > kMaxSdpBytes) return {};
    in6_addr expected{};
    if (!ParseIpv6(expectedAddress, expected)) return {};
    const bool linkLocal = expected.s6_addr[0] == 0xFE && (expected.s6_addr[1] & 0xC0) == 0x80;

    std::string result;
    result.reserve(sdp.size() + 64);
    bool kept = false;
    std::string_view rest(sdp);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        // On a last line without a line feed, end is npos and substr takes all that is left.
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Input lines may end in LF or CRLF; removing the CR here keeps it from being doubled
        // below.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        if (line.substr(0, kCandidatePrefix.size()) == kCandidatePrefix) {
            const auto candidate = RewriteCandidate(line, expected, linkLocal, scopeId);
            if (!candidate) return {};
            result += *candidate;
            kept = true;
        } else {
            result += line;
        }
        result += "\r\n";
    }
    return kept ? result : std::string();
}

}  // namespace Share

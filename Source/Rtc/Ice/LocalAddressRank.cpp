// The rank libnice gives a local address, and whether libnice can rank it.
#include "LocalAddressRank.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nice/candidate.h>
#include <nice/interfaces.h>

#include <cstring>
#include <optional>

namespace rtc {

// Works out where an address stands in libnice's list of the machine's addresses. LibniceCanRank
// fetches a fresh list on each call, RankAmong parses the wanted address and the entries to binary
// form and takes the first match, and RankableByLibnice compares that position with the limit. The
// assertion ties the limit to libnice's own constant at build time.
static_assert(kLibniceRankedAddresses == NICE_CANDIDATE_MAX_LOCAL_ADDRESSES);

namespace {

struct Address {
    int family = AF_UNSPEC;
    // Zero-filled so that the 12 bytes an IPv4 address leaves unused compare equal in operator==.
    unsigned char bytes[sizeof(in6_addr)] = {};

    bool operator==(const Address& other) const {
        return family == other.family && std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
    }
};

// The zone is not part of what libnice compares.
std::optional<Address> Parse(const std::string& text) {
    const std::string bare = text.substr(0, text.find('%'));
    Address address;
    if (inet_pton(AF_INET6, bare.c_str(), address.bytes) == 1) {
        address.family = AF_INET6;
        return address;
    }
    if (inet_pton(AF_INET, bare.c_str(), address.bytes) == 1) {
        address.family = AF_INET;
        return address;
    }
    return std::nullopt;
}

}  // namespace

bool LocalAddressRank::RankableByLibnice() const { return position < kLibniceRankedAddresses; }

LocalAddressRank RankAmong(const std::string& address, const std::vector<std::string>& listed) {
    LocalAddressRank rank;
    rank.count = listed.size();
    // One past the end stands for not found: with 64 addresses listed, an unlisted or unparsable
    // one gets position 64 and cannot be ranked.
    rank.position = listed.size();
    const std::optional<Address> wanted = Parse(address);
    if (!wanted) return rank;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (Parse(listed[i]) == wanted) {
            rank.position = i;
            rank.listed = true;
            break;
        }
    }
    return rank;
}

std::vector<std::string> LibniceLocalAddresses() {
    GList* list = nice_interfaces_get_local_ips(TRUE);
    std::vector<std::string> addresses;
    for (GList* item = list; item; item = item->next) addresses.emplace_back(static_cast<const char*>(item->data));
    // The strings were copied above, so the list and its elements can go.
    g_list_free_full(list, g_free);
    return addresses;
}

bool LibniceCanRank(const std::string& address) {
    return RankAmong(address, LibniceLocalAddresses()).RankableByLibnice();
}

}  // namespace rtc

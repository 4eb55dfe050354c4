#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace rtc {

// Where libnice ranks a local address. libnice gives a host candidate (and every candidate
// based on it) a local preference from the position of its address among all of the
// machine's addresses, as nice_interfaces_get_local_ips lists them, zones aside; an address
// it does not list comes after the last. A position of 64 or more makes libnice abort the
// whole process, and a LAN can give a host that many addresses (router advertisements with
// many prefixes, privacy addresses), so a transport checks here before libnice ranks.
struct LocalAddressRank {
    std::size_t position = 0;  // from 0
    std::size_t count = 0;     // addresses listed
    bool listed = false;

    bool RankableByLibnice() const;
};

// How many positions libnice can rank.
inline constexpr std::size_t kLibniceRankedAddresses = 64;

// The rank of a numeric address ("%zone" allowed) among the listed ones, compared as
// addresses, not as text.
LocalAddressRank RankAmong(const std::string& address, const std::vector<std::string>& listed);

// The machine's addresses as libnice lists them for ranking, loopback included.
std::vector<std::string> LibniceLocalAddresses();

// Whether libnice can rank this numeric address among the machine's addresses now.
bool LibniceCanRank(const std::string& address);

}  // namespace rtc

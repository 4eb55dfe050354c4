/*
 * Reports the host's network interfaces, IPv6 addresses, IPv6 default routes and neighbours by
 * asking the kernel over rtnetlink on each call. Every query runs one NetlinkDump, whose callback
 * checks a message's type and length before a parser reads its fixed struct and walks the
 * attributes behind it. A dump that fails partway gives an empty list, not a partial one, so a
 * caller cannot tell failure from an empty table. Nothing is cached: two queries may see different
 * moments, and the interface index is what links their results.
 */
#include "Platform/Net/AdapterSource.h"
#include "Platform/Net/Netlink.h"

// glibc's <net/if.h> must come before the kernel headers, which then skip their own
// copies of the same definitions.
#include <net/if.h>
#include <net/if_arp.h>

#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace Platform::Net {

namespace {

bool PathExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// rtnetlink does not say whether a link is wireless; the interface's sysfs folder
// does. /sys shows the network namespace that mounted it, so the folder only counts
// when its ifindex is the link's own.
bool IsWireless(const std::string& name, std::uint32_t index) {
    // The name becomes one path component below, so a slash or a dot name, which would lead to
    // another folder, counts as not wireless.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return false;
    }
    const std::string folder = "/sys/class/net/" + name;
    std::ifstream indexFile(folder + "/ifindex");
    std::uint32_t sysfsIndex = 0;
    // A missing folder fails the read and ends here too, so an interface that sysfs does not show
    // is reported as not wireless.
    if (!(indexFile >> sysfsIndex) || sysfsIndex != index) {
        return false;
    }
    return PathExists(folder + "/wireless") || PathExists(folder + "/phy80211");
}

// The order of the tests matters: Wi-Fi links usually report ARPHRD_ETHER as well, so the wireless
// test has to come before the Ethernet one. Loopback is settled first and needs no file access.
LinkKind KindOf(unsigned short arphrdType, const std::string& name, std::uint32_t index) {
    if (arphrdType == ARPHRD_LOOPBACK) {
        return LinkKind::Loopback;
    }
    if (IsWireless(name, index)) {
        return LinkKind::Wireless;
    }
    return arphrdType == ARPHRD_ETHER ? LinkKind::Ethernet : LinkKind::Other;
}

bool IsLinkLocal(const in6_addr& address) {
    // Matches fe80::/10, that is the first ten bits. The mask keeps the top two bits of the second
    // byte: febf:: gives 0xBF & 0xC0 = 0x80 and matches, fec0:: gives 0xC0 and does not.
    return address.s6_addr[0] == 0xFE && (address.s6_addr[1] & 0xC0) == 0x80;
}

InterfaceInfo ParseLink(const nlmsghdr& message) {
    const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(&message));
    InterfaceInfo info;
    info.index = static_cast<std::uint32_t>(link->ifi_index);
    // IFF_UP alone only says the link was enabled; an enabled port without a carrier lacks
    // IFF_RUNNING and is reported as down.
    info.up = (link->ifi_flags & IFF_UP) != 0 && (link->ifi_flags & IFF_RUNNING) != 0;
    info.multicast = (link->ifi_flags & IFF_MULTICAST) != 0;
    ForEachAttribute(IFLA_RTA(link), IFLA_PAYLOAD(&message),
                     [&](unsigned short type, const void* data, std::size_t length) {
                         if (type == IFLA_IFNAME && length > 0) {
                             // The attribute's length includes the terminating NUL. strnlen drops
                             // it and stays within the payload even if there is none.
                             info.name.assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), length));
                         }
                     });
    // Has to follow the attribute walk, because the wireless lookup needs the name found there.
    info.kind = KindOf(link->ifi_type, info.name, info.index);
    return info;
}

// On false, info may already be partly filled, so the caller must discard it.
bool ParseAddress(const nlmsghdr& message, AddressInfo& info) {
    const auto* header = static_cast<const ifaddrmsg*>(NLMSG_DATA(&message));
    if (header->ifa_family != AF_INET6) {
        return false;
    }
    info.ifIndex = header->ifa_index;
    info.prefixLength = header->ifa_prefixlen;
    // The header has room for the low eight flag bits only; an IFA_FLAGS attribute replaces this
    // value, so the flags are tested after the walk.
    std::uint32_t flags = header->ifa_flags;
    // IFA_LOCAL is the own address of a point-to-point link (IFA_ADDRESS then names
    // the peer); other links send IFA_ADDRESS only.
    bool haveAddress = false;
    // Makes the result independent of attribute order: a later IFA_LOCAL overwrites IFA_ADDRESS,
    // and a later IFA_ADDRESS is ignored once IFA_LOCAL was seen.
    bool haveLocal = false;
    ForEachAttribute(IFA_RTA(header), IFA_PAYLOAD(&message),
                     [&](unsigned short type, const void* data, std::size_t length) {
                         if (type == IFA_LOCAL && length == sizeof(in6_addr)) {
                             std::memcpy(&info.address, data, sizeof(in6_addr));
                             haveLocal = haveAddress = true;
                         } else if (type == IFA_ADDRESS && !haveLocal && length == sizeof(in6_addr)) {
                             std::memcpy(&info.address, data, sizeof(in6_addr));
                             haveAddress = true;
                         } else if (type == IFA_FLAGS && length == sizeof(std::uint32_t)) {
                             std::memcpy(&flags, data, sizeof flags);  // the full 32-bit flags
                         }
                     });
    info.tentative = (flags & IFA_F_TENTATIVE) != 0;
    info.dadFailed = (flags & IFA_F_DADFAILED) != 0;
    info.deprecated = (flags & IFA_F_DEPRECATED) != 0;
    info.temporary = (flags & IFA_F_TEMPORARY) != 0;
    // A link-local address is only unique per link and needs its interface as scope; other
    // addresses get 0.
    info.scopeId = IsLinkLocal(info.address) ? info.ifIndex : 0;
    return haveAddress;
}

void CollectDefaultRoute(const nlmsghdr& message, std::vector<std::uint32_t>& indexes) {
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&message));
    // A destination prefix of length 0 is a default route. Requiring RTN_UNICAST leaves out
    // defaults that reject or drop traffic, such as unreachable and blackhole routes.
    if (route->rtm_family != AF_INET6 || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) {
        return;
    }
    // The header field is eight bits wide and RTA_TABLE carries the full number. That attribute
    // may follow the interfaces, so they are gathered in a separate list and kept only once the
    // table is known.
    std::uint32_t table = route->rtm_table;
    std::vector<std::uint32_t> found;
    ForEachAttribute(RTM_RTA(route), RTM_PAYLOAD(&message),
                     [&](unsigned short type, const void* data, std::size_t length) {
                         if (type == RTA_TABLE && length == sizeof(std::uint32_t)) {
                             std::memcpy(&table, data, sizeof table);
                         } else if (type == RTA_OIF && length == sizeof(std::uint32_t)) {
                             std::uint32_t index = 0;
                             std::memcpy(&index, data, sizeof index);
                             found.push_back(index);
                         } else if (type == RTA_MULTIPATH) {
                             auto remaining = static_cast<long>(length);
                             // Each hop is an rtnexthop followed by its own attributes, and
                             // rtnh_len covers both. Two hops with an IPv6 gateway take 8 + 20 =
                             // 28 bytes each, so remaining goes 56, 28, 0 and the loop ends. The
                             // lower bound on rtnh_len also keeps a zero length from looping
                             // forever.
                             for (auto* hop = static_cast<const rtnexthop*>(data);
                                  remaining >= static_cast<long>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
                                  hop->rtnh_len <= remaining;
                                  remaining -= RTNH_ALIGN(hop->rtnh_len), hop = RTNH_NEXT(hop)) {
                                 found.push_back(static_cast<std::uint32_t>(hop->rtnh_ifindex));
                             }
                         }
                     });
    if (table != RT_TABLE_MAIN) {
        return;
    }
    for (std::uint32_t index : found) {
        // Several default routes or hops may use one interface; it is listed once, at its first
        // appearance, and index 0 names no interface.
        if (index != 0 && std::find(indexes.begin(), indexes.end(), index) == indexes.end()) {
            indexes.push_back(index);
        }
    }
}

bool ParseNeighbour(const nlmsghdr& message, NeighbourInfo& info) {
    const auto* neighbour = static_cast<const ndmsg*>(NLMSG_DATA(&message));
    if (neighbour->ndm_family != AF_INET6) {
        return false;
    }
    info.ifIndex = static_cast<std::uint32_t>(neighbour->ndm_ifindex);
    info.state = neighbour->ndm_state;
    bool haveAddress = false;
    const auto* attributes = reinterpret_cast<const char*>(neighbour) + NLMSG_ALIGN(sizeof(ndmsg));
    // The subtraction is unsigned and would wrap for a short message, so HeaderFits must have
    // passed first. With the 12-byte ndmsg, a 48-byte message leaves 48 - 28 = 20 bytes, enough
    // for one IPv6 NDA_DST.
    const auto attributeBytes = message.nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg));
    ForEachAttribute(attributes, attributeBytes, [&](unsigned short type, const void* data, std::size_t length) {
        if (type == NDA_DST && length == sizeof(in6_addr)) {
            std::memcpy(&info.address, data, sizeof(in6_addr));
            haveAddress = true;
        }
    });
    return haveAddress;
}

bool HeaderFits(const nlmsghdr& message, std::size_t bodySize) {
    // NLMSG_LENGTH adds the 16-byte netlink header, so an 8-byte ifaddrmsg needs a message of at
    // least 24 bytes.
    return message.nlmsg_len >= NLMSG_LENGTH(bodySize);
}

class NetlinkAdapterSource final : public AdapterSource {
public:
    std::vector<InterfaceInfo> Interfaces() const override {
        std::vector<InterfaceInfo> result;
        // Links belong to no address family, hence AF_UNSPEC here while the other queries ask for
        // AF_INET6.
        const bool ok = NetlinkDump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr& message) {
            if (message.nlmsg_type == RTM_NEWLINK && HeaderFits(message, sizeof(ifinfomsg))) {
                result.push_back(ParseLink(message));
            }
        });
        return ok ? result : std::vector<InterfaceInfo>{};
    }

    std::vector<AddressInfo> Addresses() const override {
        std::vector<AddressInfo> result;
        const bool ok = NetlinkDump(RTM_GETADDR, AF_INET6, [&](const nlmsghdr& message) {
            AddressInfo info;
            // The order of these conditions matters: ParseAddress reads the struct without
            // checking its size.
            if (message.nlmsg_type == RTM_NEWADDR && HeaderFits(message, sizeof(ifaddrmsg)) &&
                ParseAddress(message, info)) {
                result.push_back(info);
            }
        });
        return ok ? result : std::vector<AddressInfo>{};
    }

    std::vector<std::uint32_t> DefaultRouteInterfaces() const override {
        std::vector<std::uint32_t> result;
        const bool ok = NetlinkDump(RTM_GETROUTE, AF_INET6, [&](const nlmsghdr& message) {
            if (message.nlmsg_type == RTM_NEWROUTE && HeaderFits(message, sizeof(rtmsg))) {
                CollectDefaultRoute(message, result);
            }
        });
        return ok ? result : std::vector<std::uint32_t>{};
    }

    std::vector<NeighbourInfo> Neighbours() const override {
        std::vector<NeighbourInfo> result;
        const bool ok = NetlinkDump(RTM_GETNEIGH, AF_INET6, [&](const nlmsghdr& message) {
            NeighbourInfo info;
            // Entries in every neighbour state are passed on; judging the state is left to the
            // caller.
            if (message.nlmsg_type == RTM_NEWNEIGH && HeaderFits(message, sizeof(ndmsg)) &&
                ParseNeighbour(message, info)) {
                result.push_back(info);
            }
        });
        return ok ? result : std::vector<NeighbourInfo>{};
    }
};

}  // namespace

const AdapterSource& SystemAdapterSource() {
    // Built on the first call, with thread-safe initialisation, and shared by all callers, who
    // must not delete it.
    static const NetlinkAdapterSource source;
    return source;
}

}  // namespace Platform::Net

#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <functional>

namespace Platform::Net {

// Runs one rtnetlink dump request (RTM_GETLINK, RTM_GETADDR, ...) for the family and
// hands every answer message to onMessage. The request header carries only the
// family byte, which all four dumps accept. False when the socket, the send or a
// receive fails, or when the kernel answers with an error; bounded by a receive
// time-out so a silent kernel cannot hang the caller.
bool NetlinkDump(unsigned short type, unsigned char family,
                 const std::function<void(const nlmsghdr&)>& onMessage);

// Calls onAttribute(type, data, length) for every route attribute in [data, data+length).
void ForEachAttribute(const void* data, std::size_t length,
                      const std::function<void(unsigned short, const void*, std::size_t)>& onAttribute);

}  // namespace Platform::Net

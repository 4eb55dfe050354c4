// OS type names and the link-local test behind discovery's value types.
#include "DiscoveryTypes.h"

namespace Network {

const char* OsTypeName(int osType) {
    switch (osType) {
        case 1:
            return "macOS";
        case 2:
            return "iPadOS";
        case 3:
            return "Android";
        case 4:
            return "Windows";
        default:
            return "Unknown";
    }
}

bool IsValidOsType(int osType) {
    return osType >= 1 && osType <= 4;
}

bool IsLinkLocalIpv6(const std::uint8_t* address) {
    return address != nullptr && address[0] == 0xFE && (address[1] & 0xC0) == 0x80;
}

}  // namespace Network

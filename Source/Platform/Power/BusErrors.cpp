#include "Platform/Power/BusErrors.h"

#include "Platform/Power/PowerRequestApi.h"

#include <cerrno>

namespace Platform::Power {

std::uint32_t Win32FromBusResult(int result) {
    switch (-result) {
        case ETIMEDOUT:  // also org.freedesktop.DBus.Error.NoReply and .Timeout
            return kErrorTimeout;
        case EACCES:  // org.freedesktop.DBus.Error.AccessDenied
        case EPERM:
            return kErrorAccessDenied;
        case ENOENT:        // no bus socket
        case ECONNREFUSED:  // a socket nobody listens on
        case ENOMEDIUM:     // no session bus address known at all
        case EHOSTUNREACH:  // org.freedesktop.DBus.Error.ServiceUnknown
        case ENXIO:         // org.freedesktop.DBus.Error.NameHasNoOwner
            return kErrorFileNotFound;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        default:
            return kErrorGenFailure;
    }
}

}  // namespace Platform::Power

// Small tray helpers: the instance id, this computer's name, the product version, UI log lines.
#include "TrayHelpers.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>

#include "Logging/Logger.h"

namespace Screen {

// Supplies the tray's identity strings and its log prefix. Everything is worked out afresh on each
// call and nothing is kept, so a caller that needs a stable id must hold on to the one it got.
std::string GenerateInstanceId() {
    std::random_device device;
    std::mt19937_64 generator(device());
    // 32 digits plus the terminating zero.
    char text[33];
    const auto first = static_cast<unsigned long long>(generator());
    const auto second = static_cast<unsigned long long>(generator());
    std::snprintf(text, sizeof(text), "%016llx%016llx", first, second);
    return text;
}

std::string LocalDeviceNameFrom(const std::string& hostName) {
    // Without a dot, find gives npos and substr keeps the whole name. "desk.lan" gives "desk";
    // ".lan" gives an empty name and so the fallback.
    const std::string name = hostName.substr(0, hostName.find('.'));
    return name.empty() ? "Linux PC" : name;
}

std::string LocalDeviceName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    // The last byte is held back and stays zero, so a cut-off name is still terminated.
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return LocalDeviceNameFrom({});
    return LocalDeviceNameFrom(buffer);
}

std::string ProductVersion() {
    const std::string version = PONDRELL_PRODUCT_VERSION;
    return version.empty() ? "unknown" : version;
}

const char* YesNo(bool value) { return value ? "YES" : "NO"; }

void LogUi(const std::string& text) { Logging::Log("[Pondrell Screen][UI] " + text); }

}  // namespace Screen

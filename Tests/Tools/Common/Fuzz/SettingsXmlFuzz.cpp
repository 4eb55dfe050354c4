// Edits arbitrary bytes as the driver's settings file: the editor runs as root on a file an
// administrator's folder holds. What it accepts and edits must then list the mode, so a second
// edit changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Common/SettingsXml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const DisplayControl::DisplayMode mode{1920, 1080, 60};
    std::string output;
    bool changed = false;
    const int result = VddSettings::AddModeToSettingsXml(input, mode, output, changed);
    if (result != 0) {
        if (result != 1610 && result != 223) std::abort();
        if (changed) std::abort();
        return 0;
    }
    if (!changed) {
        if (output != input) std::abort();
        return 0;
    }
    std::string again;
    if (VddSettings::AddModeToSettingsXml(output, mode, again, changed) != 0 || changed || again != output) {
        std::abort();
    }
    return 0;
}

// Turning a failing platform call into an exception that names the step and its result.
#include "CheckStep.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace VideoBackend::windows::video {

void checkStep(Platform::Com::HRESULT hr, std::string_view step) {
    if (Platform::Com::Succeeded(hr)) {
        return;
    }
    char digits[16];
    std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(static_cast<std::uint32_t>(hr)));
    std::string text(step);
    text += " failed (0x";
    text += digits;
    text += ")";
    throw std::runtime_error(text);
}

}  // namespace VideoBackend::windows::video

#pragma once

#include <string_view>

#include "Platform/Com/HResult.h"

namespace VideoBackend::windows::video {

// Turns a failing platform call into std::runtime_error "<step> failed (0x<hex>)", the
// result in lower-case hexadecimal (eight digits for any failure). Success codes,
// S_FALSE included, pass.
void checkStep(Platform::Com::HRESULT hr, std::string_view step);

}  // namespace VideoBackend::windows::video

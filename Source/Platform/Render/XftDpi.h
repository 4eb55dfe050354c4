#pragma once

#include <optional>
#include <string_view>

namespace Platform::Render {

// The "Xft.dpi" entry of an X resource database text (the RESOURCE_MANAGER property, as
// xrdb writes it: one "name:\tvalue" a line), rounded; empty when absent or not a
// positive number up to 10000.
std::optional<unsigned> XftDpiFromResources(std::string_view resources);

}  // namespace Platform::Render

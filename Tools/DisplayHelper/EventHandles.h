#pragma once

#include <optional>
#include <string>

namespace DisplayHelper {

// The descriptor named by a command-line argument: a strict decimal number (digits only,
// no sign or spaces) of an open descriptor of this process that is an eventfd. Empty
// otherwise.
std::optional<int> ParseEventHandle(const std::string& text);

// Closes every descriptor above 2 except the two eventfds, so nothing the starting process
// left open stays held by the helper.
void CloseInheritedDescriptors(int stop, int ready);

}  // namespace DisplayHelper

#pragma once

#include <string>

namespace Platform::Folders {

// The per-user folder for local application data (logs, markers): $XDG_STATE_HOME when it
// is set and absolute, else $HOME/.local/state when HOME is absolute, else the empty
// string (no usable folder). A value that is not valid UTF-8 cannot be carried in a wide
// string unchanged and counts as unset. The folder is not created here.
std::wstring LocalAppData();

// The per-user folder for settings: $XDG_CONFIG_HOME when it is set and absolute, else
// $HOME/.config, under the same rules as LocalAppData.
std::wstring UserConfig();

}  // namespace Platform::Folders

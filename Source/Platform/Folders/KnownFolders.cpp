/*
 * Turns environment variables into per-user folder paths, trying the XDG variable first and a
 * fixed suffix under HOME second, and yielding an empty string when neither is usable.
 */
#include "Platform/Folders/KnownFolders.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "Platform/Text/Utf.h"

namespace Platform::Folders {

namespace {

std::optional<std::wstring> AbsoluteFolderFrom(const char* name, std::string_view suffix) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    const std::string narrow = std::string(value) + std::string(suffix);
    std::wstring wide = Text::Utf8ToWide(narrow);
    // The round trip exposes lossy decoding: if bytes changed on the way to wide text, the result
    // differs from narrow and the variable is passed over.
    if (Text::WideToUtf8(wide) != narrow) return std::nullopt;
    return wide;
}

}  // namespace

std::wstring LocalAppData() {
    if (auto folder = AbsoluteFolderFrom("XDG_STATE_HOME", "")) return *folder;
    if (auto folder = AbsoluteFolderFrom("HOME", "/.local/state")) return *folder;
    return {};
}

std::wstring UserConfig() {
    if (auto folder = AbsoluteFolderFrom("XDG_CONFIG_HOME", "")) return *folder;
    if (auto folder = AbsoluteFolderFrom("HOME", "/.config")) return *folder;
    return {};
}

}  // namespace Platform::Folders

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Screen {

// The most code points of a peer's name that a box or a menu entry shows, the ellipsis
// included.
inline constexpr std::size_t kPeerNameShownLength = 64;

// A name a peer advertised (UTF-8, any bytes), as every box and menu entry shows it: each
// control, format (bidi marks and embeddings among them), line or paragraph separator
// character becomes a space, each ill-formed UTF-8 sequence U+FFFD, and '"' becomes '\''
// so the name cannot close the quotes it is shown in. A name longer than
// kPeerNameShownLength keeps its first kPeerNameShownLength - 1 code points and ends with
// U+2026. Toolkits must still show the result as plain text.
std::string PeerNameText(std::string_view name);

}  // namespace Screen

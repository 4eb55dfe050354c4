#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Update/Version.h"

// The update feed: RSS 2.0 with one item per release and the release's facts in the
// "urn:pondrell:update" namespace. A sample:
//
//     <?xml version="1.0" encoding="utf-8"?>
//     <rss version="2.0" xmlns:pu="urn:pondrell:update">
//       <channel>
//         <title>Pondrell Screen</title>
//         <item>
//           <title>Pondrell Screen 1.5.0</title>
//           <pu:version>1.5.0</pu:version>
//           <pu:os>linux</pu:os>
//           <enclosure url="https://updates.example.com/PondrellScreen-1.5.0.tar.gz"
//                      length="18734112" type="application/octet-stream"
//                      pu:edSignature="Base64 of the 64-byte Ed25519 signature of the file"/>
//         </item>
//       </channel>
//     </rss>
//
// The signature covers the whole enclosure file and is made with the key whose public half
// the program carries. The feed itself is not signed: it only says where to look.
namespace Platform::Update {

struct AppcastItem {
    std::string versionText;
    std::string os;         // as written, e.g. "linux" or "windows"
    std::string url;        // the enclosure's URL
    std::uint64_t length = 0;
    std::string signature;  // Base64 text; empty when the enclosure has none
};

// Every item in document order. Nothing when the text is not well-formed XML, holds a
// document type declaration, or is not an RSS 2.0 document with a channel.
std::optional<std::vector<AppcastItem>> ParseAppcast(std::string_view xml);

// The item with the highest version above `running` for this OS (case-insensitive "linux"),
// with an HTTPS enclosure URL and a length, other than `skipped` when that is given. Items
// whose version does not parse are passed over; nothing when `running` does not parse.
std::optional<AppcastItem> SelectUpdate(const std::vector<AppcastItem>& items, std::string_view running,
                                        std::string_view skipped = {});

}  // namespace Platform::Update

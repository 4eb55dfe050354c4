/*
 * Reads a settings file and returns the sizes it lists for 60 Hz. The file is read up to a size
 * limit and handed to the parser, whose tree is then walked by element name. A reason in problem
 * comes with an empty list, while an empty list without one means that the file was accepted but
 * held no usable 60 Hz size.
 */
#include "Platform/VirtualDriver/SettingsModes.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

namespace Platform::VirtualDriver {

namespace {

constexpr std::size_t kMaxFileBytes = 1048576;
constexpr std::uint32_t kMaxSide = 16384;

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

bool Named(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Takes plain digits with optional white space around them: " 60 " gives 60, while "60.0", "-60"
// and an empty element give nothing.
std::optional<std::uint32_t> Number(xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    if (content == nullptr) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(content));
    xmlFree(content);
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    // Five digits at most, so stoul stays at or below 99999 and cannot throw or overflow.
    if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(text));
}

// Looks at direct children only, in document order; a null parent gives an empty list.
std::vector<xmlNode*> Children(xmlNode* parent, const char* name) {
    std::vector<xmlNode*> found;
    for (xmlNode* node = parent != nullptr ? parent->children : nullptr; node != nullptr; node = node->next) {
        if (Named(node, name)) found.push_back(node);
    }
    return found;
}

bool Lists60(xmlNode* parent, const char* name) {
    const auto rates = Children(parent, name);
    return std::any_of(rates.begin(), rates.end(), [](xmlNode* rate) { return Number(rate) == 60U; });
}

}  // namespace

std::vector<OfferedSize> SizesAt60Hz(const std::string& xml, std::string& problem) {
    problem.clear();
    std::vector<OfferedSize> sizes;
    // No network, no entity expansion, no DTD loading; a DOCTYPE is refused below.
    const std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr,
                                                             nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                                          XML_PARSE_NOWARNING));
    if (!doc) {
        problem = "not well-formed XML";
        return sizes;
    }
    // An accepted document has no DTD, and so no entity definitions of its own.
    if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
        problem = "a DOCTYPE is not accepted";
        return sizes;
    }
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !Named(root, "vdd_settings")) {
        problem = "no vdd_settings root";
        return sizes;
    }
    const auto globals = Children(root, "global");
    // One global rate of 60 makes each listed resolution count, whatever its own rates are.
    const bool global60 = std::any_of(globals.begin(), globals.end(), [](xmlNode* g) { return Lists60(g, "g_refresh_rate"); });
    for (xmlNode* list : Children(root, "resolutions")) {
        for (xmlNode* resolution : Children(list, "resolution")) {
            const auto widths = Children(resolution, "width");
            const auto heights = Children(resolution, "height");
            // When an element is repeated, the first one is used; a resolution that fails a check
            // is skipped without a problem being reported.
            if (widths.empty() || heights.empty()) continue;
            const auto w = Number(widths.front());
            const auto h = Number(heights.front());
            if (!w || !h || *w < 2 || *h < 2 || *w > kMaxSide || *h > kMaxSide) continue;
            if (!global60 && !Lists60(resolution, "refresh_rate")) continue;
            const OfferedSize size{*w, *h};
            // Keeps the first of equal sizes, so the order of the file is the order of the offer.
            if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
        }
    }
    return sizes;
}

std::vector<OfferedSize> ReadSizesAt60Hz(const std::string& path, std::string& problem) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        problem = "cannot open " + path;
        return {};
    }
    // Room for one byte beyond the limit tells a file of exactly 1048576 bytes, which is accepted,
    // from a larger one, without reading the rest.
    std::string text(kMaxFileBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > kMaxFileBytes) {
        problem = "larger than 1 MiB: " + path;
        return {};
    }
    return SizesAt60Hz(text, problem);
}

}  // namespace Platform::VirtualDriver

#pragma once

#include <libxml/tree.h>

#include <string>
#include <string_view>

#include "Common/DisplayMode.h"

// The XML side of the driver settings file: does the file list a display mode, and if not,
// the file with the mode added.
namespace VddSettings {

// Largest settings file, read or written, in bytes.
inline constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;

// Makes sure the settings document lists mode: a resolution of its width and height with a
// refresh_rate child of its rate, or such a resolution and a global g_refresh_rate of the
// rate. When listed, output = input and changed false; otherwise the document with the
// missing elements appended, saved as UTF-8, and changed true. 0, or 1610 for input that does
// not parse (a DOCTYPE included), has no vdd_settings root or cannot be extended; 223 for
// input or output above kMaxSettingsBytes; 8 or 29 when memory or the save fail.
int AddModeToSettingsXml(std::string_view input, const DisplayControl::DisplayMode& mode, std::string& output,
                         bool& changed);

// The first node the XPath expression selects with node as the context, or null.
xmlNode* SelectNode(xmlNode* node, const std::string& xpath);

// Appends an element named name to parent, with text as its content unless text is empty.
// Null when it cannot be made.
xmlNode* AppendElement(xmlDoc* document, xmlNode* parent, const char* name, const std::string& text);

}  // namespace VddSettings

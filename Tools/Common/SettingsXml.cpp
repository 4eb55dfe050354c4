/*
 * Parses a settings document with libxml2, looks for a display mode by XPath, and either hands the
 * input back as it came or appends the missing elements and serialises the tree. Owning pointers
 * free the document, contexts and results on each return path, while xmlNode pointers are borrowed
 * and must not outlive the document. The size cap applies twice, to the input before parsing and
 * to the saved output, because appending can push a document over it.
 */
#include "Common/SettingsXml.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <climits>
#include <memory>

#include "Platform/Errors/Win32Errors.h"

namespace VddSettings {
namespace {

using Platform::Errors::kErrorNotEnoughMemory;
using Platform::Errors::kErrorSuccess;

constexpr int kErrorWriteFault = 29;
constexpr int kErrorFileTooLarge = 223;
constexpr int kErrorBadSettingsFile = 1610;

struct ParserContextFree {
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};
struct DocumentFree {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
struct XPathContextFree {
    void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
};
struct XPathObjectFree {
    void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};
// libxml2 allocates the saved buffer with its own allocator, so it has to go back through xmlFree
// and not through delete.
struct XmlFree {
    void operator()(xmlChar* bytes) const { xmlFree(bytes); }
};

using Document = std::unique_ptr<xmlDoc, DocumentFree>;

// Any DOCTYPE ends the parse before a single declaration in it is read, so neither entities
// nor external subsets can ever come into play.
void RefuseDocumentType(void* userData, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* context = static_cast<xmlParserCtxt*>(userData);
    context->_private = context;  // marks the refusal
    xmlStopParser(context);
}

Document Parse(std::string_view input) {
    std::unique_ptr<xmlParserCtxt, ParserContextFree> context(xmlNewParserCtxt());
    if (!context || context->sax == nullptr) return nullptr;
    // The handlers are replaced on this context alone, so other users of libxml2 in the process
    // keep theirs.
    context->sax->internalSubset = RefuseDocumentType;
    context->sax->externalSubset = RefuseDocumentType;
    context->_private = nullptr;
    // The narrowing to int cannot overflow, because AddModeToSettingsXml has already capped the
    // input at 1 MiB.
    Document document(xmlCtxtReadMemory(context.get(), input.data(), static_cast<int>(input.size()), nullptr,
                                        nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // Both conditions reject the input, and document owns whatever tree came back, so returning
    // null also frees it.
    if (context->_private != nullptr || !context->wellFormed) return nullptr;
    return document;
}

}  // namespace

// An element returned here belongs to the document, not to the XPath result, so it stays valid
// after the result is freed on return.
xmlNode* SelectNode(xmlNode* node, const std::string& xpath) {
    if (node == nullptr) return nullptr;
    std::unique_ptr<xmlXPathContext, XPathContextFree> context(xmlXPathNewContext(node->doc));
    if (!context) return nullptr;
    context->node = node;
    std::unique_ptr<xmlXPathObject, XPathObjectFree> result(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), context.get()));
    // An expression that yields a number, string or boolean counts as no match, just like an empty
    // node set.
    if (!result || result->type != XPATH_NODESET || xmlXPathNodeSetIsEmpty(result->nodesetval)) return nullptr;
    return xmlXPathNodeSetItem(result->nodesetval, 0);
}

xmlNode* AppendElement(xmlDoc*, xmlNode* parent, const char* name, const std::string& text) {
    // Null in gives null out, so a failed append carries through the appends below it and the
    // caller can test just the last ones.
    if (parent == nullptr) return nullptr;
    return xmlNewChild(parent, nullptr, reinterpret_cast<const xmlChar*>(name),
                       text.empty() ? nullptr : reinterpret_cast<const xmlChar*>(text.c_str()));
}

int AddModeToSettingsXml(std::string_view input, const DisplayControl::DisplayMode& mode, std::string& output,
                         bool& changed) {
    // Both outputs are reset first, so an error return leaves output empty and changed false.
    changed = false;
    output.clear();
    if (input.size() > kMaxSettingsBytes) return kErrorFileTooLarge;

    Document document = Parse(input);
    if (!document) return kErrorBadSettingsFile;
    xmlNode* documentNode = reinterpret_cast<xmlNode*>(document.get());
    xmlNode* root = SelectNode(documentNode, "/vdd_settings");
    if (root == nullptr) return kErrorBadSettingsFile;

    const std::string width = std::to_string(mode.width);
    const std::string height = std::to_string(mode.height);
    const std::string rate = std::to_string(mode.refreshRate);
    // The predicate compares numbers, not text, so an element holding " 1920 " or "1920.0" matches
    // a width of 1920. When several resolutions match, the first one is used.
    xmlNode* resolution = SelectNode(
        documentNode, "/vdd_settings/resolutions/resolution[width=" + width + " and height=" + height + "]");
    // Without a matching resolution the mode is unlisted even if its rate is global: with only a
    // global 60 present, a new resolution with its own refresh_rate of 60 is appended.
    const bool listed = resolution != nullptr &&
                        (SelectNode(resolution, "refresh_rate[.=" + rate + "]") != nullptr ||
                         SelectNode(documentNode, "/vdd_settings/global/g_refresh_rate[.=" + rate + "]") != nullptr);
    if (listed) {
        output.assign(input);
        return kErrorSuccess;
    }

    if (resolution == nullptr) {
        xmlNode* resolutions = SelectNode(documentNode, "/vdd_settings/resolutions");
        // No check is needed here or on the next line: if either append fails, resolution ends up
        // null and the width append reports it.
        if (resolutions == nullptr) resolutions = AppendElement(document.get(), root, "resolutions", {});
        resolution = AppendElement(document.get(), resolutions, "resolution", {});
        if (AppendElement(document.get(), resolution, "width", width) == nullptr ||
            AppendElement(document.get(), resolution, "height", height) == nullptr) {
            return kErrorBadSettingsFile;
        }
    }
    // Reached for a new resolution and for an existing one that lacks the rate; the existing one
    // gains just this element.
    if (AppendElement(document.get(), resolution, "refresh_rate", rate) == nullptr) return kErrorBadSettingsFile;

    xmlChar* saved = nullptr;
    int savedSize = 0;
    xmlDocDumpMemoryEnc(document.get(), &saved, &savedSize, "UTF-8");
    // Ownership is taken before the checks, so the error returns below free the buffer too.
    std::unique_ptr<xmlChar, XmlFree> savedOwner(saved);
    if (saved == nullptr || savedSize < 0) return kErrorWriteFault;
    if (static_cast<std::size_t>(savedSize) > kMaxSettingsBytes) return kErrorFileTooLarge;
    try {
        output.assign(reinterpret_cast<const char*>(saved), static_cast<std::size_t>(savedSize));
    } catch (const std::bad_alloc&) {
        return kErrorNotEnoughMemory;
    }
    changed = true;
    return kErrorSuccess;
}

}  // namespace VddSettings

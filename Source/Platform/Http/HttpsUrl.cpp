/*
 * Judges whether a text is an HTTPS URL or a bare HTTPS origin by letting libcurl's URL parser
 * take it apart. Both checks share Parse and the scheme and host test; the origin check then rules
 * out further parts and compares the text with one rebuilt from host and port.
 */
#include "Platform/Http/HttpsUrl.h"

#include <curl/curl.h>

#include <strings.h>

#include <memory>

namespace Platform::Http {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// Gives an empty handle on failure, also for a text without a scheme, as no flag lets the parser
// guess one.
UrlHandle Parse(const std::string& text) {
    UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
    return url;
}

// The part's text; false when the URL has no such part.
bool Part(CURLU* url, CURLUPart part, std::string& out) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return false;
    std::unique_ptr<char, CurlTextDeleter> owned(raw);
    out = raw;
    return true;
}

bool HasHttpsSchemeAndHost(CURLU* url) {
    std::string scheme;
    std::string host;
    return Part(url, CURLUPART_SCHEME, scheme) && scheme == "https" && Part(url, CURLUPART_HOST, host) &&
           !host.empty();
}

}  // namespace

bool IsHttpsUrl(const std::string& url) {
    const UrlHandle parsed = Parse(url);
    return parsed && HasHttpsSchemeAndHost(parsed.get());
}

bool IsHttpsOrigin(const std::string& text) {
    const UrlHandle parsed = Parse(text);
    if (!parsed || !HasHttpsSchemeAndHost(parsed.get())) return false;
    std::string ignored;
    for (const CURLUPart absent : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY,
                                   CURLUPART_FRAGMENT, CURLUPART_ZONEID}) {
        if (Part(parsed.get(), absent, ignored)) return false;
    }
    // The parser turns a missing path into "/"; the text itself must end at the authority.
    std::string host;
    std::string port;
    Part(parsed.get(), CURLUPART_HOST, host);
    std::string rebuilt = "https://" + host;
    if (Part(parsed.get(), CURLUPART_PORT, port)) rebuilt += ":" + port;
    return ::strcasecmp(rebuilt.c_str(), text.c_str()) == 0;
}

}  // namespace Platform::Http

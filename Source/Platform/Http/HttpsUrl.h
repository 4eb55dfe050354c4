#pragma once

#include <string>

namespace Platform::Http {

// True for an absolute URL with the scheme "https" and a non-empty host, as the
// transfer layer parses it.
bool IsHttpsUrl(const std::string& url);

// True when the text is exactly an HTTPS origin, "https://host" or "https://host:port",
// with nothing after it (no path, query, fragment or user information).
bool IsHttpsOrigin(const std::string& text);

}  // namespace Platform::Http

#pragma once

#include <cstdint>
#include <string>

#include "WebService.h"

namespace Screen {

struct HttpJsonResponse {
    std::int32_t status = 0;  // 0: no HTTP status was obtained (any failure)
    std::string body;         // at most the first 65,536 bytes

    bool IsSuccess() const { return status >= 200 && status < 300; }
};

// POSTs a JSON body to an HTTPS URL with the Origin of the service and waits for the
// answer; any thread. Every failure (a URL that is not HTTPS with a host, a body over
// 0xFFFFFFFF bytes, no connection, a TLS or certificate failure, the time-out) gives
// status 0 and an empty body. Redirects are not followed: a 3xx comes back as it is.
HttpJsonResponse PostJson(const WebService& service, const std::wstring& url, const std::string& body,
                          std::uint32_t timeoutMs);

}  // namespace Screen

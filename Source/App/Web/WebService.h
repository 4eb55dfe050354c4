#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Platform/Http/TransferCanceller.h"

namespace Screen {

// The maker's web service that usage events and feedback go to. There is no built-in
// default: without an origin nothing is sent.
struct WebService {
    std::string origin;  // "https://host[:port]"; empty: none configured
    std::string caFile;  // trust only this CA file instead of the system's (tests)
    // Every transfer to the service carries it; cancelled at shutdown. None: transfers run
    // to their end or time-out.
    std::shared_ptr<Platform::Http::TransferCanceller> transfers;

    bool IsConfigured() const { return !origin.empty(); }
    // origin + path, e.g. "https://host/api/feedback".
    std::string Url(std::string_view path) const { return origin + std::string(path); }
};

// A service at the configured origin; an origin that is not exactly "https://host" or
// "https://host:port" counts as none.
WebService WebServiceFromOrigin(const std::string& origin, std::string caFile = {});

}  // namespace Screen

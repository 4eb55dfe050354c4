#pragma once

#include <stdexcept>
#include <string>

namespace VideoBackend::videoNegotiation {

// Thrown by the bitstream parsers and format describers. The reason is a code that
// callers pass on as it stands: "unexpected_format" for any malformed, truncated or
// unsupported content, "unsupported_profile" for a codec name the parser does not know.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& reasonCode) : std::runtime_error(reasonCode), reason(reasonCode) {}

    std::string reason;
};

}  // namespace VideoBackend::videoNegotiation

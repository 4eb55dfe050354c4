#pragma once

#include <functional>

#include "MediaHandler.h"

namespace rtc {

// Sender side: calls onPli once for each received RTCP compound packet that asks for a
// key frame: a PLI (RFC 4585 6.3.1, PT 206 FMT 1) or a FIR (RFC 5104 4.3.1, PT 206
// FMT 4). Messages pass through unchanged.
class PliHandler final : public MediaHandler {
public:
    explicit PliHandler(std::function<void()> onPli);

    void incoming(message_vector& messages, const message_callback& send) override;

private:
    std::function<void()> mOnPli;
};

}  // namespace rtc

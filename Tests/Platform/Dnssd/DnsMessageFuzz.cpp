/*
 * Parses arbitrary bytes, writes the accepted message out and parses it again, calling abort when
 * writing fails or the messages differ, so the fuzzer records a crash; refused input ends quietly.
 */
#include <cstdint>
#include <cstdlib>

#include "Platform/Dnssd/DnsMessage.h"

// Any accepted packet, written back, parses to the same message.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto message = Platform::Dnssd::ParseMessage(data, size);
    if (!message) {
        return 0;
    }
    const auto bytes = Platform::Dnssd::WriteMessage(*message);
    if (!bytes) {
        std::abort();
    }
    const auto again = Platform::Dnssd::ParseMessage(bytes->data(), bytes->size());
    if (!again || !(*again == *message)) {
        std::abort();
    }
    return 0;
}

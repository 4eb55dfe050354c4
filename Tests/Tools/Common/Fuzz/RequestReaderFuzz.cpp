// Reads display-control request frames out of arbitrary bytes as the helper does with
// input from any local user: it must never read outside the input, and whatever it accepts
// must encode back to the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Common/DisplayControlRpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace DisplayControlRpc;
    std::span<const std::uint8_t> input(data, size);
    while (!input.empty()) {
        std::span<const std::uint8_t> body;
        std::size_t used = 0;
        if (SplitFrame(input, body, used) != 0) {
            break;
        }
        if (used > input.size() || body.size() > kMaxBodyBytes) std::abort();
        Request request;
        const std::uint32_t status = DecodeRequest(body, request);
        if (status == 0) {
            const auto again = EncodeRequest(request);
            if (!std::equal(again.begin(), again.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used)) ||
                again.size() != used) {
                std::abort();
            }
        } else if (status != 1728 && status != 1745) {
            std::abort();
        }
        DecodeHello(body);
        input = input.subspan(used);
    }
    return 0;
}

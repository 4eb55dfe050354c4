// Parse, write, parse again: the second value must equal the first and be written the same.
// The only exception that text from a peer may cause is the parser's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "Json/JsonValue.h"

namespace {
constexpr std::size_t kMaxInputBytes = 0x40000;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    JsonValue first;
    try {
        first = ParseJson(input);
    } catch (const std::runtime_error& error) {
        if (std::strcmp(error.what(), "Invalid JSON value/schema") != 0) std::abort();
        return 0;
    }
    const std::string written = WriteJson(first);
    // Escapes can make the written text longer than the limit the parser enforces.
    if (written.size() > kMaxInputBytes) return 0;
    const JsonValue second = ParseJson(written);
    if (!(second == first)) std::abort();
    if (WriteJson(second) != written) std::abort();
    return 0;
}

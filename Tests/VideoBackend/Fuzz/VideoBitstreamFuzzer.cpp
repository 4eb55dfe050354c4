// Feeds arbitrary bytes to the bitstream parsers of the video backend. Bad input must
// end in the parsers' own exceptions, never in a crash, a hang or a malformed result.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "VideoBackend/H264AccessUnit.h"

namespace {

using namespace VideoBackend;

bool startsWithStartCode(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() > 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
}

void normalizeH264(std::span<const std::uint8_t> input) {
    try {
        const AccessUnit unit = windows::video::normalizeH264AccessUnit(input);
        if (!startsWithStartCode(unit.data) || unit.data.size() > windows::video::kMaxAccessUnitBytes ||
            (!unit.parameterSets.empty() && !startsWithStartCode(unit.parameterSets)) ||
            unit.parameterSets.size() > unit.data.size() || unit.pictureNalType != -1) {
            __builtin_trap();
        }
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    normalizeH264(input);
    return 0;
}

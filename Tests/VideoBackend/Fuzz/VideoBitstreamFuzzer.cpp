// Feeds arbitrary bytes to the bitstream parsers of the video backend. Bad input must
// end in the parsers' own exceptions, never in a crash, a hang or a malformed result.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>

#include "Json/JsonValue.h"
#include "VideoBackend/Bitstream/AccessUnitParser.h"
#include "VideoBackend/Bitstream/FormatDescription.h"
#include "VideoBackend/Bitstream/H264AccessUnit.h"
#include "VideoBackend/Bitstream/H264Sps.h"
#include "VideoBackend/Bitstream/HevcSps.h"

namespace {

using namespace VideoBackend;
using Input = std::span<const std::uint8_t>;

// Runs each fuzzer input through the H.264 and HEVC parsers, the SPS rewriters and the format
// description. Each wrapper swallows the exception type its parser may throw for bad input, then
// checks the result when there is one. A broken result ends in a trap, which no catch clause can
// hide, so the fuzzer records the input. No state is kept between inputs.
bool startsWithStartCode(const std::vector<std::uint8_t>& bytes) {
    // The size must exceed four, so a bare start code with nothing after it does not pass.
    return bytes.size() > 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
}

void checkUnit(const AccessUnit& unit) {
    // Parameter sets may be absent, but when present they need their own start code and may not
    // outgrow the unit's data. Timestamp and width must still be zero after parsing.
    if (!startsWithStartCode(unit.data) ||
        (!unit.parameterSets.empty() && !startsWithStartCode(unit.parameterSets)) ||
        unit.parameterSets.size() > unit.data.size() || unit.timestampNs != 0 || unit.width != 0) {
        __builtin_trap();
    }
}

void normalizeH264(Input input) {
    try {
        const AccessUnit unit = windows::video::normalizeH264AccessUnit(input);
        checkUnit(unit);
        // The H.264 path must leave pictureNalType at -1, and its output must stay within the size
        // limit even after normalizing.
        if (unit.data.size() > windows::video::kMaxAccessUnitBytes || unit.pictureNalType != -1) {
            __builtin_trap();
        }
    } catch (const std::runtime_error&) {
    }
}

void parse(Input data, std::string_view codec, Input parameterSets, bool irap) {
    try {
        const AccessUnit unit = videoNegotiation::parseAccessUnit(data, codec, parameterSets, irap);
        checkUnit(unit);
        // In HEVC the RASL pictures are NAL unit types 8 and 9, so the flag with another type is a
        // contradiction.
        if (unit.rasl && unit.pictureNalType != 8 && unit.pictureNalType != 9) {
            __builtin_trap();
        }
    } catch (const std::runtime_error&) {
    }
}

// Catches Failure alone, a narrower promise than that of the H.264 rewriter below; other exception
// types escape and count as a crash.
void rewriteHevc(Input input) {
    try {
        const std::vector<std::uint8_t> out = videoNegotiation::rewriteHevcSpsColor(input);
        if (!startsWithStartCode(out)) {
            __builtin_trap();
        }
    } catch (const videoNegotiation::Failure&) {
    }
}

void rewriteH264(Input input) {
    try {
        const std::vector<std::uint8_t> out = videoNegotiation::rewriteH264SpsColor(input);
        if (!startsWithStartCode(out)) {
            __builtin_trap();
        }
    } catch (const std::runtime_error&) {
    }
}

void describe(Input input) {
    try {
        const JsonValue description = videoNegotiation::describeFormat(input, true);
        // Every described size fits 32 bits and is not cropped away.
        const std::uint64_t width = description.At("width").AsUint64(UINT64_MAX);
        const std::uint64_t height = description.At("height").AsUint64(UINT64_MAX);
        if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX ||
            description.members.size() != 9) {
            __builtin_trap();
        }
        // The text is thrown away: the call is there to exercise the writer on a description built
        // from fuzzed bytes.
        WriteJson(description);
        // Reached just for input that describeFormat accepted, and it may still refuse with a
        // runtime_error.
        videoNegotiation::buildHevcFmtp(input);
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The span does not own the bytes, which are valid during this call.
    const Input input(data, size);
    normalizeH264(input);
    for (const std::string_view codec : {"h265", "h264"}) {
        parse(input, codec, {}, false);
        parse(input, codec, {}, true);
        // Input of at least one byte must yield some description. The call stands outside a try
        // block, so an exception from it is a finding too.
        if (videoNegotiation::describeNalUnits(input, codec).empty() && size > 0) {
            __builtin_trap();
        }
    }
    // The same bytes as kept parameter sets of a unit that is only its last part.
    parse(input.subspan(size / 2), "h265", input.first(size / 2), true);
    rewriteHevc(input);
    rewriteH264(input);
    describe(input);
    return 0;
}

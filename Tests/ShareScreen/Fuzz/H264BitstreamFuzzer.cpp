// Runs the H.264 framing, SPS and description functions over the same arbitrary bytes, as
// a peer's packets reach them. Any result that breaks the functions' own promises traps.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/Media/Objects/MediaType.h"
#include "ShareScreen/Codec/Parsing/H264Descriptions.h"
#include "ShareScreen/Codec/Parsing/H264Framing.h"
#include "ShareScreen/Codec/H264MediaFraming.h"
#include "ShareScreen/Codec/Parsing/H264SpsParser.h"

namespace {

using namespace ShareScreen;
using Bytes = std::vector<std::uint8_t>;

// Traps instead of using assert, so the checks also hold in builds that define NDEBUG.
void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Units are views and must lie wholly inside the given buffer. None may be empty or end in a zero
// byte, since trailing zeros belong to the framing. The type is the low five bits of the first
// byte, for example 0x67 gives 7.
void checkUnits(const std::vector<NaluView>& units, const std::uint8_t* data, std::size_t size) {
    for (const NaluView& unit : units) {
        check(unit.size > 0 && unit.data >= data && unit.size <= size &&
              unit.data + unit.size <= data + size);
        check(unit.data[unit.size - 1] != 0 && unit.type == (unit.data[0] & 0x1F));
    }
}

// A valid size implies a valid SPS, and an invalid SPS must still hold its defaults, with chroma
// format 1, which is 4:2:0.
void checkSps(const SpsInfo& info) {
    if (info.sizeValid) {
        check(info.valid && info.width >= 1 && info.width <= 16384 && info.height >= 1 && info.height <= 16384);
    }
    if (!info.valid) {
        check(info.profileIdc == 0 && info.chromaFormatIdc == 1 && !info.sizeValid);
    }
}

void checkAvcc(const std::uint8_t* data, std::size_t size) {
    Bytes lengthPrefixed;
    Bytes avcC;
    std::vector<std::uint32_t> sizes;
    const bool ok = BuildAvcc(data, size, lengthPrefixed, avcC, sizes, false);
    // Must succeed exactly when the input holds at least one unit. The output may still be empty,
    // so converting it back is tried only when there is something to convert.
    check(ok == !SplitAnnexB(data, size).empty());
    if (!lengthPrefixed.empty()) {
        Bytes annexB;
        check(LengthPrefixedToAnnexB(annexB, lengthPrefixed.data(), lengthPrefixed.size(), 4));
    }
    // Byte 0 is the version. The low two bits of 0xFF are 3, meaning four-byte lengths, as passed
    // above; the low five bits of 0xE1 announce one SPS.
    check(avcC.empty() || (avcC[0] == 1 && avcC[4] == 0xFF && avcC[5] == 0xE1));
}

void checkMediaType(const std::uint8_t* data, std::size_t size) {
    std::shared_ptr<Platform::Media::MediaType> type;
    Platform::Media::MFCreateMediaType(&type);
    type->SetBlob(Platform::Media::MF_MT_MPEG_SEQUENCE_HEADER, std::span<const std::uint8_t>(data, size));
    Bytes parameterSets;
    if (ParameterSetsFromMediaType(parameterSets, type.get())) {
        check(HasStartCode(parameterSets));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The units found below point into this copy, so it must stay unchanged while they are in use.
    const Bytes input(data, data + size);
    Bytes annexB;
    bool startCode = false;
    bool lengthPrefixed = false;
    if (NormalizeToAnnexB(input.data(), input.size(), annexB, startCode, lengthPrefixed)) {
        // Exactly one of the two framings is reported on success, and input that already has start
        // codes comes back byte for byte.
        check(HasStartCode(annexB) && startCode != lengthPrefixed);
        check(!startCode || annexB == input);
    } else {
        check(annexB.empty() && !lengthPrefixed);
    }
    const std::vector<NaluView> units = SplitAnnexB(input.data(), input.size());
    checkUnits(units, input.data(), input.size());
    // After a failed conversion this splits an empty buffer, so the functions below also meet an
    // empty list.
    const std::vector<NaluView> normalizedUnits = SplitAnnexB(annexB.data(), annexB.size());
    checkUnits(normalizedUnits, annexB.data(), annexB.size());
    checkSps(FindSpsInfo(units));
    checkSps(FindSpsInfo(normalizedUnits));
    int width = 0;
    int height = 0;
    if (ReadH264SpsSize(input.data(), input.size(), width, height)) {
        check(width >= 1 && width <= 16384 && height >= 1 && height <= 16384);
    }
    checkAvcc(input.data(), input.size());
    // A description must come back for any input, even one without units.
    check(!DescribeNaluFraming(input.data(), input.size(), normalizedUnits, startCode, lengthPrefixed).empty());
    checkMediaType(input.data(), input.size());
    return 0;
}

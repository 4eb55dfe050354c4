// H.264 framing that reads a transform's media types: sequence headers and Annex-B output.
#include "H264MediaFraming.h"

#include <memory>

#include "ShareScreen/Codec/Parsing/H264Framing.h"
#include "ShareScreen/Codec/Mft/H264Log.h"

namespace ShareScreen {
namespace {

using Platform::Media::MF_MT_MPEG_SEQUENCE_HEADER;

constexpr std::uint8_t kSpsType = 7;
constexpr std::uint8_t kPpsType = 8;
constexpr std::size_t kAvccHeaderBytes = 6;  // version, profile, compatibility, level, length size, SPS count

// An empty result stands for a missing, empty or unreadable header alike.
std::vector<std::uint8_t> SequenceHeader(const Platform::Media::MediaType& type) {
    std::uint32_t size = 0;
    if (Platform::Media::Failed(type.GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size)) || size == 0) {
        return {};
    }
    std::vector<std::uint8_t> blob(size);
    std::uint32_t written = 0;
    if (Platform::Media::Failed(type.GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, blob, &written))) {
        return {};
    }
    // Keeps only the bytes that were really written, so no zero padding is parsed as data.
    blob.resize(written);
    return blob;
}

// `count` entries of a 16-bit length and a unit from `position`; false at the first one
// that is cut short.
bool AppendAvccEntries(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& blob, std::size_t& position,
                       unsigned count, unsigned& appended) {
    for (unsigned i = 0; i < count; ++i) {
        // `position` never passes the end of the blob, so this unsigned subtraction cannot wrap.
        // The caller starts it inside the blob and each step below is checked before it is taken.
        if (blob.size() - position < 2) {
            return false;
        }
        const std::size_t length = LoadU16BigEndian(blob.data() + position);
        position += 2;
        // Units appended before a bad entry stay in `out`, and `appended` counts them.
        if (length == 0 || length > blob.size() - position) {
            return false;
        }
        AppendStartCode(out);
        out.insert(out.end(), blob.begin() + static_cast<std::ptrdiff_t>(position),
                   blob.begin() + static_cast<std::ptrdiff_t>(position + length));
        position += length;
        ++appended;
    }
    return true;
}

// An AVCDecoderConfigurationRecord; true when at least one parameter set came out of it.
bool AppendAvccParameterSets(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& blob) {
    std::size_t position = kAvccHeaderBytes;
    unsigned appended = 0;
    // The low five bits of byte 5 are the SPS count, so 0xE1 means one. The blob must be longer
    // than the 6 header bytes, which ParameterSetsFromMediaType checks. If the SPS list is cut
    // short, the place of the PPS count is unknown and no PPS is read.
    if (AppendAvccEntries(out, blob, position, blob[5] & 0x1F, appended) && position < blob.size()) {
        const unsigned ppsCount = blob[position++];
        // The result is ignored on purpose: a damaged PPS list does not discard the sets already
        // copied.
        AppendAvccEntries(out, blob, position, ppsCount, appended);
    }
    return appended > 0;
}

// Gives `copy` in Annex-B form whatever the input framing, or returns false and leaves `copy`
// alone when no framing fits.
bool AnnexBCopy(const std::vector<std::uint8_t>& accessUnit, std::vector<std::uint8_t>& copy) {
    if (HasStartCode(accessUnit)) {
        copy = accessUnit;
        return true;
    }
    // Length sizes are tried from the widest down, and the first that converts wins. Each try
    // writes to its own vector, so the partial output of a failed one never reaches `copy`.
    for (const std::size_t lengthSize : {4, 2, 1}) {
        std::vector<std::uint8_t> converted;
        if (LengthPrefixedToAnnexB(converted, accessUnit.data(), accessUnit.size(), lengthSize)) {
            copy = std::move(converted);
            return true;
        }
    }
    return false;
}

void AppendUnitWithStartCode(std::vector<std::uint8_t>& out, const NaluView& unit) {
    AppendStartCode(out);
    out.insert(out.end(), unit.data, unit.data + unit.size);
}

// The first SPS and PPS of the encoder's output type that the access unit lacks.
void PrependMissingParameterSets(Platform::Media::Transform& encoder, std::uint32_t outputStreamId, bool hasSps,
                                 bool hasPps, std::vector<std::uint8_t>& out) {
    std::shared_ptr<Platform::Media::MediaType> type;
    // Without a readable output type nothing is added, and the access unit goes on without the
    // missing sets.
    if (Platform::Media::Failed(encoder.GetOutputCurrentType(outputStreamId, &type)) || !type) {
        return;
    }
    std::vector<std::uint8_t> parameterSets;
    if (!ParameterSetsFromMediaType(parameterSets, type.get())) {
        return;
    }
    for (const NaluView& unit : SplitAnnexB(parameterSets.data(), parameterSets.size())) {
        if (unit.type == kSpsType && !hasSps) {
            AppendUnitWithStartCode(out, unit);
            hasSps = true;
        } else if (unit.type == kPpsType && !hasPps) {
            AppendUnitWithStartCode(out, unit);
            hasPps = true;
        }
    }
}

}  // namespace

// Appends to `out` without clearing it. A false return can follow a null type, a missing header or
// a blob that yields no units.
bool ParameterSetsFromMediaType(std::vector<std::uint8_t>& out, const Platform::Media::MediaType* type) {
    if (type == nullptr) {
        return false;
    }
    const std::vector<std::uint8_t> blob = SequenceHeader(*type);
    if (blob.empty()) {
        return false;
    }
    if (HasStartCode(blob)) {
        out.insert(out.end(), blob.begin(), blob.end());
        return true;
    }
    // An avcC record begins with version 1. A blob with 4-byte lengths begins with the top byte of
    // the first length, which is 0 for a unit below 16 MiB, so the two are told apart here.
    if (blob.size() > kAvccHeaderBytes && blob[0] == 1) {
        return AppendAvccParameterSets(out, blob);
    }
    return LengthPrefixedToAnnexB(out, blob.data(), blob.size(), 4);
}

// Works on a copy and replaces `accessUnit` only at the end, so each early return leaves it as it
// came.
void NormalizeEncoderOutput(Platform::Media::Transform* encoder, std::uint32_t outputStreamId,
                            std::vector<std::uint8_t>& accessUnit) {
    if (accessUnit.empty()) {
        return;
    }
    // The units found below point into this buffer, so it must stay unchanged until the last one
    // has been appended.
    std::vector<std::uint8_t> copy;
    if (!AnnexBCopy(accessUnit, copy)) {
        LogH264("H264 encoder output normalize skipped: unknown NALU framing bytes=" +
                std::to_string(accessUnit.size()));
        return;
    }
    const std::vector<NaluView> units = SplitAnnexB(copy.data(), copy.size());
    const bool hasSps = ContainsNalType(units, kSpsType);
    const bool hasPps = ContainsNalType(units, kPpsType);
    std::vector<std::uint8_t> normalized;
    // The picture type is not looked at: a P picture without parameter sets gets them as well.
    // They are written first because a decoder needs them before the slices that refer to them.
    if ((!hasSps || !hasPps) && encoder != nullptr) {
        PrependMissingParameterSets(*encoder, outputStreamId, hasSps, hasPps, normalized);
    }
    for (const NaluView& unit : units) {
        AppendUnitWithStartCode(normalized, unit);
    }
    // When no unit was found and no set was added, the original bytes are kept rather than
    // replaced by nothing.
    if (!normalized.empty()) {
        accessUnit = std::move(normalized);
    }
}

}  // namespace ShareScreen

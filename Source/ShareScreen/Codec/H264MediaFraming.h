#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Media/Objects/MediaType.h"
#include "Platform/Media/Transforms/Transform.h"

// Framing that involves a transform's media types: parameter sets from a type's sequence
// header, and Annex-B output of the H.264 encoder.
namespace ShareScreen {

// Appends the parameter sets of MF_MT_MPEG_SEQUENCE_HEADER as Annex-B: a blob with start
// codes as it is, an avcC record, or else 4-byte length-prefixed units.
bool ParameterSetsFromMediaType(std::vector<std::uint8_t>& out, const Platform::Media::MediaType* type);

// Rewrites one encoded access unit as Annex-B with 4-byte start codes, with the SPS and PPS
// of the encoder's current output type in front when the unit lacks them. Unknown framing is
// logged and left as it is. `encoder` may be null.
void NormalizeEncoderOutput(Platform::Media::Transform* encoder, std::uint32_t outputStreamId,
                            std::vector<std::uint8_t>& accessUnit);

}  // namespace ShareScreen

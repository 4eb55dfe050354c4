// The 32-byte header in front of each encoded picture.
#include "MediaFrameHeader.h"

#include <algorithm>

#include "Protocol/ByteOrder.h"

namespace ShareScreen {
namespace {

// Builds, writes and reads the fixed header in front of an encoded picture. MakeMediaFrameHeader
// fills one without judging it, SerializeMediaFrame joins it to the picture bytes, and
// ParseMediaFrame takes the two apart again, pointing into its input rather than copying. Writer
// and reader share HasValidFields, so a header that one refuses the other refuses too; sequence is
// the one field it leaves unchecked.
bool HasValidFields(const MediaFrameHeader& header) {
    return header.magic == kMediaFrameMagic && header.version == 1 &&
           IsValidShareScreenCodec(static_cast<ShareScreenCodec>(header.codec)) && header.width != 0 &&
           header.height != 0 && header.payloadLength != 0 && header.keyFrame <= 1;
}

}  // namespace

MediaFrameHeader MakeMediaFrameHeader(ShareScreenCodec codec, std::uint32_t sequence, std::uint32_t width,
                                      std::uint32_t height, std::uint64_t payloadLength, bool keyFrame) {
    MediaFrameHeader header;
    header.codec = static_cast<std::uint32_t>(codec);
    header.sequence = sequence;
    header.width = width;
    header.height = height;
    // Clamp before narrowing: a bare cast keeps the low 32 bits, so 0x100000010 would become 16
    // and match a 16-byte payload.
    header.payloadLength = static_cast<std::uint32_t>(std::min<std::uint64_t>(payloadLength, 0xFFFFFFFFu));
    header.keyFrame = keyFrame ? 1 : 0;
    return header;
}

std::vector<std::uint8_t> SerializeMediaFrame(const MediaFrameHeader& header,
                                              const std::vector<std::uint8_t>& payload) {
    if (!HasValidFields(header) || static_cast<std::size_t>(header.payloadLength) != payload.size()) {
        return {};
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kMediaFrameHeaderSize + payload.size());
    // This order is the wire layout; ParseMediaFrame lists the same fields, and the two lists must
    // change together.
    for (std::uint32_t field : {header.magic, header.version, header.codec, header.sequence, header.width,
                                header.height, header.payloadLength, header.keyFrame}) {
        AppendHostU32(bytes, field);
    }
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

bool ParseMediaFrame(const std::vector<std::uint8_t>& bytes, MediaFrameHeader& header,
                     const std::uint8_t*& data, std::size_t& size) {
    if (bytes.size() < kMediaFrameHeaderSize) {
        return false;
    }
    std::size_t offset = 0;
    // The read results can be ignored because the size check above covers all eight 4-byte reads.
    for (std::uint32_t* field : {&header.magic, &header.version, &header.codec, &header.sequence,
                                 &header.width, &header.height, &header.payloadLength, &header.keyFrame}) {
        ReadHostU32(bytes, offset, *field);
    }
    // size_t arithmetic: 32 + a u32 length cannot wrap here.
    if (!HasValidFields(header) ||
        bytes.size() != kMediaFrameHeaderSize + static_cast<std::size_t>(header.payloadLength)) {
        return false;
    }
    // Set only after every check, so a failed parse leaves the caller's pointer and size
    // untouched.
    data = bytes.data() + kMediaFrameHeaderSize;
    size = header.payloadLength;
    return true;
}

}  // namespace ShareScreen

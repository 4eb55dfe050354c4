#include "Protocol/FrameMarker.h"

#include <algorithm>
#include <span>

#include "Bitstream/BigEndian.h"
#include "Bitstream/EmulationPrevention.h"
#include "Bitstream/StartCode.h"

namespace ShareScreen {

namespace {

// Marker NAL unit:
//   00 00 00 01                  start code
//   06 | 4E 01                   NAL header: H.264 SEI | H.265 prefix SEI, layer 0, tid 1
//   then, with emulation prevention applied:
//   05                           payload type: user data unregistered
//   19                           payload size: 25
//   <FrameMarkerId>              16 bytes
//   01                           marker version
//   <value>                      u64 big-endian
//   80                           RBSP stop bit and alignment
constexpr std::uint8_t kUserDataUnregistered = 5;
constexpr std::uint8_t kMarkerPayloadSize = 25;
constexpr std::uint8_t kMarkerVersion = 1;
constexpr std::uint8_t kRbspStop = 0x80;
constexpr std::uint8_t kH264SeiType = 6;
constexpr std::uint8_t kH265PrefixSeiType = 39;

// Reads one SEI type or size field: 255 for each 0xFF byte, then the final byte. False when
// the input ends first; the value is bounded by 255 times the input length.
bool ReadSeiNumber(const std::vector<std::uint8_t>& sei, std::size_t& pos, std::uint64_t& value) {
    value = 0;
    while (pos < sei.size() && sei[pos] == 0xFF) {
        value += 255;
        ++pos;
    }
    if (pos >= sei.size()) return false;
    value += sei[pos++];
    return true;
}

bool IsMarkerMessage(std::uint64_t type, std::uint64_t size, const std::uint8_t* payload) {
    return type == kUserDataUnregistered && size == kMarkerPayloadSize &&
           std::equal(FrameMarkerId.begin(), FrameMarkerId.end(), payload) &&
           payload[FrameMarkerId.size()] == kMarkerVersion;
}

// Walks the messages of one SEI RBSP; the value of the first marker message (which may be 0),
// or 0 when there is none or a message runs past the end.
std::uint64_t FindFrameMarkerInSei(const std::vector<std::uint8_t>& sei) {
    std::size_t pos = 0;
    while (sei.size() - pos >= 2) {
        std::uint64_t type = 0;
        std::uint64_t size = 0;
        if (!ReadSeiNumber(sei, pos, type) || !ReadSeiNumber(sei, pos, size)) return 0;
        if (size > sei.size() - pos) return 0;
        if (IsMarkerMessage(type, size, sei.data() + pos)) {
            return Bitstream::LoadU64BigEndian(sei.data() + pos + FrameMarkerId.size() + 1);
        }
        pos += static_cast<std::size_t>(size);
    }
    return 0;
}

// Size of the NAL header when `nal` is an SEI unit of the codec, else 0.
std::size_t SeiHeaderSize(ShareScreenCodec codec, const std::uint8_t* nal, std::size_t size) {
    if (codec == ShareScreenCodec::H264) {
        return size >= 1 && (nal[0] & 0x1F) == kH264SeiType ? 1 : 0;
    }
    return size >= 2 && ((nal[0] >> 1) & 0x3F) == kH265PrefixSeiType ? 2 : 0;
}

}  // namespace

bool InsertFrameMarker(ShareScreenCodec codec, std::uint64_t value, std::vector<std::uint8_t>& accessUnit) {
    if (value == 0 || accessUnit.empty()) return false;
    if (codec != ShareScreenCodec::H264 && codec != ShareScreenCodec::H265) return false;

    std::vector<std::uint8_t> payload = {kUserDataUnregistered, kMarkerPayloadSize};
    payload.insert(payload.end(), FrameMarkerId.begin(), FrameMarkerId.end());
    payload.push_back(kMarkerVersion);
    Bitstream::AppendU64BigEndian(payload, value);
    payload.push_back(kRbspStop);

    std::vector<std::uint8_t> marker = {0x00, 0x00, 0x00, 0x01};
    if (codec == ShareScreenCodec::H264) {
        marker.push_back(kH264SeiType);
    } else {
        marker.insert(marker.end(), {static_cast<std::uint8_t>(kH265PrefixSeiType << 1), 0x01});
    }
    Bitstream::AppendEmulationPrevented(marker, payload);
    accessUnit.insert(accessUnit.begin(), marker.begin(), marker.end());
    return true;
}

std::uint64_t ReadFrameMarkerInUnit(ShareScreenCodec codec, const std::uint8_t* nal, std::size_t size) {
    if (nal == nullptr) return 0;
    const std::size_t headerSize = SeiHeaderSize(codec, nal, size);
    if (headerSize == 0 || size <= headerSize) return 0;
    return FindFrameMarkerInSei(Bitstream::RemoveEmulationPrevention({nal + headerSize, size - headerSize}));
}

std::uint64_t ReadFrameMarker(ShareScreenCodec codec, const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size == 0) return 0;
    const std::span<const std::uint8_t> bytes(data, size);
    std::size_t start = Bitstream::NextStartCode(bytes, 0);
    while (start < size) {
        const std::size_t nalBegin = start + Bitstream::StartCodeLength(bytes, start);
        const std::size_t next = Bitstream::NextStartCode(bytes, nalBegin);
        if (const std::uint64_t value = ReadFrameMarkerInUnit(codec, data + nalBegin, next - nalBegin)) return value;
        start = next;
    }
    return 0;
}

}  // namespace ShareScreen

// The Screen Command record, in its three sizes.
#include "ScreenCommand.h"

#include "Protocol/ByteOrder.h"

namespace ShareScreen {
namespace {

// Builds, writes and reads screen commands, whose length depends on version and kind. FormOf maps
// that pair to a CommandForm, and SerializeScreenCommand and ParseScreenCommand both use the form
// to choose which extra fields follow the common ones. The Make functions set the version that
// suits their command, so callers need not know the pairing.
enum class CommandForm { Invalid, Basic, StreamConfig, TimeSync };

CommandForm FormOf(std::uint32_t version, ScreenCommandKind kind) {
    // Version 2 takes any kind, even StreamConfig or a number without a name; such a command has
    // no extra fields.
    if (version == 2) {
        return CommandForm::Basic;
    }
    if (version == 3 && kind == ScreenCommandKind::StreamConfig) {
        return CommandForm::StreamConfig;
    }
    if (version == 4 &&
        (kind == ScreenCommandKind::TimeSyncRequest || kind == ScreenCommandKind::TimeSyncResponse)) {
        return CommandForm::TimeSync;
    }
    return CommandForm::Invalid;
}

// Eight u32 fields make 32 bytes; the extras are one u32, or three u64 making 24, so a time sync
// command has 32 + 24 = 56.
constexpr std::size_t kBasicSize = 32;
constexpr std::size_t kStreamConfigExtra = 4;
constexpr std::size_t kTimeSyncExtra = 24;

}  // namespace

const char* ScreenCommandKindName(ScreenCommandKind kind) {
    switch (kind) {
        case ScreenCommandKind::StartClient:
            return "Start Client";
        case ScreenCommandKind::StopClient:
            return "Stop Client";
        case ScreenCommandKind::RequestStartServer:
            return "Request Start Server";
        case ScreenCommandKind::RequestStopServer:
            return "Request Stop Server";
        case ScreenCommandKind::Ping:
            return "Ping";
        case ScreenCommandKind::Pong:
            return "Pong";
        case ScreenCommandKind::RequestStartAccepted:
            return "Request Start Accepted";
        case ScreenCommandKind::RequestStartRejected:
            return "Request Start Rejected";
        case ScreenCommandKind::RequestStartFailed:
            return "Request Start Failed";
        case ScreenCommandKind::RequestKeyFrame:
            return "Request Key Frame";
        case ScreenCommandKind::FrameSize:
            return "Frame Size";
        case ScreenCommandKind::StreamConfig:
            return "Stream Config";
        case ScreenCommandKind::VideoInfo:
            return "Video Info";
        case ScreenCommandKind::TimeSyncRequest:
            return "Time Sync Request";
        case ScreenCommandKind::TimeSyncResponse:
            return "Time Sync Response";
    }
    // Reachable in practice, because ParseScreenCommand accepts any kind number in a version-2
    // command.
    return "Unknown";
}

ScreenCommand MakeScreenCommand(ScreenCommandKind kind, std::uint32_t width, std::uint32_t height,
                                std::uint32_t bitrate, std::uint32_t flags, std::uint32_t requestId) {
    ScreenCommand command;
    command.kind = kind;
    command.width = width;
    command.height = height;
    command.bitrate = bitrate;
    command.flags = flags;
    command.requestId = requestId;
    return command;
}

ScreenCommand MakeStreamConfigCommand(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t streamConfigValue, std::uint32_t requestId) {
    ScreenCommand command;
    // FormOf accepts a streamConfigValue only with version 3; under the default version 2 it would
    // be dropped when written.
    command.version = 3;
    command.kind = ScreenCommandKind::StreamConfig;
    command.width = width;
    command.height = height;
    command.streamConfigValue = streamConfigValue;
    command.requestId = requestId;
    return command;
}

ScreenCommand MakeTimeSyncCommand(ScreenCommandKind kind, std::uint32_t requestId, std::uint64_t originTimeUs,
                                  std::uint64_t receiveTimeUs, std::uint64_t transmitTimeUs) {
    ScreenCommand command;
    command.version = 4;
    // The kind is not checked here. Anything but the two time sync kinds makes
    // SerializeScreenCommand return an empty vector.
    command.kind = kind;
    command.requestId = requestId;
    command.originTimeUs = originTimeUs;
    command.receiveTimeUs = receiveTimeUs;
    command.transmitTimeUs = transmitTimeUs;
    return command;
}

std::uint32_t PackCommandFlags(std::uint32_t low, std::uint32_t high) {
    // The mask keeps an oversized `low` out of the upper half: low 0x12345 and high 2 give 0x20000
    // | 0x2345 = 0x22345.
    return (high << 16) | (low & 0xFFFFu);
}

std::uint32_t CommandFlagsHigh(std::uint32_t flags) {
    // Gives back the `high` half of PackCommandFlags; the unsigned shift fills with zeros, so
    // 0x22345 gives 2.
    return flags >> 16;
}

std::vector<std::uint8_t> SerializeScreenCommand(const ScreenCommand& command) {
    // Settled before any byte is written, so a bad version and kind pair never yields a partial
    // record.
    const CommandForm form = FormOf(command.version, command.kind);
    if (form == CommandForm::Invalid) {
        return {};
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kBasicSize + (form == CommandForm::StreamConfig ? kStreamConfigExtra
                                : form == CommandForm::TimeSync   ? kTimeSyncExtra
                                                                  : 0));
    AppendHostU32(bytes, command.magic);
    AppendHostU32(bytes, command.version);
    AppendHostU32(bytes, static_cast<std::uint32_t>(command.kind));
    AppendHostU32(bytes, command.width);
    AppendHostU32(bytes, command.height);
    // Flags go before bitrate on the wire; ParseScreenCommand reads them in the same order, and
    // swapping them on one side would silently exchange the values.
    AppendHostU32(bytes, command.flags);
    AppendHostU32(bytes, command.bitrate);
    AppendHostU32(bytes, command.requestId);
    if (form == CommandForm::StreamConfig) {
        AppendHostU32(bytes, command.streamConfigValue);
    } else if (form == CommandForm::TimeSync) {
        AppendHostU64(bytes, command.originTimeUs);
        AppendHostU64(bytes, command.receiveTimeUs);
        AppendHostU64(bytes, command.transmitTimeUs);
    }
    return bytes;
}

bool ParseScreenCommand(const std::vector<std::uint8_t>& bytes, ScreenCommand& out) {
    // Reset first, so that extra fields absent from this form read as 0 rather than keep values
    // from an earlier command.
    out = ScreenCommand{};
    std::size_t offset = 0;
    // The kind is read into a plain u32 and cast afterwards, since the reader fills integers, not
    // enums.
    std::uint32_t kind = 0;
    if (!ReadHostU32(bytes, offset, out.magic) || !ReadHostU32(bytes, offset, out.version) ||
        !ReadHostU32(bytes, offset, kind)) {
        return false;
    }
    out.kind = static_cast<ScreenCommandKind>(kind);
    if (!ReadHostU32(bytes, offset, out.width) || !ReadHostU32(bytes, offset, out.height) ||
        !ReadHostU32(bytes, offset, out.flags) || !ReadHostU32(bytes, offset, out.bitrate) ||
        !ReadHostU32(bytes, offset, out.requestId)) {
        return false;
    }
    // The form can be known only once version and kind are read, and it decides whether more
    // fields follow.
    const CommandForm form = FormOf(out.version, out.kind);
    // The && reads the extra field only for this form; for other forms the offset stays at 32.
    if (form == CommandForm::StreamConfig && !ReadHostU32(bytes, offset, out.streamConfigValue)) {
        return false;
    }
    if (form == CommandForm::TimeSync &&
        (!ReadHostU64(bytes, offset, out.originTimeUs) || !ReadHostU64(bytes, offset, out.receiveTimeUs) ||
         !ReadHostU64(bytes, offset, out.transmitTimeUs))) {
        return false;
    }
    // The offset test refuses trailing bytes: a version-2 command in a 36-byte buffer stops at 32
    // and fails.
    return out.magic == kScreenCommandMagic && form != CommandForm::Invalid && offset == bytes.size();
}

}  // namespace ShareScreen

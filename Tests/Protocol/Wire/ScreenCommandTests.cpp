// The Screen Command record in its three sizes, and what the reader refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Protocol/Wire/ScreenCommand.h"

namespace ShareScreen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Covers the Screen Command record, whose size depends on version and kind: 32 bytes for version
// 2, 36 for version 3 with Stream Config, 56 for version 4 with Time Sync. This helper makes
// commands with a chosen pair for the writer, and Command further down makes raw bytes for the
// reader. A refused pair gives an empty vector on writing and false on parsing. Round trips then
// check that extension fields survive, and the last tests cover kind names and the packing of two
// 16-bit values into flags.
ScreenCommand WithForm(std::uint32_t version, ScreenCommandKind kind) {
    ScreenCommand command;
    command.version = version;
    command.kind = kind;
    return command;
}

TEST(ScreenCommand, DefaultRecordBytes) {
    const Bytes expected = {
        0x43, 0x53, 0x4D, 0x51,                                                  // magic
        0x02, 0x00, 0x00, 0x00,                                                  // version 2
        0x01, 0x00, 0x00, 0x00,                                                  // kind Start Client
        0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // width..requestId
    };
    EXPECT_EQ(SerializeScreenCommand(ScreenCommand{}), expected);
}

TEST(ScreenCommand, MakeScreenCommandTakesBitrateBeforeFlags) {
    // The argument order differs from the wire order, and both are 32-bit values, so a swap would
    // compile. Every byte differs here to make one visible.
    const ScreenCommand command =
        MakeScreenCommand(ScreenCommandKind::RequestStartServer, 1920, 1080, /*bitrate=*/0x11223344,
                          /*flags=*/0x55667788, /*requestId=*/9);
    EXPECT_EQ(command.bitrate, 0x11223344u);
    EXPECT_EQ(command.flags, 0x55667788u);
    const Bytes bytes = SerializeScreenCommand(command);
    ASSERT_EQ(bytes.size(), 32u);
    // On the wire flags (offset 20) come before bitrate (offset 24).
    EXPECT_EQ(Bytes(bytes.begin() + 20, bytes.begin() + 28),
              (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    // Little-endian requestId closes the 32-byte record at offset 28, so its low byte comes first.
    EXPECT_EQ(bytes[28], 9);
}

TEST(ScreenCommand, VersionAndKindPairsOnWriting) {
    // Size 0 means the writer refused. Version 2 lets through even the unknown kind 99 and a plain
    // Stream Config, while versions 3 and 4 are refused with a kind that isn't theirs.
    const struct {
        ScreenCommand command;
        std::size_t size;
    } cases[] = {
        {WithForm(2, ScreenCommandKind::StreamConfig), 32},
        {WithForm(2, static_cast<ScreenCommandKind>(99)), 32},
        {MakeStreamConfigCommand(640, 480, 30, 1), 36},
        {MakeTimeSyncCommand(ScreenCommandKind::TimeSyncRequest, 1, 2, 0, 0), 56},
        {MakeTimeSyncCommand(ScreenCommandKind::TimeSyncResponse, 1, 2, 3, 4), 56},
        {WithForm(3, ScreenCommandKind::FrameSize), 0},
        {WithForm(4, ScreenCommandKind::Ping), 0},
        {WithForm(1, ScreenCommandKind::Ping), 0},
        {WithForm(5, ScreenCommandKind::TimeSyncRequest), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SerializeScreenCommand(c.command).size(), c.size)
            << "version " << c.command.version << " kind " << static_cast<std::uint32_t>(c.command.kind);
    }
}

Bytes Command(std::uint32_t version, std::uint32_t kind, std::size_t size) {
    // Version and kind are stored in one byte each, so this helper suits only values below 256.
    // The remaining bytes up to size are zero.
    Bytes bytes = {
        0x43, 0x53, 0x4D, 0x51, static_cast<std::uint8_t>(version), 0, 0, 0, static_cast<std::uint8_t>(kind),
        0,    0,    0};
    bytes.resize(size, 0);
    return bytes;
}

TEST(ScreenCommand, ParsingAcceptsOnlyExactAllowedForms) {
    Bytes wrongMagic = Command(2, 5, 32);
    wrongMagic[3] = 0x52;
    // Sizes must match exactly. Kind 12 is a plain 32-byte record under version 2 but needs 4 more
    // bytes under version 3, and version 4 needs 24 more for three 64-bit times, so 55 bytes is
    // one short.
    const struct {
        const char* what;
        Bytes bytes;
        bool accepted;
    } cases[] = {
        {"v2 32 bytes", Command(2, 5, 32), true},
        {"v2 kind 99", Command(2, 99, 32), true},
        {"v2 kind 12 is plain", Command(2, 12, 32), true},
        {"v3 kind 12, 36 bytes", Command(3, 12, 36), true},
        {"v4 kind 14, 56 bytes", Command(4, 14, 56), true},
        {"v2 with 4 bytes left over", Command(2, 5, 36), false},
        {"v3 kind 12 without extension", Command(3, 12, 32), false},
        {"v4 kind 15 short", Command(4, 15, 55), false},
        {"v3 kind 11", Command(3, 11, 36), false},
        {"v4 kind 5", Command(4, 5, 56), false},
        {"31 bytes", Command(2, 5, 31), false},
        {"wrong magic", wrongMagic, false},
        {"empty", Bytes{}, false},
    };
    for (const auto& c : cases) {
        ScreenCommand out;
        EXPECT_EQ(ParseScreenCommand(c.bytes, out), c.accepted) << c.what;
    }
}

TEST(ScreenCommand, TimeSyncRoundTripsBitForBit) {
    // Values with the top bit set and a full 64-bit maximum would expose sign extension or a time
    // cut to 32 bits.
    const ScreenCommand sent = MakeTimeSyncCommand(ScreenCommandKind::TimeSyncResponse, 0xDEADBEEF,
                                                   0x0123456789ABCDEFull, 0xFFFFFFFFFFFFFFFFull, 1);
    const Bytes bytes = SerializeScreenCommand(sent);
    ASSERT_EQ(bytes.size(), 56u);
    ScreenCommand received;
    ASSERT_TRUE(ParseScreenCommand(bytes, received));
    EXPECT_EQ(received.version, 4u);
    EXPECT_EQ(received.kind, ScreenCommandKind::TimeSyncResponse);
    EXPECT_EQ(received.requestId, 0xDEADBEEFu);
    EXPECT_EQ(received.originTimeUs, 0x0123456789ABCDEFull);
    EXPECT_EQ(received.receiveTimeUs, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(received.transmitTimeUs, 1u);
    EXPECT_EQ(received.width, 0u);
    EXPECT_EQ(received.streamConfigValue, 0u);

    const ScreenCommand config = MakeStreamConfigCommand(1280, 720, 30, 7);
    // Parses into the same variable that still holds the time sync values. The zero originTimeUs
    // at the end shows that the reader clears fields the new record doesn't carry.
    ASSERT_TRUE(ParseScreenCommand(SerializeScreenCommand(config), received));
    EXPECT_EQ(received.kind, ScreenCommandKind::StreamConfig);
    EXPECT_EQ(received.width, 1280u);
    EXPECT_EQ(received.height, 720u);
    // The third argument of MakeStreamConfigCommand lands in the extension field and the fourth in
    // requestId.
    EXPECT_EQ(received.streamConfigValue, 30u);
    EXPECT_EQ(received.requestId, 7u);
    EXPECT_EQ(received.originTimeUs, 0u);
}

TEST(ScreenCommand, KindNames) {
    const char* names[] = {"Unknown",
                           "Start Client",
                           "Stop Client",
                           "Request Start Server",
                           "Request Stop Server",
                           "Ping",
                           "Pong",
                           "Request Start Accepted",
                           "Request Start Rejected",
                           "Request Start Failed",
                           "Request Key Frame",
                           "Frame Size",
                           "Stream Config",
                           "Video Info",
                           "Time Sync Request",
                           "Time Sync Response",
                           "Unknown"};
    // The kind is the index into names, with an unknown value at either end of the table.
    for (std::uint32_t kind = 0; kind <= 16; ++kind) {
        EXPECT_STREQ(ScreenCommandKindName(static_cast<ScreenCommandKind>(kind)), names[kind]) << kind;
    }
    EXPECT_STREQ(ScreenCommandKindName(static_cast<ScreenCommandKind>(99)), "Unknown");
}

TEST(ScreenCommand, FlagPacking) {
    // The low half is masked to 16 bits, so 0x1FFFF becomes 0xFFFF and its extra bit can't leak
    // into the high half: 5 << 16 | 0xFFFF is 0x0005FFFF.
    const std::uint32_t flags = PackCommandFlags(0x1FFFF, 5);
    EXPECT_EQ(flags, 0x0005FFFFu);
    EXPECT_EQ(CommandFlagsHigh(flags), 5u);
    EXPECT_EQ(PackCommandFlags(1, 0x12345), 0x23450001u);  // high's upper bits fall off
    // The largest high half must come back as 65535, not as a negative number widened to 32 bits.
    EXPECT_EQ(CommandFlagsHigh(PackCommandFlags(0, 65535)), 65535u);
}

}  // namespace
}  // namespace ShareScreen

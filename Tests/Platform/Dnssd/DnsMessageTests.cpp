/*
 * Checks the DNS message parser and writer against each other and against packets built by hand.
 * One test writes a message and parses it back for full equality; others feed raw bytes straight
 * to the parser, so it is judged apart from the writer. The rest fix the limits on names and TXT
 * strings, with accepted and refused lengths side by side.
 */
#include "Platform/Dnssd/DnsMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Platform::Dnssd {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The text must be a valid name, since the optional is dereferenced unchecked; refusals are tested
// through NameFromText itself.
DnsName Name(const std::string& text) { return *NameFromText(text); }

TEST(DnsMessageTest, EveryRecordTypeRoundTrips) {
    DnsMessage message;
    message.id = 0x1234;
    message.flags = 0x8400;
    message.questions.push_back({Name("_svc._tcp.local"), kTypePtr, kClassIn, true});
    DnsResource ptr;
    ptr.name = Name("_svc._tcp.local");
    ptr.type = kTypePtr;
    ptr.ttl = 4500;
    ptr.ptr = Name("My\\.Box._svc._tcp.local");
    DnsResource srv;
    srv.name = ptr.ptr;
    srv.type = kTypeSrv;
    srv.cacheFlush = true;
    srv.ttl = 120;
    srv.srv = {1, 2, 50000, Name("desk.local")};
    DnsResource txt;
    txt.name = ptr.ptr;
    txt.type = kTypeTxt;
    // An empty string and one of 255 bytes are the two ends of what a single length byte can
    // describe.
    txt.txt = {"id=abc", "", std::string(255, 'x')};
    DnsResource aaaa;
    aaaa.name = Name("desk.local");
    aaaa.type = kTypeAaaa;
    aaaa.aaaa = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    DnsResource other;
    other.name = Name("desk.local");
    other.type = 47;
    // This type has no field of its own in the test, so its data travels as plain bytes in raw and
    // must come back unchanged.
    other.raw = {1, 2, 3};
    message.answers = {ptr, srv};
    message.authorities = {other};
    message.additionals = {txt, aaaa};

    const auto bytes = WriteMessage(message);
    ASSERT_TRUE(bytes);
    const auto parsed = ParseMessage(bytes->data(), bytes->size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, message);
    // The escaped dot belongs to the label, so "My\\.Box" is one label holding a plain dot, and
    // the escape returns only when the name is turned into text.
    EXPECT_EQ(parsed->answers[0].ptr[0], "My.Box");
    EXPECT_EQ(NameToText(parsed->answers[0].ptr), "My\\.Box._svc._tcp.local");
}

TEST(DnsMessageTest, CompressedNamesAreFollowedBackwards) {
    // Answer "a.local" PTR -> "b" + pointer to "local" at offset 14.
    const Bytes packet = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0,
                          1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0,  // name at 12
                          0, 12, 0, 1, 0, 0, 0, 10, 0, 4,
                          1, 'b', 0xC0, 14};
    // Offsets count from the start of the packet: the header fills 0 to 11 and the label "a" 12
    // and 13, which puts the length byte of "local" at 14. The data length of 4 covers the label
    // "b" and the two pointer bytes, not the name they lead to.
    const auto parsed = ParseMessage(packet.data(), packet.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(NameToText(parsed->answers[0].ptr), "b.local");
}

TEST(DnsMessageTest, HostilePacketsAreRejected) {
    const Bytes header1 = {0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0};  // one question
    const Bytes answer1 = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};  // one answer
    auto with = [](Bytes head, const Bytes& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // A label may have at most 63 bytes, so 64 is the first length beyond it.
    Bytes longLabel = {64};
    longLabel.insert(longLabel.end(), 64, 'x');
    longLabel.insert(longLabel.end(), {0, 0, 1, 0, 1});
    // Each label is legal by itself, but five of 61 bytes with their length byte, plus the closing
    // zero, make 306 bytes, over the limit of 255.
    Bytes longName;
    for (int i = 0; i < 5; ++i) {
        longName.push_back(60);
        longName.insert(longName.end(), 60, 'y');
    }
    longName.insert(longName.end(), {0, 0, 1, 0, 1});
    // Every tail starts at offset 12, right after the header, so the pointer bytes 0xC0, 12 lead
    // back to the name's own start. The forward pointer aims at 20, a valid closing zero, so only
    // its direction is wrong. The two PTR cases miss their data length of 2 from either side: one
    // name needs 3 bytes, the other only 1.
    const struct {
        const char* what;
        Bytes packet;
    } cases[] = {
        {"short header", {0, 0, 0x84}},
        {"pointer to itself", with(header1, {0xC0, 12, 0, 1, 0, 1})},
        {"pointer loop", with(header1, {1, 'a', 0xC0, 12, 0, 1, 0, 1})},
        {"forward pointer", with(header1, {0xC0, 20, 0, 1, 0, 1, 1, 'a', 0})},
        {"pointer beyond the packet", with(header1, {0xC0, 0xFF, 0, 1, 0, 1})},
        {"label of 64", with(header1, longLabel)},
        {"name over 255", with(header1, longName)},
        {"reserved label type", with(header1, {0x40, 0, 0, 1, 0, 1})},
        {"label past the end", with(header1, {5, 'a', 'b'})},
        {"counts beyond the packet", {0, 0, 0x84, 0, 0, 0, 0, 3, 0, 0, 0, 0}},
        {"too many records", {0, 0, 0x84, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}},
        {"rdata past the end", with(answer1, {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 9, 3, 'a', '='})},
        {"truncated TXT string", with(answer1, {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'})},
        {"AAAA of 4 bytes", with(answer1, {0, 0, 28, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})},
        {"PTR name leaving its rdata", with(answer1, {0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 1, 'a', 0})},
        {"SRV shorter than its fields", with(answer1, {0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 3, 0, 0, 0})},
        {"PTR rdata longer than its name", with(answer1, {0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0})},
    };
    for (const auto& item : cases) {
        EXPECT_FALSE(ParseMessage(item.packet.data(), item.packet.size())) << item.what;
    }
}

TEST(DnsMessageTest, NamesFromText) {
    // The trailing dot adds no empty label, and the letters keep their case; ignoring case is left
    // to SameName.
    EXPECT_EQ(NameFromText("Desk.local."), (DnsName{"Desk", "local"}));
    EXPECT_TRUE(SameName(Name("DESK.Local"), Name("desk.local")));
    EXPECT_FALSE(SameName(Name("desk.local"), Name("desk.locals")));
    EXPECT_FALSE(NameFromText(""));
    EXPECT_FALSE(NameFromText("a..b"));
    EXPECT_FALSE(NameFromText(std::string(64, 'a') + ".local"));
    EXPECT_TRUE(NameFromText(std::string(63, 'a') + ".local"));
}

TEST(DnsMessageTest, UnwritableFieldsAreRefused) {
    DnsMessage message;
    DnsResource txt;
    txt.name = Name("x.local");
    txt.type = kTypeTxt;
    // One byte more than the longest string in the round trip, so its length no longer fits the
    // length byte and the whole message is refused.
    txt.txt = {std::string(256, 'z')};
    message.answers.push_back(txt);
    EXPECT_FALSE(WriteMessage(message));
}

}  // namespace
}  // namespace Platform::Dnssd

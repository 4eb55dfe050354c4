// The record of an Extend's layout change on the screen: its text, read back strictly, and
// what undoing it does with a record it cannot read.
#include "ShareScreen/Display/ExtendRecord.h"

#include <gtest/gtest.h>

#include <string>

#include "ShareScreen/Display/DisplayLeftovers.h"
#include "Support/FakeDisplayTopology.h"
#include "Support/LogCapture.h"

namespace {

using ShareScreen::AttachChanges;
using ShareScreen::ExtendRecord;

// The record most tests here start from: output 63 moved from +0+0 to +1280+0 on a screen that was
// 1920x1080. outputOn is left at its default, so the text made from it shows flags of both values.
ExtendRecord LeftOfThePrimary() {
    ExtendRecord record;
    record.deviceName = "DISPLAY#ZEL1337#1&0&UID256";
    AttachChanges& c = record.changes;
    c.monitorArea = true;
    c.screenGrown = true;
    c.screenFitted = true;
    c.widthBefore = 1920;
    c.heightBefore = 1080;
    c.moved = {{63, {0, 0}, {1280, 0}}};
    c.flaggedPrimary = 78;
    return record;
}

// Spelled out by hand and not made by the formatter, so that a change in the format fails a test.
// The cases below cut and replace pieces of it by their exact words, so a line changed here has to
// be changed there too.
const std::string kLeftOfThePrimary =
    "pondrell-extend-record 1\n"
    "device DISPLAY#ZEL1337#1&0&UID256\n"
    "monitorArea 1\n"
    "outputOn 0\n"
    "screenGrown 1\n"
    "screenFitted 1\n"
    "sizeBefore 1920 1080\n"
    "moved 63 0 0 1280 0\n"
    "flaggedPrimary 78\n";

// Compares whole texts: a field the parser dropped or mixed up would show when the record is
// formatted again. All the parses here write into the same object, so each one also has to replace
// what the one before left in it.
TEST(ExtendRecord, IsWrittenAsKeyedLinesAndReadBackAsItWas) {
    EXPECT_EQ(ShareScreen::FormatExtendRecord(LeftOfThePrimary()), kLeftOfThePrimary);
    ExtendRecord read;
    ASSERT_TRUE(ShareScreen::ParseExtendRecord(kLeftOfThePrimary, read));
    EXPECT_EQ(ShareScreen::FormatExtendRecord(read), kLeftOfThePrimary);

    // Positions may be negative, here a move from -5,-7 to 1915,-7, and their signs have to
    // survive the round trip. The sizes are unsigned, and a sign there is refused in the next
    // test.
    ExtendRecord negative;
    negative.deviceName = "HDMI-1";
    negative.changes.outputOn = true;
    negative.changes.moved = {{64, {-5, -7}, {1915, -7}}};
    ASSERT_TRUE(ShareScreen::ParseExtendRecord(ShareScreen::FormatExtendRecord(negative), read));
    EXPECT_EQ(read.deviceName, "HDMI-1");
    EXPECT_TRUE(read.changes.outputOn);
    EXPECT_EQ(read.changes.moved, negative.changes.moved);

    // Every moved output, and none.
    ExtendRecord several = LeftOfThePrimary();
    several.changes.moved.push_back({64, {1920, 0}, {3200, 0}});
    several.changes.moved.push_back({65, {0, 1080}, {1280, 1080}});
    const std::string text = ShareScreen::FormatExtendRecord(several);
    // Each move is five numbers: the output, then x and y before, then x and y after. The line
    // ends on both sides of the searched text make sure that the line holds these three moves and
    // nothing else.
    EXPECT_NE(text.find("\nmoved 63 0 0 1280 0 64 1920 0 3200 0 65 0 1080 1280 1080\n"), std::string::npos) << text;
    ASSERT_TRUE(ShareScreen::ParseExtendRecord(text, read));
    EXPECT_EQ(read.changes.moved, several.changes.moved);
    ExtendRecord none = LeftOfThePrimary();
    none.changes.moved.clear();
    // With no moves the key stands alone, without a blank after it. The object read into still
    // holds the three moves from above, so the empty list also shows that parsing replaces the
    // moves and does not add to them.
    EXPECT_NE(ShareScreen::FormatExtendRecord(none).find("\nmoved\n"), std::string::npos);
    ASSERT_TRUE(ShareScreen::ParseExtendRecord(ShareScreen::FormatExtendRecord(none), read));
    EXPECT_TRUE(read.changes.moved.empty());
}

// Anything else on the screen under the record's name is no record of this program: nothing
// of it is taken.
TEST(ExtendRecord, AnyOtherTextIsRefusedWhole) {
    // Puts one changed piece into the good text. The piece has to occur in it: when find returns
    // npos, replace throws std::out_of_range and the test fails, so a case cannot silently pass on
    // unchanged text.
    const auto replaced = [](const std::string& from, const std::string& to) {
        std::string text = kLeftOfThePrimary;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Apart from the empty text, the cases all start from the good text and disturb one thing, so
    // a case that is wrongly accepted points at the rule that was lost.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"another version", replaced("record 1", "record 2")},
        {"no line end at the end", kLeftOfThePrimary.substr(0, kLeftOfThePrimary.size() - 1)},
        {"a line missing", replaced("outputOn 0\n", "")},
        {"a line more", kLeftOfThePrimary + "extra 1\n"},
        {"keys swapped", replaced("monitorArea 1\noutputOn 0", "outputOn 0\nmonitorArea 1")},
        {"a flag of 2", replaced("outputOn 0", "outputOn 2")},
        {"a word missing", replaced("sizeBefore 1920 1080", "sizeBefore 1920")},
        {"a word more", replaced("flaggedPrimary 78", "flaggedPrimary 78 1")},
        {"a move cut short", replaced("moved 63 0 0 1280 0", "moved 63 0 0 1280 0 64 1920")},
        {"more moves than a screen has outputs", replaced("moved 63 0 0 1280 0", [] {
             // 33 complete groups of five numbers, so no group is cut short as in the case before.
             std::string many = "moved";
             for (int i = 0; i < 33; ++i) many += " 63 0 0 1280 0";
             return many;
         }())},
        {"not a number", replaced("moved 63", "moved x63")},
        {"a sign on an unsigned number", replaced("sizeBefore 1920", "sizeBefore -1920")},
        {"beyond 32 bits", replaced("flaggedPrimary 78", "flaggedPrimary 4294967296")},
        {"a tab for a blank", replaced("sizeBefore 1920 1080", "sizeBefore 1920\t1080")},
        {"two blanks", replaced("sizeBefore 1920 1080", "sizeBefore 1920  1080")},
        {"no device name", replaced("device DISPLAY#ZEL1337#1&0&UID256", "device ")},
        {"a control character in the name", replaced("UID256", "UID\x1b[2J")},
        {"a name too long", replaced("UID256", std::string(300, 'x'))},
        {"beyond the size bound", kLeftOfThePrimary + std::string(5000, '\n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtendRecord record = LeftOfThePrimary();
        // A name no case contains. A parser that filled the record while reading would have
        // overwritten it by the time it meets a fault in the last line, such as "flaggedPrimary 78
        // 1".
        record.deviceName = "untouched";
        EXPECT_FALSE(ShareScreen::ParseExtendRecord(c.text, record));
        EXPECT_EQ(record.deviceName, "untouched");
    }
}

TEST(ExtendRecord, ARecordThatCannotBeReadIsRemovedAndTheScreenLeftAlone) {
    TestSupport::LogCapture log;
    TestSupport::FakeDisplayTopology screen;
    // The right first word with another number, and no other lines: there is nothing in it to undo
    // by.
    screen.record = "pondrell-extend-record 9\n";
    const std::string before = TestSupport::Describe(screen.layout);
    ShareScreen::RestoreRecordedLayout(screen, ShareScreen::LeftoverOwner::EndedProgram);
    EXPECT_EQ(screen.record, "");
    EXPECT_EQ(TestSupport::Describe(screen.layout), before);
    // An equal layout could also come from a change and its reversal; the empty list rules that
    // out.
    EXPECT_TRUE(screen.Changes().empty());
    EXPECT_EQ(log.Count("[Pondrell Screen][VirtualDisplay] removed a layout record it cannot read, after the "
                        "program's abnormal end: result=0"),
              1U);

    // No record: nothing to do, nothing said.
    log.Clear();
    // The restore above has emptied the record, which is what makes the next one run without any.
    // Its calls are cleared so that only those of the second restore count.
    screen.calls.clear();
    ShareScreen::RestoreRecordedLayout(screen, ShareScreen::LeftoverOwner::EarlierRun);
    EXPECT_TRUE(screen.calls.empty());
    EXPECT_TRUE(log.Lines().empty());
}

// An earlier version wrote "moved 0 0 0 0 0" when nothing moved: its record is still undone.
TEST(ExtendRecord, ARecordOfAnEarlierVersionThatMovedNothingIsUndone) {
    TestSupport::LogCapture log;
    TestSupport::FakeDisplayTopology screen;
    screen.ExposeVirtualModes({{1280, 720}});
    const std::string before = TestSupport::Describe(screen.layout);
    // Builds by hand what an Extend to the right leaves: 1920 of the old screen and 1280 of the
    // virtual display make 3200. The description to compare with is taken before this.
    screen.layout.width = 3200;
    ASSERT_EQ(screen.SetCrtc({TestSupport::FakeDisplayTopology::kSpareCrtc, 1920, 0, 0, 0, 2, 1,
                              {TestSupport::FakeDisplayTopology::kVirtualOutput}},
                             screen.layout.configTimestamp),
              0U);
    // The old line reads as one move of output 0 from +0+0 to +0+0. The rest of the record still
    // asks for work: the output was switched on and the screen has to go back from 3200 to 1920.
    screen.record =
        "pondrell-extend-record 1\ndevice DUMMY1\nmonitorArea 0\noutputOn 1\nscreenGrown 1\nscreenFitted 1\n"
        "sizeBefore 1920 1080\nmoved 0 0 0 0 0\nflaggedPrimary 0\n";
    ShareScreen::RestoreRecordedLayout(screen, ShareScreen::LeftoverOwner::EarlierRun);
    EXPECT_EQ(TestSupport::Describe(screen.layout), before);
    EXPECT_EQ(screen.record, "");
}

}  // namespace

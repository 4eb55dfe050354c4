/*
 * Pins down the text format of the settings file: bracketed sections holding lines of the form
 * Name=type:value, read back through typed getters that return a status with the value. Both tests
 * share one good text. The first reads it; the second adds a single fault to it and expects the
 * whole file to be rejected.
 */
#include <gtest/gtest.h>

#include "Platform/Settings/SettingsFile.h"

namespace {

using Platform::Settings::ReadStatus;
using Platform::Settings::SettingsFile;

// Mixes CRLF and LF endings, both comment signs, a blank line and spaces around a name and its
// "=". The two large numbers are the highest a dword and a qword can hold, 2^32-1 and 2^64-1.
constexpr char kGood[] =
    "# user settings\r\n"
    "[Software\\PondrellScreen]\r\n"
    "ShowVideoInfo=dword:1\n"
    "  PerformancePriority = dword:4294967295\n"
    "\n"
    "; counters\n"
    "[Software\\Pondrell\\Pondrell Screen]\n"
    "SuccessfulMirrorCount=qword:18446744073709551615\n"
    "Name=sz: two  words = kept \n"
    "Empty=sz:\n";

TEST(SettingsFileTests, ReadsEachTypeAndReportsMissingAndWrongTypes) {
    const SettingsFile file = SettingsFile::Parse(kGood);
    ASSERT_TRUE(file.IsValid());
    // Section and value names are found whatever their case.
    const auto dword = file.ReadDword("software\\pondrellscreen", "SHOWVIDEOINFO");
    EXPECT_EQ(dword.status, ReadStatus::Value);
    EXPECT_EQ(dword.value, 1u);
    EXPECT_EQ(file.ReadDword("Software\\PondrellScreen", "PerformancePriority").value, 4294967295u);
    const auto qword = file.ReadQword("Software\\Pondrell\\Pondrell Screen", "SuccessfulMirrorCount");
    EXPECT_EQ(qword.status, ReadStatus::Value);
    EXPECT_EQ(qword.value, 18446744073709551615u);
    const auto text = file.ReadString("Software\\Pondrell\\Pondrell Screen", "Name");
    EXPECT_EQ(text.status, ReadStatus::Value);
    // A string keeps everything after "sz:", including outer and double spaces. The line is split
    // at its first "=", so a later one belongs to the text.
    EXPECT_EQ(text.value, " two  words = kept ");
    // An empty string is a value that is present, not a missing one.
    EXPECT_EQ(file.ReadString("Software\\Pondrell\\Pondrell Screen", "Empty").status, ReadStatus::Value);

    EXPECT_EQ(file.ReadDword("Software\\PondrellScreen", "Missing").status, ReadStatus::NotFound);
    EXPECT_EQ(file.ReadDword("Software\\Missing", "ShowVideoInfo").status, ReadStatus::NotFound);
    // Types must match exactly: a dword is not widened to answer a qword read.
    EXPECT_EQ(file.ReadQword("Software\\PondrellScreen", "ShowVideoInfo").status, ReadStatus::WrongType);
    EXPECT_EQ(file.ReadString("Software\\PondrellScreen", "ShowVideoInfo").status, ReadStatus::WrongType);
    EXPECT_EQ(file.ReadDword("Software\\Pondrell\\Pondrell Screen", "Name").status, ReadStatus::WrongType);

    // An empty text simply holds no values, while a file that could not be read gives Error, so
    // callers can tell the two apart.
    EXPECT_EQ(SettingsFile::Parse("").ReadDword("a", "b").status, ReadStatus::NotFound);
    EXPECT_EQ(SettingsFile::Unreadable().ReadDword("a", "b").status, ReadStatus::Error);
}

TEST(SettingsFileTests, AnyFaultMakesTheWholeFileUnparsable) {
    const char* const faults[] = {
        "[s]\nValue=dword:4294967296\n",            // dword out of range
        "[s]\nValue=qword:18446744073709551616\n",  // qword out of range
        "[s]\nValue=dword:-1\n",
        "[s]\nValue=dword:0x10\n",
        "[s]\nValue=dword:\n",
        "[s]\nValue=binary:00\n",
        "[s]\nValue=1\n",
        "[s]\nno equals sign\n",
        "[s]\n=sz:nameless\n",
        "[s\nValue=sz:x\n",
        "[]\n",
        "[s]\nValue=sz:a\nvalue=sz:b\n",  // a name twice, whatever its case
        "[s]\n[S]\n",                     // a section twice
    };
    // The fault comes after good lines, and a value from those lines is read. Error there shows
    // that nothing parsed before the fault is handed out.
    for (const char* text : faults) {
        const SettingsFile file = SettingsFile::Parse(std::string(kGood) + text);
        EXPECT_FALSE(file.IsValid()) << text;
        EXPECT_EQ(file.ReadDword("Software\\PondrellScreen", "ShowVideoInfo").status, ReadStatus::Error)
            << text;
    }
    // The stray value goes in front, because behind kGood it would fall into the last section and
    // be accepted.
    EXPECT_FALSE(
        SettingsFile::Parse("Value=dword:1\n" + std::string(kGood)).IsValid());  // before any section
    // The text is one long comment line, which is valid in itself, so the size limit is the only
    // ground for refusal.
    EXPECT_FALSE(SettingsFile::Parse(std::string(SettingsFile::kMaxBytes + 1, '#')).IsValid());
}

}  // namespace

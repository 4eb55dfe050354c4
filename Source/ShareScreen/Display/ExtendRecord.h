#pragma once

#include <string>

#include "VirtualOutput.h"

// The record of what an Extend changed on the screen, kept on the screen itself while the
// change lasts, so that whoever finds it after the program's end can undo the change.
namespace ShareScreen {

struct ExtendRecord {
    // The output or monitor area the Extend showed (UTF-8).
    std::string deviceName;
    AttachChanges changes;
};

// Lines of "<key> <values>", first "pondrell-extend-record 1"; "moved" holds five numbers per
// moved output (its CRTC, from x y, to x y), up to 32 of them; an earlier version wrote
// "moved 0 0 0 0 0" when none moved, whose CRTC 0 the undo finds on no screen. At most
// Platform::Display::kMaxRecordBytes for any device name an output can have.
std::string FormatExtendRecord(const ExtendRecord& record);

// False, leaving `record` as it was, for any text that FormatExtendRecord does not give:
// another version, a missing or repeated key, a number out of range, a control character.
bool ParseExtendRecord(const std::string& text, ExtendRecord& record);

}  // namespace ShareScreen

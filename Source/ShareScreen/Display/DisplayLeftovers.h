#pragma once

#include <string>

namespace Platform::Display {
class IDesktopWindows;
class IDisplayTopology;
}

// Undoing what an Extend and the virtual display driver's session half left on the display
// when their program ended without undoing it.
namespace ShareScreen {

// Whose leftovers they are, for the log lines.
enum class LeftoverOwner {
    EarlierRun,    // found by a start of the program
    EndedProgram,  // found by the display watcher as its program ended without a word
};

// Undoes the layout change the screen's record names (see ExtendRecord.h): every moved output
// moved back (with `windows`, the windows, panel strips and pointer on it and the windows on
// the virtual display too), the output switched off or the monitor area removed, the
// screen's size given back, each only while it is still as the Extend left it (see
// RemoveVirtualOutput). The record goes once all is undone; a record it cannot read goes at
// once. Logs what it found; quiet when the screen holds no record.
void RestoreRecordedLayout(Platform::Display::IDisplayTopology& topology, LeftoverOwner owner,
                           Platform::Display::IDesktopWindows* windows = nullptr);

// RestoreRecordedLayout on the X display `display` ($DISPLAY when empty) and its windows,
// then the driver's modes and marks taken off every output and the root window. Nothing
// happens where the display cannot be opened.
void PutBackDisplayLeftovers(const std::string& display, LeftoverOwner owner);

}  // namespace ShareScreen

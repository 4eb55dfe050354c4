// Undoing what an Extend and the driver's session half left on the display after their program ended.
#include "DisplayLeftovers.h"

#include <exception>

#include "ExtendRecord.h"
#include "Logging/Logger.h"
#include "Platform/Display/DesktopWindows.h"
#include "Platform/Display/DisplayTopology.h"
#include "Platform/Text/Utf.h"
#include "Platform/VirtualDriver/DriverScreen.h"
#include "VirtualOutput.h"

namespace ShareScreen {

namespace {

void LogVirtualDisplay(const std::string& text) { Logging::Log("[Pondrell Screen][VirtualDisplay] " + text); }

const char* RestoredWhen(LeftoverOwner owner) {
    return owner == LeftoverOwner::EarlierRun ? "left by an earlier run" : "after the program's abnormal end";
}

const char* OfferedBy(LeftoverOwner owner) {
    return owner == LeftoverOwner::EarlierRun ? "an earlier run" : "the ended program";
}

// Reads the layout afresh, so the log line shows the size the screen has once the undoing is done.
// A failed read costs only this text, not the restore.
std::string ScreenText(Platform::Display::IDisplayTopology& topology) {
    Platform::Display::ScreenLayout layout;
    if (topology.Read(layout) != 0) return "unreadable";
    return std::to_string(layout.width) + "x" + std::to_string(layout.height);
}

}  // namespace

void RestoreRecordedLayout(Platform::Display::IDisplayTopology& topology, LeftoverOwner owner,
                           Platform::Display::IDesktopWindows* windows) {
    std::string text;
    const std::uint32_t read = topology.ReadRecord(text);
    // A successful read with empty text means there is no record, and this is the quiet way out. A
    // failed read goes on to the next test instead.
    if (read == 0 && text.empty()) return;
    ExtendRecord record;
    // The read result is tested first, so the text of a failed read never reaches the parser.
    if (read != 0 || !ParseExtendRecord(text, record)) {
        // Without a display to read there is nothing to mend either.
        if (read == Platform::Display::kErrorGenFailure) return;
        // Writing an empty text is how a record is removed.
        const std::uint32_t removed = topology.WriteRecord("");
        LogVirtualDisplay(std::string("removed a layout record it cannot read, ") + RestoredWhen(owner) +
                          ": result=" + std::to_string(removed));
        return;
    }
    // The call gets record.changes itself, and what Pending() says of it afterwards decides
    // whether the record is kept, so the write below must come after it.
    const std::uint32_t result =
        RemoveVirtualOutput(topology, Platform::Text::Utf8ToWide(record.deviceName), record.changes, windows);
    // What is still to undo stays recorded for the next attempt.
    const std::uint32_t kept = topology.WriteRecord(record.changes.Pending() ? FormatExtendRecord(record) : "");
    LogVirtualDisplay(std::string("restored the screen ") + RestoredWhen(owner) + ": source=" + record.deviceName +
                      " result=" + std::to_string(result) + " record=" + std::to_string(kept) +
                      " screen=" + ScreenText(topology));
}

void PutBackDisplayLeftovers(const std::string& display, LeftoverOwner owner) {
    const auto topology = Platform::Display::CreateRandrTopology(display);
    const auto windows = Platform::Display::CreateX11DesktopWindows(display);
    // The recorded layout is undone before the driver's part is taken down, so the Extend's output
    // is dealt with while its modes are still there. The windows object stays owned here and is
    // only lent to the call.
    RestoreRecordedLayout(*topology, owner, windows.get());
    try {
        // Built inside the try because the constructor can throw. The exception stops here, so the
        // guard's constructor and the watcher, which both call this function, carry on.
        Platform::VirtualDriver::DriverScreen screen(display);
        if (const std::string found = screen.TakeDownAll(); !found.empty()) {
            Logging::Log(std::string("[Pondrell Screen][VirtualDisplayDriver] took down what ") + OfferedBy(owner) +
                         " offered: " + found);
        }
    } catch (const std::exception&) {
        // No display, or one without RandR 1.5: the driver never offered anything there.
    }
}

}  // namespace ShareScreen

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Display/DesktopWindows.h"
#include "Platform/Display/DisplayTopology.h"

// Placing the virtual display driver's output on the screen and taking it off again,
// over the display topology. Results are Win32 codes, 0 on success.
namespace ShareScreen {

inline constexpr std::uint32_t kErrorNoFreeSource = 50;
inline constexpr std::uint32_t kErrorNotFound = 1168;

struct DisplayPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// What Attach changed on the screen, so Detach undoes that and nothing else. Each undo
// that succeeds clears its part; what is left is still to be undone.
struct AttachChanges {
    // The driver's monitor area was added under deviceName (no output was spare).
    bool monitorArea = false;
    // The output named deviceName was given a CRTC.
    bool outputOn = false;
    // The screen size before Attach grew it, whether the active CRTCs filled it then, and
    // the size Attach left.
    bool screenGrown = false;
    bool screenFitted = false;
    std::uint32_t widthBefore = 0;
    std::uint32_t heightBefore = 0;
    // The primary display's CRTC when a placement left of or above it moved it: from where
    // to where. kNone when it stayed.
    std::uint32_t movedCrtc = Platform::Display::kNone;
    DisplayPoint movedFrom;
    DisplayPoint movedTo;
    // The output Attach flagged primary; kNone when it left the flag alone.
    std::uint32_t flaggedPrimary = Platform::Display::kNone;

    bool Pending() const {
        return monitorArea || outputOn || screenGrown || movedCrtc != Platform::Display::kNone ||
               flaggedPrimary != Platform::Display::kNone;
    }
};

// The primary output's CRTC; without the flag, the CRTC of the output at (0,0). None when
// neither is on.
struct PrimaryDisplay {
    std::uint32_t output = Platform::Display::kNone;
    const Platform::Display::CrtcInfo* crtc = nullptr;
    bool flagged = false;
};
PrimaryDisplay FindPrimary(const Platform::Display::ScreenLayout& layout);

// Puts the driver's display at `position` with width x height, growing the screen to hold
// it, and on success gives deviceName its name. The display is the output whose
// PONDRELL_MONITOR names the driver's monitor (or the output named deviceName), driven by
// its width x height @ 60 mode on its own or a free CRTC; without such an output it is the
// driver's offer on the root window, which becomes a RandR monitor over that screen area.
// X has no negative coordinates: a position left of or above the screen moves the primary
// display right or down by as much and puts the virtual display at 0; no other output moves.
// The virtual display comes on before the primary display moves, so that what is on the
// primary display always lies on a monitor (TakeWindowsAlong then moves it with it).
// With apply false it only checks that the display, its mode and (for an output) a free CRTC
// exist. 1168 no such display; 50 no free CRTC can drive the output; 1610 the mode is not
// offered; otherwise the topology's code. `changes` records what was changed. Before the
// first change `beforeChange` learns the display's name and every change about to be made,
// so that a record of them can outlive a crash in the middle.
using BeforeChange = std::function<void(const std::string& deviceName, const AttachChanges& planned)>;
std::uint32_t ActivateVirtualOutput(Platform::Display::IDisplayTopology& topology, std::wstring& deviceName,
                                    std::uint32_t width, std::uint32_t height, DisplayPoint position, bool apply,
                                    AttachChanges* changes = nullptr, const BeforeChange& beforeChange = {});

// After a placement moved the primary display (changes.movedCrtc): once the programs of
// `onPrimary` (the windows that were on it before, see WindowsOnPrimary) have taken in the
// change, moves them by as much as the primary display moved, so the user's desktop stays on
// the user's monitor. A panel that follows its monitor by itself goes to the same place.
std::uint32_t TakeWindowsAlong(Platform::Display::IDesktopWindows& windows,
                               const std::vector<Platform::Display::DesktopWindow>& onPrimary,
                               const AttachChanges& changes);
// The windows on the primary display of `layout` now; none without one.
std::vector<Platform::Display::DesktopWindow> WindowsOnPrimary(Platform::Display::IDesktopWindows& windows,
                                                               const Platform::Display::ScreenLayout& layout);

// Whether the undo may switch an output off, whatever a record on the screen names: only an
// output that carries the driver's mark (PONDRELL_ADAPTER), and never the flagged primary
// output or the last one that is on.
enum class OutputVerdict {
    DriversOutput,
    NoSuchOutput,
    NotTheDrivers,
    Primary,
    LastActive,
};
OutputVerdict JudgeOutputToSwitchOff(const Platform::Display::ScreenLayout& layout, const std::string& name);

// Undoes `changes` step by step: moves the primary display back when it is still where
// Attach put it (with `windows`, first the windows on it by as much, and those on the
// virtual display into the primary display's old place, so none is ever on no monitor),
// removes the monitor area, switches the named output off (only as JudgeOutputToSwitchOff
// allows: an output it must not touch stays on, logged, and counts as done), clears a
// primary flag Attach set, and gives back the screen size: the outputs' extent when they filled the screen
// before, else at least the old size, never cutting off what is still to be undone.
// Whatever else changed meanwhile stays. Every step is tried even after one failed, but the
// virtual display and the primary flag stay while the primary display could not go back;
// each that succeeds is
// cleared from `changes`, so a later call retries only the rest. The first failure's code,
// or 0 when nothing is left to undo.
std::uint32_t RemoveVirtualOutput(Platform::Display::IDisplayTopology& topology, const std::wstring& deviceName,
                                  AttachChanges& changes, Platform::Display::IDesktopWindows* windows = nullptr);

// A target screen: its size, CRTC settings (ones left out stay as they are) and, when set,
// the primary output.
struct LayoutPlan {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<Platform::Display::CrtcInfo> crtcs;
    std::optional<std::uint32_t> primaryOutput;
};

// Grows the screen to hold both the old and the new layout, sets each CRTC that differs,
// the primary, then the final size. When the configuration changed underneath (122) it
// reads it again and tries again, a bounded number of times.
std::uint32_t ApplyLayout(Platform::Display::IDisplayTopology& topology, const LayoutPlan& plan);

}  // namespace ShareScreen

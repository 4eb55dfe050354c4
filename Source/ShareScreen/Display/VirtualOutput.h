#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ExtendPlacement.h"
#include "Platform/Display/DesktopWindows.h"
#include "Platform/Display/DisplayTopology.h"

// Placing the virtual display driver's output on the screen and taking it off again,
// over the display topology. Results are Win32 codes, 0 on success.
namespace ShareScreen {

inline constexpr std::uint32_t kErrorNoFreeSource = 50;
inline constexpr std::uint32_t kErrorNotFound = 1168;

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
    // The outputs that moved to make room for the virtual display (see PlanExtendPlacement):
    // each from where to where.
    std::vector<OutputMove> moved;
    // The output Attach flagged primary; kNone when it left the flag alone.
    std::uint32_t flaggedPrimary = Platform::Display::kNone;

    bool Pending() const {
        return monitorArea || outputOn || screenGrown || !moved.empty() || flaggedPrimary != Platform::Display::kNone;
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

// Puts the driver's display beside the primary display with width x height, growing the
// screen to hold it, and on success gives deviceName its name. The display is the output whose
// PONDRELL_MONITOR names the driver's monitor (or the output named deviceName), driven by
// its width x height @ 60 mode on its own or a free CRTC; without such an output it is the
// driver's offer on the root window, which becomes a RandR monitor over that screen area.
// A `position` left of the primary display's left edge puts it on the left, any other on the
// right. It never overlaps another output: where its place is taken (or, on the left, would
// be left of x = 0) outputs move over to make room, as PlanExtendPlacement says.
// The virtual display comes on before the outputs move, so that what is on them always lies
// on a monitor (TakeDesktopAlong then moves it with them).
// With apply false it only checks that the display, its mode and (for an output) a free CRTC
// exist. 1168 no such display; 50 no free CRTC can drive the output; 1610 the mode is not
// offered; otherwise the topology's code. `changes` records what was changed. Before the
// first change `beforeChange` learns the display's name and every change about to be made,
// so that a record of them can outlive a crash in the middle.
using BeforeChange = std::function<void(const std::string& deviceName, const AttachChanges& planned)>;
std::uint32_t ActivateVirtualOutput(Platform::Display::IDisplayTopology& topology, std::wstring& deviceName,
                                    std::uint32_t width, std::uint32_t height, DisplayPoint position, bool apply,
                                    AttachChanges* changes = nullptr, const BeforeChange& beforeChange = {});

// What the user has on the screen, read before a layout change: the windows, the strips their
// panels reserve, the pointer and the screen as the strips see it.
struct UsersDesktop {
    // Whether the windows could be listed; nothing goes along without.
    bool read = false;
    std::vector<Platform::Display::DesktopWindow> windows;
    std::vector<Platform::Display::ReservedStrip> strips;
    std::optional<Platform::Display::PointerPlace> pointer;
    StripScreen screen;
};
UsersDesktop ReadUsersDesktop(Platform::Display::IDesktopWindows& windows,
                              const Platform::Display::ScreenLayout& layout);

// After ActivateVirtualOutput (`before` and `layoutBefore` read before it): the pointer on a
// moved output goes with it at once; once the programs of the windows on the moved outputs
// have taken in the change, those windows move by as much as their output, and each panel's
// strip follows its panel (StripsAlong), so the user's desktop stays on the user's monitors.
// A window on an output that stayed is not touched; a panel that follows its monitor by
// itself goes to the same place. `movedCount` learns how many windows moved. The moves'
// first failure's code.
std::uint32_t TakeDesktopAlong(Platform::Display::IDesktopWindows& windows,
                               Platform::Display::IDisplayTopology& topology, const UsersDesktop& before,
                               const Platform::Display::ScreenLayout& layoutBefore, const AttachChanges& changes,
                               std::size_t* movedCount = nullptr);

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

// Undoes `changes` step by step: moves each moved output back while it is still where
// Attach put it (with `windows`, first the windows on it by as much, and those on the virtual
// display into the old place of the output that made room where it stands, so none is ever on
// no monitor, and the pointer with its output), removes the monitor area, switches the named
// output off (only as JudgeOutputToSwitchOff allows: an output it must not touch stays on,
// logged, and counts as done), clears a primary flag Attach set, and gives back the screen
// size: the outputs' extent when they filled the screen before, else at least the old size,
// never cutting off what is still to be undone; last, each panel's strip where its panel now
// is. Whatever else changed meanwhile stays. Every step is tried even after one failed, but
// the virtual display and the primary flag stay while the outputs could not go back; each
// that succeeds is cleared from `changes`, so a later call retries only the rest. The first
// failure's code, or 0 when nothing is left to undo.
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

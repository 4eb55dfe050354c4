#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace DisplayControl {
class IDisplayControl;
}

namespace Platform::Display {
class IDesktopWindows;
class IDisplayTopology;
}

namespace ShareScreen {

// A virtual display beside the primary display, for Extend. One caller at a time. While it
// is attached, a record of what it changed lies on the screen (see ExtendRecord.h), for the
// display watcher or the next start to undo should the program end without a Detach.
class IVirtualDisplay {
public:
    virtual ~IVirtualDisplay() = default;
    // Placement 2 puts the display left of the primary display; any other value right. It
    // never lies over another output: the outputs on that side move over to make room where
    // needed (see PlanExtendPlacement), each taking its windows, its panels' strips and the
    // pointer along. False with LastError() set when it failed, also when another output
    // shows its area in the end; the screen is then as it was before.
    virtual bool Attach(std::uint32_t width, std::uint32_t height, std::uint32_t placement) = 0;
    // Takes the display off the screen and ends the driver's session. What could not be
    // undone is tried again by the next Detach and at destruction; until then an Attach fails.
    virtual void Detach() = 0;
    // Whether the attached display has left the screen without a Detach: its output was
    // switched off or lost the driver's mark (the driver's device was switched off), or its
    // monitor area was removed. False while none is attached or the screen cannot be read.
    virtual bool Gone() = 0;
    // The output the capture opens; valid after a successful Attach.
    virtual std::wstring DeviceName() const = 0;
    virtual std::string LastError() const = 0;
};

// What the virtual display works through; tests give their own. Without `windows` no window
// moves with a moved output.
struct VirtualDisplayPlatform {
    std::function<std::unique_ptr<DisplayControl::IDisplayControl>()> createClient;
    std::shared_ptr<Platform::Display::IDisplayTopology> topology;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::shared_ptr<Platform::Display::IDesktopWindows> windows;
};

// On the display helper's client, the X display of $DISPLAY (its layout and its windows)
// and real sleeps.
std::unique_ptr<IVirtualDisplay> CreateVddDisplay();
std::unique_ptr<IVirtualDisplay> CreateVddDisplay(VirtualDisplayPlatform platform);

}  // namespace ShareScreen

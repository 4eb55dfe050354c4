// Placing the virtual display driver's output on the screen and taking it off, over the display topology.
#include "VirtualOutput.h"

#include <algorithm>
#include <optional>

#include "DesktopShift.h"
#include "Logging/Logger.h"
#include "Platform/Text/Utf.h"

namespace ShareScreen {

namespace {

using Platform::Display::CrtcInfo;
using Platform::Display::DesktopWindow;
using Platform::Display::IDesktopWindows;
using Platform::Display::IDisplayTopology;
using Platform::Display::kNone;
using Platform::Display::OutputInfo;
using Platform::Display::ScreenLayout;

// The driver's monitor carries this in its device path.
constexpr const char* kVirtualMonitorId = "DISPLAY#ZEL1337#";
// The driver's mark on its output (PONDRELL_ADAPTER).
constexpr const char* kDriverAdapter = "Virtual Display Driver";
// A panel answers a ping within milliseconds; a program that is stopped or hung keeps the
// windows from moving no longer than this.
constexpr std::chrono::milliseconds kProgramAnswerWait{2000};
constexpr std::uint32_t kRefreshRate = 60;
// Each retry follows a change by another client; more in a row means the screen is being
// reconfigured continuously, and the caller is better told than kept waiting.
constexpr int kMaxAttempts = 10;

bool SameSetting(const CrtcInfo& a, const CrtcInfo& b) {
    if (!a.Active() && !b.Active()) {
        return true;
    }
    return a.mode == b.mode && a.x == b.x && a.y == b.y && a.rotation == b.rotation && a.outputs == b.outputs;
}

std::uint32_t ApplyOnce(IDisplayTopology& topology, const ScreenLayout& now, const LayoutPlan& plan) {
    const std::uint32_t grownWidth = std::max(now.width, plan.width);
    const std::uint32_t grownHeight = std::max(now.height, plan.height);
    if (grownWidth != now.width || grownHeight != now.height) {
        if (const std::uint32_t r = topology.SetScreenSize(grownWidth, grownHeight); r != 0) {
            return r;
        }
    }
    for (const CrtcInfo& crtc : plan.crtcs) {
        const CrtcInfo* current = now.FindCrtc(crtc.id);
        if (current == nullptr || !SameSetting(*current, crtc)) {
            if (const std::uint32_t r = topology.SetCrtc(crtc, now.configTimestamp); r != 0) {
                return r;
            }
        }
    }
    if (plan.primaryOutput && *plan.primaryOutput != now.primaryOutput) {
        if (const std::uint32_t r = topology.SetPrimaryOutput(*plan.primaryOutput); r != 0) {
            return r;
        }
    }
    if (plan.width != grownWidth || plan.height != grownHeight) {
        return topology.SetScreenSize(plan.width, plan.height);
    }
    return 0;
}

const OutputInfo* FindCandidate(const ScreenLayout& layout, const std::string& deviceName) {
    const OutputInfo* candidate = nullptr;
    for (const OutputInfo& output : layout.outputs) {
        if (output.monitor.find(kVirtualMonitorId) != std::string::npos || output.name == deviceName) {
            candidate = &output;
        }
    }
    return candidate;
}

bool OffersMonitorArea(const ScreenLayout& layout, const std::string& deviceName) {
    const auto& offer = layout.rootOffer;
    return !offer.adapter.empty() && !offer.monitor.empty() &&
           (offer.monitor.find(kVirtualMonitorId) != std::string::npos || offer.monitor == deviceName);
}

// The output's own CRTC, else the first CRTC it can use that drives nothing.
std::uint32_t FindCrtcFor(const ScreenLayout& layout, const OutputInfo& output) {
    if (output.crtc != kNone) {
        return output.crtc;
    }
    for (const std::uint32_t id : output.possibleCrtcs) {
        const CrtcInfo* crtc = layout.FindCrtc(id);
        if (crtc != nullptr && !crtc->Active() && crtc->outputs.empty()) {
            return id;
        }
    }
    return kNone;
}

bool HasMode(const std::vector<Platform::Display::DisplayModeInfo>& modes, std::uint32_t width, std::uint32_t height,
             std::uint32_t* id = nullptr) {
    for (const auto& mode : modes) {
        if (mode.width == width && mode.height == height && mode.frequency == kRefreshRate) {
            if (id != nullptr) {
                *id = mode.id;
            }
            return true;
        }
    }
    return false;
}

struct Extent {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

Extent ActiveExtent(const std::vector<CrtcInfo>& crtcs) {
    Extent extent;
    for (const CrtcInfo& crtc : crtcs) {
        if (crtc.Active()) {
            extent.width = std::max(extent.width, static_cast<std::uint32_t>(crtc.x) + crtc.width);
            extent.height = std::max(extent.height, static_cast<std::uint32_t>(crtc.y) + crtc.height);
        }
    }
    return extent;
}

// The current size with these CRTC settings; the settings of CRTCs not named stay.
LayoutPlan PlanFrom(const ScreenLayout& layout, std::vector<CrtcInfo> crtcs) {
    LayoutPlan plan;
    plan.width = layout.width;
    plan.height = layout.height;
    plan.crtcs = std::move(crtcs);
    return plan;
}

const char* VerdictText(OutputVerdict verdict) {
    switch (verdict) {
        case OutputVerdict::NotTheDrivers:
            return "it does not carry the driver's mark";
        case OutputVerdict::Primary:
            return "it is the primary output";
        case OutputVerdict::LastActive:
            return "it is the last output on";
        default:
            return "";
    }
}

// An output the undo must not touch counts as done: nothing more may be done about it.
std::uint32_t SwitchOutputOff(IDisplayTopology& topology, const std::string& name) {
    ScreenLayout layout;
    if (const std::uint32_t r = topology.Read(layout); r != 0) {
        return r;
    }
    const OutputInfo* output = layout.FindOutput(name);
    const CrtcInfo* crtc = output != nullptr ? layout.FindCrtc(output->crtc) : nullptr;
    if (crtc == nullptr || !crtc->Active()) {
        return 0;
    }
    if (const OutputVerdict verdict = JudgeOutputToSwitchOff(layout, name); verdict != OutputVerdict::DriversOutput) {
        Logging::Log("[Pondrell Screen][VirtualDisplay] left output " + name + " on: " + VerdictText(verdict));
        return 0;
    }
    return ApplyLayout(topology, PlanFrom(layout, {{crtc->id, 0, 0, 0, 0, kNone, 1, {}}}));
}

ScreenArea AreaOf(const CrtcInfo& crtc) { return {crtc.x, crtc.y, crtc.width, crtc.height}; }

// Where the virtual display named `name` is: its output's CRTC or its monitor area.
std::optional<ScreenArea> VirtualArea(const ScreenLayout& layout, const std::string& name,
                                      const AttachChanges& changes) {
    if (changes.monitorArea) {
        if (const auto* area = layout.FindMonitor(name)) {
            return ScreenArea{area->x, area->y, area->width, area->height};
        }
        return std::nullopt;
    }
    const OutputInfo* output = layout.FindOutput(name);
    const CrtcInfo* crtc = output != nullptr ? layout.FindCrtc(output->crtc) : nullptr;
    if (crtc == nullptr || !crtc->Active()) {
        return std::nullopt;
    }
    return AreaOf(*crtc);
}

// The windows on the moved primary display go back with it, and those on the virtual display
// into the primary display's old place, before the primary display itself moves: each always
// lies on a monitor. The moves the primary display's return needs; empty without `windows`.
struct WindowMoves {
    std::vector<DesktopWindow> there;
    std::vector<DesktopWindow> back;
};
WindowMoves WindowsHome(IDesktopWindows* windows, const ScreenLayout& layout, const CrtcInfo& moved,
                        const std::string& name, const AttachChanges& changes) {
    WindowMoves moves;
    std::vector<DesktopWindow> all;
    if (windows == nullptr || windows->List(all) != 0) {
        return moves;
    }
    const std::vector<DesktopWindow> onPrimary = WindowsOn(all, AreaOf(moved));
    moves.there = Shifted(onPrimary, changes.movedFrom.x - changes.movedTo.x, changes.movedFrom.y - changes.movedTo.y);
    moves.back = onPrimary;
    if (const std::optional<ScreenArea> shown = VirtualArea(layout, name, changes)) {
        std::vector<DesktopWindow> onVirtual = WindowsOn(all, *shown);
        std::erase_if(onVirtual, [&](const DesktopWindow& window) {
            return std::any_of(onPrimary.begin(), onPrimary.end(),
                               [&](const DesktopWindow& other) { return other.id == window.id; });
        });
        for (const DesktopWindow& fitted :
             FittedInto(onVirtual, {changes.movedFrom.x, changes.movedFrom.y, moved.width, moved.height})) {
            moves.there.push_back(fitted);
            moves.back.push_back(*std::find_if(onVirtual.begin(), onVirtual.end(),
                                               [&](const DesktopWindow& window) { return window.id == fitted.id; }));
        }
    }
    return moves;
}

// Only while the primary display is still where Attach put it: a place the user chose since
// stays, and so do the windows.
std::uint32_t MovePrimaryBack(IDisplayTopology& topology, IDesktopWindows* windows, const std::string& name,
                              const AttachChanges& changes) {
    ScreenLayout layout;
    if (const std::uint32_t r = topology.Read(layout); r != 0) {
        return r;
    }
    const CrtcInfo* moved = layout.FindCrtc(changes.movedCrtc);
    if (moved == nullptr || !moved->Active() || moved->x != changes.movedTo.x || moved->y != changes.movedTo.y) {
        return 0;
    }
    const WindowMoves moves = WindowsHome(windows, layout, *moved, name, changes);
    if (!moves.there.empty()) {
        windows->Move(moves.there);
    }
    CrtcInfo back = *moved;
    back.x = changes.movedFrom.x;
    back.y = changes.movedFrom.y;
    const std::uint32_t result = ApplyLayout(topology, PlanFrom(layout, {back}));
    if (moves.there.empty()) {
        return result;
    }
    // Back home, the windows are asked again: a window manager that does not count the
    // virtual display as a monitor (a toolkit's list leaves out a connector that reports
    // nothing connected) kept them off it the first time. Failed, the primary display stays
    // where it is, and so do its windows.
    windows->Move(result == 0 ? moves.there : moves.back);
    return result;
}

std::uint32_t ClearPrimaryFlag(IDisplayTopology& topology, std::uint32_t flagged) {
    ScreenLayout layout;
    if (const std::uint32_t r = topology.Read(layout); r != 0) {
        return r;
    }
    return layout.primaryOutput == flagged ? topology.SetPrimaryOutput(kNone) : 0;
}

// A monitor area still to be removed keeps its part of the screen.
std::uint32_t ShrinkScreen(IDisplayTopology& topology, const AttachChanges& changes, const std::string& name) {
    ScreenLayout layout;
    if (const std::uint32_t r = topology.Read(layout); r != 0) {
        return r;
    }
    Extent extent = ActiveExtent(layout.crtcs);
    if (const auto* area = changes.monitorArea ? layout.FindMonitor(name) : nullptr; area != nullptr) {
        extent.width = std::max(extent.width, static_cast<std::uint32_t>(std::max(0, area->x)) + area->width);
        extent.height = std::max(extent.height, static_cast<std::uint32_t>(std::max(0, area->y)) + area->height);
    }
    LayoutPlan plan = PlanFrom(layout, {});
    plan.width = changes.screenFitted ? extent.width : std::max(extent.width, changes.widthBefore);
    plan.height = changes.screenFitted ? extent.height : std::max(extent.height, changes.heightBefore);
    // Never wider than now: a screen the user enlarged meanwhile stays.
    plan.width = std::min(std::max(plan.width, 1U), layout.width);
    plan.height = std::min(std::max(plan.height, 1U), layout.height);
    return ApplyLayout(topology, plan);
}

}  // namespace

PrimaryDisplay FindPrimary(const ScreenLayout& layout) {
    const auto active = [&](const OutputInfo& output) -> const CrtcInfo* {
        const CrtcInfo* crtc = layout.FindCrtc(output.crtc);
        return crtc != nullptr && crtc->Active() ? crtc : nullptr;
    };
    if (const OutputInfo* primary = layout.FindOutput(layout.primaryOutput); primary != nullptr) {
        if (const CrtcInfo* crtc = active(*primary)) {
            return {primary->id, crtc, true};
        }
    }
    for (const OutputInfo& output : layout.outputs) {
        if (const CrtcInfo* crtc = active(output); crtc != nullptr && crtc->x == 0 && crtc->y == 0) {
            return {output.id, crtc, false};
        }
    }
    return {};
}

std::uint32_t ApplyLayout(IDisplayTopology& topology, const LayoutPlan& plan) {
    std::uint32_t result = Platform::Display::kErrorConfigurationChanged;
    for (int attempt = 0; attempt < kMaxAttempts && result == Platform::Display::kErrorConfigurationChanged;
         ++attempt) {
        ScreenLayout now;
        result = topology.Read(now);
        if (result == 0) {
            result = ApplyOnce(topology, now, plan);
        }
    }
    return result;
}

std::uint32_t ActivateVirtualOutput(IDisplayTopology& topology, std::wstring& deviceName, std::uint32_t width,
                                    std::uint32_t height, DisplayPoint position, bool apply, AttachChanges* changes,
                                    const BeforeChange& beforeChange) {
    ScreenLayout layout;
    if (const std::uint32_t r = topology.Read(layout); r != 0) {
        return r;
    }
    const std::string wanted = Platform::Text::WideToUtf8(deviceName);
    const OutputInfo* candidate = FindCandidate(layout, wanted);
    const bool monitorArea = candidate == nullptr && OffersMonitorArea(layout, wanted);
    if (candidate == nullptr && !monitorArea) {
        return kErrorNotFound;
    }
    std::uint32_t modeId = kNone;
    if (!HasMode(monitorArea ? layout.rootOffer.modes : candidate->modes, width, height, &modeId)) {
        return Platform::Display::kErrorBadConfiguration;
    }
    const std::uint32_t crtcId = monitorArea ? kNone : FindCrtcFor(layout, *candidate);
    if (!monitorArea && crtcId == kNone) {
        return kErrorNoFreeSource;
    }
    if (!apply) {
        return 0;
    }

    AttachChanges done;
    done.monitorArea = monitorArea;
    done.outputOn = !monitorArea;
    const std::int32_t shiftX = std::max(0, -position.x);
    const std::int32_t shiftY = std::max(0, -position.y);
    const DisplayPoint at{position.x + shiftX, position.y + shiftY};
    // First the screen grown with the virtual display on, then the primary display moved.
    LayoutPlan shown;
    LayoutPlan moved;
    const PrimaryDisplay primary = FindPrimary(layout);
    if ((shiftX != 0 || shiftY != 0) && primary.crtc != nullptr && primary.crtc->id != crtcId) {
        CrtcInfo to = *primary.crtc;
        done.movedCrtc = to.id;
        done.movedFrom = {to.x, to.y};
        to.x += shiftX;
        to.y += shiftY;
        done.movedTo = {to.x, to.y};
        moved.crtcs.push_back(to);
    }
    if (!monitorArea) {
        shown.crtcs.push_back({crtcId, at.x, at.y, width, height, modeId, 1, {candidate->id}});
    }
    std::vector<CrtcInfo> after = shown.crtcs;
    after.insert(after.end(), moved.crtcs.begin(), moved.crtcs.end());
    for (const CrtcInfo& crtc : layout.crtcs) {
        if (crtc.id != crtcId && crtc.id != done.movedCrtc) {
            after.push_back(crtc);
        }
    }
    const Extent extent = ActiveExtent(after);
    shown.width = moved.width = std::max({layout.width, extent.width, static_cast<std::uint32_t>(at.x) + width});
    shown.height = moved.height = std::max({layout.height, extent.height, static_cast<std::uint32_t>(at.y) + height});
    const Extent extentBefore = ActiveExtent(layout.crtcs);
    done.screenGrown = shown.width != layout.width || shown.height != layout.height;
    done.screenFitted = extentBefore.width == layout.width && extentBefore.height == layout.height;
    done.widthBefore = layout.width;
    done.heightBefore = layout.height;
    const std::string name = monitorArea ? layout.rootOffer.monitor : candidate->name;
    if (beforeChange) {
        beforeChange(name, done);
    }
    std::uint32_t result = ApplyLayout(topology, shown);
    if (result == 0 && monitorArea) {
        result = topology.SetMonitor({layout.rootOffer.monitor, at.x, at.y, width, height, 0});
    }
    if (result == 0 && !moved.crtcs.empty()) {
        result = ApplyLayout(topology, moved);
    }
    if (changes != nullptr) {
        *changes = done;
    }
    if (result != 0) {
        return result;
    }
    deviceName = Platform::Text::Utf8ToWide(name);
    return 0;
}

std::vector<DesktopWindow> WindowsOnPrimary(IDesktopWindows& windows, const ScreenLayout& layout) {
    const PrimaryDisplay primary = FindPrimary(layout);
    std::vector<DesktopWindow> all;
    if (primary.crtc == nullptr || windows.List(all) != 0) {
        return {};
    }
    return WindowsOn(all, AreaOf(*primary.crtc));
}

std::uint32_t TakeWindowsAlong(IDesktopWindows& windows, const std::vector<DesktopWindow>& onPrimary,
                               const AttachChanges& changes) {
    if (changes.movedCrtc == kNone || onPrimary.empty()) {
        return 0;
    }
    // A panel that places itself when the monitors change would otherwise do so after the
    // move, back onto the monitor it follows.
    windows.AwaitPrograms(onPrimary, kProgramAnswerWait);
    return windows.Move(
        Shifted(onPrimary, changes.movedTo.x - changes.movedFrom.x, changes.movedTo.y - changes.movedFrom.y));
}

OutputVerdict JudgeOutputToSwitchOff(const ScreenLayout& layout, const std::string& name) {
    const OutputInfo* output = layout.FindOutput(name);
    if (output == nullptr) {
        return OutputVerdict::NoSuchOutput;
    }
    if (output->adapter != kDriverAdapter) {
        return OutputVerdict::NotTheDrivers;
    }
    if (layout.primaryOutput != kNone && layout.primaryOutput == output->id) {
        return OutputVerdict::Primary;
    }
    const CrtcInfo* own = layout.FindCrtc(output->crtc);
    const bool ownOn = own != nullptr && own->Active();
    const bool othersOn = std::any_of(layout.crtcs.begin(), layout.crtcs.end(), [&](const CrtcInfo& crtc) {
        return crtc.Active() && (own == nullptr || crtc.id != own->id);
    });
    if (ownOn && !othersOn) {
        return OutputVerdict::LastActive;
    }
    return OutputVerdict::DriversOutput;
}

std::uint32_t RemoveVirtualOutput(IDisplayTopology& topology, const std::wstring& deviceName,
                                  AttachChanges& changes, IDesktopWindows* windows) {
    const std::string name = Platform::Text::WideToUtf8(deviceName);
    std::uint32_t first = 0;
    const auto succeeded = [&first](std::uint32_t result) {
        if (first == 0) {
            first = result;
        }
        return result == 0;
    };
    // The primary display first: the virtual display holds the windows on their way home, and
    // while the primary display cannot go back it stays, so no window is left on no monitor,
    // and so does the primary flag that names the moved display.
    if (changes.movedCrtc != kNone && succeeded(MovePrimaryBack(topology, windows, name, changes))) {
        changes.movedCrtc = kNone;
    }
    const bool primaryHome = changes.movedCrtc == kNone;
    if (primaryHome && changes.monitorArea && succeeded(topology.DeleteMonitor(name))) {
        changes.monitorArea = false;
    }
    if (primaryHome && changes.outputOn && succeeded(SwitchOutputOff(topology, name))) {
        changes.outputOn = false;
    }
    if (primaryHome && changes.flaggedPrimary != kNone &&
        succeeded(ClearPrimaryFlag(topology, changes.flaggedPrimary))) {
        changes.flaggedPrimary = kNone;
    }
    if (changes.screenGrown) {
        // Until the rest is undone the size comes only part of the way back: tried again then.
        const bool partWay = changes.monitorArea || changes.outputOn || changes.movedCrtc != kNone;
        if (succeeded(ShrinkScreen(topology, changes, name)) && !partWay) {
            changes.screenGrown = false;
        }
    }
    return first;
}

}  // namespace ShareScreen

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
using Platform::Display::PointerPlace;
using Platform::Display::ReservedStrip;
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

std::int64_t SharedPixels(const ScreenArea& a, const ScreenArea& b) {
    const std::int64_t w =
        std::min<std::int64_t>(static_cast<std::int64_t>(a.x) + a.width, static_cast<std::int64_t>(b.x) + b.width) -
        std::max(a.x, b.x);
    const std::int64_t h =
        std::min<std::int64_t>(static_cast<std::int64_t>(a.y) + a.height, static_cast<std::int64_t>(b.y) + b.height) -
        std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

// The monitors: the outputs that are on, and the monitor areas over nothing but screen.
StripScreen StripScreenOf(const ScreenLayout& layout) {
    StripScreen screen{layout.width, layout.height, {}};
    for (const CrtcInfo& crtc : layout.crtcs) {
        if (crtc.Active()) screen.monitors.push_back(AreaOf(crtc));
    }
    for (const auto& monitor : layout.monitors) {
        if (monitor.outputCount == 0) screen.monitors.push_back({monitor.x, monitor.y, monitor.width, monitor.height});
    }
    return screen;
}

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

// The areas the outputs of `moves` show now (each still where the move put it), each with the
// shift that takes it back.
std::vector<AreaShift> ShiftsBack(const ScreenLayout& layout, const std::vector<OutputMove>& moves) {
    std::vector<AreaShift> shifts;
    for (const OutputMove& move : moves) {
        const CrtcInfo* crtc = layout.FindCrtc(move.crtc);
        shifts.push_back({AreaOf(*crtc), move.from.x - move.to.x, move.from.y - move.to.y});
    }
    return shifts;
}

// The windows on the moved outputs go back with them, and those on the virtual display into the
// old place of the output that gave way where it stands, before the outputs themselves move:
// each always lies on a monitor. The moves the outputs' return needs; empty without windows.
struct WindowMoves {
    std::vector<DesktopWindow> there;
    std::vector<DesktopWindow> back;
};
WindowMoves WindowsHome(const UsersDesktop& desktop, const ScreenLayout& layout, const std::vector<OutputMove>& moves,
                        const std::vector<AreaShift>& shifts, const std::string& name, const AttachChanges& changes) {
    WindowMoves result;
    result.there = WindowsAlong(desktop.windows, shifts);
    for (const DesktopWindow& going : result.there) {
        result.back.push_back(*std::find_if(desktop.windows.begin(), desktop.windows.end(),
                                            [&](const DesktopWindow& window) { return window.id == going.id; }));
    }
    const std::optional<ScreenArea> shown = VirtualArea(layout, name, changes);
    if (!shown) {
        return result;
    }
    // The old place that overlaps the virtual display most: the output that made room there.
    std::optional<ScreenArea> home;
    std::int64_t most = 0;
    for (std::size_t i = 0; i < moves.size(); ++i) {
        const ScreenArea old{moves[i].from.x, moves[i].from.y, shifts[i].area.width, shifts[i].area.height};
        if (const std::int64_t shared = SharedPixels(old, *shown); shared > most) {
            most = shared;
            home = old;
        }
    }
    if (!home) {
        return result;
    }
    std::vector<DesktopWindow> onVirtual = WindowsOn(desktop.windows, *shown);
    std::erase_if(onVirtual, [&](const DesktopWindow& window) {
        return std::any_of(result.there.begin(), result.there.end(),
                           [&](const DesktopWindow& other) { return other.id == window.id; });
    });
    for (const DesktopWindow& fitted : FittedInto(onVirtual, *home)) {
        result.there.push_back(fitted);
        result.back.push_back(*std::find_if(onVirtual.begin(), onVirtual.end(),
                                            [&](const DesktopWindow& window) { return window.id == fitted.id; }));
    }
    return result;
}

// Only the outputs still where Attach put them go back: a place the user chose since stays,
// and so do the windows on it. `undone` learns the shifts made.
std::uint32_t MoveOutputsBack(IDisplayTopology& topology, IDesktopWindows* windows, const UsersDesktop& desktop,
                              const std::string& name, const AttachChanges& changes, std::vector<AreaShift>& undone) {
    ScreenLayout layout;
    if (const std::uint32_t r = topology.Read(layout); r != 0) {
        return r;
    }
    std::vector<OutputMove> still;
    for (const OutputMove& move : changes.moved) {
        const CrtcInfo* crtc = layout.FindCrtc(move.crtc);
        if (crtc != nullptr && crtc->Active() && crtc->x == move.to.x && crtc->y == move.to.y) {
            still.push_back(move);
        }
    }
    if (still.empty()) {
        return 0;
    }
    const std::vector<AreaShift> shifts = ShiftsBack(layout, still);
    const WindowMoves moves =
        windows != nullptr ? WindowsHome(desktop, layout, still, shifts, name, changes) : WindowMoves{};
    const std::optional<PointerPlace> pointer =
        windows != nullptr && desktop.pointer ? PointerAlong(*desktop.pointer, shifts) : std::nullopt;
    // Maximised windows wait for their outputs: a window manager maximises a window on the
    // monitor it lies on, and one that does not count the virtual display as a monitor would
    // pick another.
    std::vector<DesktopWindow> early = moves.there;
    std::erase_if(early, [](const DesktopWindow& window) { return window.maximised; });
    if (!early.empty()) {
        windows->Move(early);
    }
    // Right to left: each goes back onto the old place of the one to its left, which is still
    // there, so the windows already home lie on a monitor all the while.
    std::vector<OutputMove> order = still;
    std::stable_sort(order.begin(), order.end(),
                     [](const OutputMove& a, const OutputMove& b) { return a.to.x > b.to.x; });
    std::vector<CrtcInfo> backs;
    for (const OutputMove& move : order) {
        CrtcInfo back = *layout.FindCrtc(move.crtc);
        back.x = move.from.x;
        back.y = move.from.y;
        backs.push_back(back);
    }
    const std::uint32_t result = ApplyLayout(topology, PlanFrom(layout, backs));
    if (result == 0) {
        undone = shifts;
        // Once its output is home: a warp to where no output shows yet would be stopped at the
        // edge of the one the pointer is on.
        if (pointer) {
            windows->MovePointer(*pointer);
        }
    }
    if (moves.there.empty()) {
        return result;
    }
    // Back home, the windows are asked again: a window manager that does not count the
    // virtual display as a monitor (a toolkit's list leaves out a connector that reports
    // nothing connected) kept them off it the first time. Failed, the outputs stay where they
    // are, and so do their windows.
    windows->Move(result == 0 ? moves.there : moves.back);
    return result;
}

// After an undo: each panel's strip where the panel now is.
void KeepStrips(IDisplayTopology& topology, IDesktopWindows& windows, const UsersDesktop& desktop,
                const std::vector<AreaShift>& shifts) {
    ScreenLayout layout;
    if (topology.Read(layout) != 0) {
        return;
    }
    const std::vector<ReservedStrip> strips =
        StripsAlong(desktop.strips, desktop.windows, shifts, desktop.screen, StripScreenOf(layout));
    if (!strips.empty()) {
        windows.SetStrips(strips);
    }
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

    const PrimaryDisplay primary = FindPrimary(layout);
    const ExtendSide side =
        position.x < (primary.crtc != nullptr ? primary.crtc->x : 0) ? ExtendSide::Left : ExtendSide::Right;
    std::vector<ScreenOutput> outputs;
    for (const CrtcInfo& crtc : layout.crtcs) {
        if (crtc.Active() && crtc.id != crtcId) outputs.push_back({crtc.id, AreaOf(crtc)});
    }
    const ExtendPlacement placement = PlanExtendPlacement(outputs, primary.crtc != nullptr ? primary.crtc->id : kNone,
                                                          width, height, side, layout.width, layout.height);
    AttachChanges done;
    done.monitorArea = monitorArea;
    done.outputOn = !monitorArea;
    done.moved = placement.moves;
    const DisplayPoint at = placement.display;
    // First the screen grown with the virtual display on, then the outputs moved.
    LayoutPlan shown;
    LayoutPlan moved;
    // Left to right: each moves onto the old place of the one to its right, whose windows then
    // lie on a monitor until they follow it.
    std::vector<OutputMove> order = placement.moves;
    std::stable_sort(order.begin(), order.end(),
                     [](const OutputMove& a, const OutputMove& b) { return a.from.x < b.from.x; });
    for (const OutputMove& move : order) {
        CrtcInfo to = *layout.FindCrtc(move.crtc);
        to.x = move.to.x;
        to.y = move.to.y;
        moved.crtcs.push_back(to);
    }
    if (!monitorArea) {
        shown.crtcs.push_back({crtcId, at.x, at.y, width, height, modeId, 1, {candidate->id}});
    }
    shown.width = moved.width = placement.width;
    shown.height = moved.height = placement.height;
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

UsersDesktop ReadUsersDesktop(IDesktopWindows& windows, const ScreenLayout& layout) {
    UsersDesktop desktop;
    if (windows.List(desktop.windows) != 0) {
        return {};
    }
    desktop.read = true;
    if (windows.ListStrips(desktop.strips) != 0) {
        desktop.strips.clear();
    }
    if (PointerPlace pointer; windows.ReadPointer(pointer) == 0) {
        desktop.pointer = pointer;
    }
    desktop.screen = StripScreenOf(layout);
    return desktop;
}

std::uint32_t TakeDesktopAlong(IDesktopWindows& windows, IDisplayTopology& topology, const UsersDesktop& before,
                               const ScreenLayout& layoutBefore, const AttachChanges& changes,
                               std::size_t* movedCount) {
    if (!before.read) {
        return 0;
    }
    std::vector<AreaShift> shifts;
    for (const OutputMove& move : changes.moved) {
        if (const CrtcInfo* crtc = layoutBefore.FindCrtc(move.crtc)) {
            shifts.push_back({AreaOf(*crtc), move.to.x - move.from.x, move.to.y - move.from.y});
        }
    }
    // The user's hand stays where it was on the monitor: moved at once.
    if (before.pointer) {
        if (const std::optional<PointerPlace> pointer = PointerAlong(*before.pointer, shifts)) {
            windows.MovePointer(*pointer);
        }
    }
    const std::vector<DesktopWindow> moved = WindowsAlong(before.windows, shifts);
    if (movedCount != nullptr) {
        *movedCount = moved.size();
    }
    std::uint32_t result = 0;
    if (!moved.empty()) {
        // A panel that places itself when the monitors change would otherwise do so after the
        // move, back onto the monitor it follows.
        std::vector<DesktopWindow> going;
        for (const DesktopWindow& window : before.windows) {
            if (std::any_of(moved.begin(), moved.end(), [&](const DesktopWindow& m) { return m.id == window.id; })) {
                going.push_back(window);
            }
        }
        windows.AwaitPrograms(going, kProgramAnswerWait);
        result = windows.Move(moved);
    }
    ScreenLayout after;
    if (topology.Read(after) == 0) {
        const std::vector<ReservedStrip> strips =
            StripsAlong(before.strips, before.windows, shifts, before.screen, StripScreenOf(after));
        if (!strips.empty()) {
            windows.SetStrips(strips);
        }
    }
    return result;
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
    // What the user has on the screen before anything goes back.
    UsersDesktop desktop;
    if (ScreenLayout start; windows != nullptr && topology.Read(start) == 0) {
        desktop = ReadUsersDesktop(*windows, start);
    }
    // The moved outputs first: the virtual display holds the windows on their way home, and
    // while one cannot go back it stays, so no window is left on no monitor, and so does the
    // primary flag that names a moved display.
    std::vector<AreaShift> undone;
    if (!changes.moved.empty() && succeeded(MoveOutputsBack(topology, windows, desktop, name, changes, undone))) {
        changes.moved.clear();
    }
    const bool outputsHome = changes.moved.empty();
    if (outputsHome && changes.monitorArea && succeeded(topology.DeleteMonitor(name))) {
        changes.monitorArea = false;
    }
    if (outputsHome && changes.outputOn && succeeded(SwitchOutputOff(topology, name))) {
        changes.outputOn = false;
    }
    if (outputsHome && changes.flaggedPrimary != kNone &&
        succeeded(ClearPrimaryFlag(topology, changes.flaggedPrimary))) {
        changes.flaggedPrimary = kNone;
    }
    if (changes.screenGrown) {
        // Until the rest is undone the size comes only part of the way back: tried again then.
        const bool partWay = changes.monitorArea || changes.outputOn || !changes.moved.empty();
        if (succeeded(ShrinkScreen(topology, changes, name)) && !partWay) {
            changes.screenGrown = false;
        }
    }
    if (windows != nullptr && desktop.read) {
        KeepStrips(topology, *windows, desktop, undone);
    }
    return first;
}

}  // namespace ShareScreen

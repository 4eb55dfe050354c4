/*
 * Places a virtual output on the screen, or takes it off, by computing a complete target layout
 * and then applying it. Both entry points read the current layout, build a LayoutPlan from it,
 * size that plan with FitScreen and hand it to ApplyLayout. ApplyLayout reads the layout afresh on
 * each attempt and lets ApplyOnce send only the differences. Nothing is kept between calls: the
 * caller holds the device name and the saved layout that removal restores from.
 */
#include "ShareScreen/VirtualOutput.h"

#include <algorithm>

#include "Platform/Text/Utf.h"

namespace ShareScreen {

namespace {

using Platform::Display::CrtcInfo;
using Platform::Display::IDisplayTopology;
using Platform::Display::kNone;
using Platform::Display::OutputInfo;
using Platform::Display::ScreenLayout;

// The driver's monitor carries this in its device path.
constexpr const char* kVirtualMonitorId = "DISPLAY#ZEL1337#";
constexpr std::uint32_t kRefreshRate = 60;
// Each retry follows a change by another client; more in a row means the screen is being
// reconfigured continuously, and the caller is better told than kept waiting.
constexpr int kMaxAttempts = 10;

// Two CRTCs that are both off count as equal whatever else they hold, so leftover positions cause
// no request. Width and height are not compared; the mode id stands for them.
bool SameSetting(const CrtcInfo& a, const CrtcInfo& b) {
    if (!a.Active() && !b.Active()) {
        return true;
    }
    return a.mode == b.mode && a.x == b.x && a.y == b.y && a.rotation == b.rotation && a.outputs == b.outputs;
}

// The order matters because RandR refuses a CRTC that reaches outside the screen and a screen too
// small for its active CRTCs. Going from 1920x1080 to 3840x1080, the screen grows first and the
// last step has nothing to do; going back, it stays at 3840 until the CRTCs are set and shrinks
// last. The first failing call ends the attempt and leaves the earlier steps in place.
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
            // The timestamp ties the request to the configuration just read, so a change made
            // since then is reported instead of overwritten.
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

// The bounding box of the active CRTCs from the origin; the current size when none is on.
void FitScreen(const ScreenLayout& layout, LayoutPlan& plan) {
    std::uint32_t right = 0;
    std::uint32_t bottom = 0;
    for (const CrtcInfo& crtc : plan.crtcs) {
        if (crtc.Active()) {
            // For example, CRTCs of 1920x1080 at (0,0) and 1280x720 at (1920,0) give 3200x1080.
            right = std::max(right, static_cast<std::uint32_t>(crtc.x) + crtc.width);
            bottom = std::max(bottom, static_cast<std::uint32_t>(crtc.y) + crtc.height);
        }
    }
    plan.width = right == 0 ? layout.width : right;
    plan.height = bottom == 0 ? layout.height : bottom;
}

// Returns a pointer into layout.outputs, so the layout must outlive its use. With several matches
// the last one is returned.
const OutputInfo* FindCandidate(const ScreenLayout& layout, const std::string& deviceName) {
    const OutputInfo* candidate = nullptr;
    for (const OutputInfo& output : layout.outputs) {
        if (output.monitor.find(kVirtualMonitorId) != std::string::npos || output.name == deviceName) {
            candidate = &output;
        }
    }
    return candidate;
}

// The output's own CRTC, else the first CRTC it can use that drives nothing.
std::uint32_t FindCrtcFor(const ScreenLayout& layout, const OutputInfo& output) {
    if (output.crtc != kNone) {
        return output.crtc;
    }
    for (const std::uint32_t id : output.possibleCrtcs) {
        const CrtcInfo* crtc = layout.FindCrtc(id);
        // An id that the layout does not list is skipped, and a CRTC without a mode still has to
        // have no outputs attached.
        if (crtc != nullptr && !crtc->Active() && crtc->outputs.empty()) {
            return id;
        }
    }
    return kNone;
}

}  // namespace

std::uint32_t ApplyLayout(IDisplayTopology& topology, const LayoutPlan& plan) {
    // Starting from the retry code lets the loop run its first pass. Any other result, success
    // included, ends it, and after the last attempt the retry code itself goes back to the caller.
    // A retry compares against the new reading, so CRTCs that already match the plan are not set
    // again.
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
                                    std::uint32_t height, DisplayPoint position, bool apply) {
    ScreenLayout layout;
    if (const std::uint32_t r = topology.Read(layout); r != 0) {
        return r;
    }
    const OutputInfo* candidate = FindCandidate(layout, Platform::Text::WideToUtf8(deviceName));
    if (candidate == nullptr) {
        return kErrorNotFound;
    }
    const auto mode = std::find_if(candidate->modes.begin(), candidate->modes.end(), [&](const auto& m) {
        return m.width == width && m.height == height && m.frequency == kRefreshRate;
    });
    if (mode == candidate->modes.end()) {
        return Platform::Display::kErrorBadConfiguration;
    }
    const std::uint32_t crtcId = FindCrtcFor(layout, *candidate);
    if (crtcId == kNone) {
        return kErrorNoFreeSource;
    }
    // All checks come before this point and only read, so a dry run changes neither the screen nor
    // deviceName.
    if (!apply) {
        return 0;
    }
    // Only a negative coordinate gives a shift. At position (-1920, 0) shiftX is 1920: an output
    // at x 0 moves to 1920 and the virtual one lands at 0. At (1920, 0) nothing moves.
    const std::int32_t shiftX = std::max(0, -position.x);
    const std::int32_t shiftY = std::max(0, -position.y);
    LayoutPlan plan;
    for (const CrtcInfo& crtc : layout.crtcs) {
        // The CRTC chosen for the virtual output is left out here because it is added below with
        // its new setting; a second entry would set it twice.
        if (crtc.Active() && crtc.id != crtcId) {
            CrtcInfo moved = crtc;
            moved.x += shiftX;
            moved.y += shiftY;
            plan.crtcs.push_back(moved);
        }
    }
    plan.crtcs.push_back({crtcId, position.x + shiftX, position.y + shiftY, width, height, mode->id, 1, {candidate->id}});
    FitScreen(layout, plan);
    // Activation may grow the screen but not shrink it, even if the outputs would fit in less.
    plan.width = std::max(plan.width, layout.width);
    plan.height = std::max(plan.height, layout.height);
    if (const std::uint32_t r = ApplyLayout(topology, plan); r != 0) {
        return r;
    }
    deviceName = Platform::Text::Utf8ToWide(candidate->name);
    return 0;
}

std::uint32_t RemoveVirtualOutput(IDisplayTopology& topology, const std::wstring& deviceName,
                                  const std::optional<ScreenLayout>& saved) {
    ScreenLayout layout;
    if (const std::uint32_t r = topology.Read(layout); r != 0) {
        return r;
    }
    const OutputInfo* output = layout.FindOutput(Platform::Text::WideToUtf8(deviceName));
    // An unknown name is no error: the id becomes kNone and the saved layout is still restored.
    const std::uint32_t virtualId = output != nullptr ? output->id : kNone;
    LayoutPlan plan;
    for (const CrtcInfo& crtc : layout.crtcs) {
        const bool drivesVirtual = std::find(crtc.outputs.begin(), crtc.outputs.end(), virtualId) != crtc.outputs.end();
        const CrtcInfo* before = saved ? saved->FindCrtc(crtc.id) : nullptr;
        // Tested first, so the CRTC that drives the virtual output is switched off even if `saved`
        // had it on.
        if (drivesVirtual) {
            plan.crtcs.push_back({crtc.id, 0, 0, 0, 0, kNone, 1, {}});
        } else if (before != nullptr && before->Active()) {
            plan.crtcs.push_back(*before);
        } else {
            // CRTCs that were off or absent in `saved`, or all of them without a saved layout,
            // keep their current setting and still count towards the screen size.
            plan.crtcs.push_back(crtc);
        }
    }
    FitScreen(layout, plan);
    if (saved) {
        plan.primaryOutput = saved->primaryOutput;
        // A screen larger than its outputs was so before Attach too.
        plan.width = std::max(plan.width, saved->width);
        plan.height = std::max(plan.height, saved->height);
    }
    return ApplyLayout(topology, plan);
}

}  // namespace ShareScreen

// An output topology in memory whose virtual modes the test exposes and withdraws.
#include "Support/FakeDisplayTopology.h"

#include <algorithm>
#include <stdexcept>

namespace TestSupport {

using Platform::Display::CrtcInfo;
using Platform::Display::kErrorConfigurationChanged;
using Platform::Display::kErrorInvalidParameter;
using Platform::Display::kNone;
using Platform::Display::OutputInfo;
using Platform::Display::ScreenLayout;

// Starts with one lit 1920x1080 output and one spare output that has no modes. Both may use either
// CRTC, and the spare CRTC is idle, so the virtual output can be lit without touching the primary.
FakeDisplayTopology::FakeDisplayTopology() {
    layout.configTimestamp = 1000;
    layout.width = 1920;
    layout.height = 1080;
    OutputInfo primary;
    primary.id = kPrimaryOutput;
    primary.name = "DUMMY0";
    primary.connected = true;
    primary.crtc = kPrimaryCrtc;
    primary.possibleCrtcs = {kPrimaryCrtc, kSpareCrtc};
    primary.modes = {{kPrimaryMode, 1920, 1080, 60}};
    OutputInfo spare;
    spare.id = kVirtualOutput;
    spare.name = "DUMMY1";
    spare.possibleCrtcs = {kPrimaryCrtc, kSpareCrtc};
    layout.outputs = {primary, spare};
    layout.crtcs = {{kPrimaryCrtc, 0, 0, 1920, 1080, kPrimaryMode, 1, {kPrimaryOutput}}, {kSpareCrtc, 0, 0, 0, 0, kNone, 1, {}}};
}

void FakeDisplayTopology::ExposeVirtualModes(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes,
                                             std::uint32_t frequency, const std::string& adapter) {
    OutputInfo& output = Output(kVirtualOutput);
    output.adapter = adapter;
    output.monitor = "\\\\?\\DISPLAY#ZEL1337#5&1a2b3c&0&UID0";
    // Modes are appended under fresh ids, so a second call adds to the earlier sizes instead of
    // replacing them. Neither the connected flag nor the configuration timestamp changes.
    for (const auto& [width, height] : sizes) {
        output.modes.push_back({nextModeId_++, width, height, frequency});
    }
}

// Leaves a CRTC that shows the output as it was, still holding the withdrawn mode's id. Setting
// that mode again then fails in CheckCrtc, because the output no longer lists it.
void FakeDisplayTopology::WithdrawVirtualModes() {
    OutputInfo& output = Output(kVirtualOutput);
    output.adapter.clear();
    output.monitor.clear();
    output.modes.clear();
}

std::uint32_t FakeDisplayTopology::AddUserOutput(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                 std::uint32_t height) {
    const std::uint32_t id = nextUserOutput_++;
    // The other ids derive from the output id: output 102 would get CRTC 12, mode 1102 and the
    // name DUMMY2.
    const std::uint32_t crtc = id - 90;
    // Apart from the modes the driver's output is given.
    const std::uint32_t mode = id + 1000;
    OutputInfo output;
    output.id = id;
    output.name = "DUMMY" + std::to_string(id - 100);
    output.connected = true;
    output.crtc = crtc;
    // Tied to its own CRTC, so a user output never competes for the two the virtual output can
    // use.
    output.possibleCrtcs = {crtc};
    output.modes = {{mode, width, height, 60}};
    layout.outputs.push_back(output);
    layout.crtcs.push_back({crtc, x, y, width, height, mode, 1, {id}});
    // The screen grows to contain the output and never shrinks: 1280x1024 at +1920+0 turns
    // 1920x1080 into 3200x1080. The position must not be negative.
    layout.width = std::max(layout.width, static_cast<std::uint32_t>(x) + width);
    layout.height = std::max(layout.height, static_cast<std::uint32_t>(y) + height);
    return id;
}

std::uint32_t FakeDisplayTopology::Read(Platform::Display::ScreenLayout& out) {
    // Logged directly instead of through Record, so a read neither runs `beforeChange` nor uses up
    // a scripted failure.
    calls.push_back("read");
    out = layout;
    return 0;
}

std::uint32_t FakeDisplayTopology::SetScreenSize(std::uint32_t width, std::uint32_t height) {
    if (const std::uint32_t r = Record("screen " + std::to_string(width) + "x" + std::to_string(height)); r != 0) {
        return r;
    }
    if (width == 0 || height == 0 || width > maxWidth || height > maxHeight) {
        return kErrorInvalidParameter;
    }
    // An active CRTC must still fit, so callers grow the screen before placing a CRTC and shrink
    // it only after moving or switching off those outside. One 1280 wide at x 1920 needs a width
    // of at least 3200.
    for (const CrtcInfo& crtc : layout.crtcs) {
        if (crtc.Active() && (crtc.x + crtc.width > width || crtc.y + crtc.height > height)) {
            return kErrorInvalidParameter;
        }
    }
    layout.width = width;
    layout.height = height;
    return 0;
}

std::uint32_t FakeDisplayTopology::SetCrtc(const CrtcInfo& crtc, std::uint32_t configTimestamp) {
    if (const std::uint32_t r = Record("crtc " + std::to_string(crtc.id) +
                                       (crtc.Active() ? " mode=" + std::to_string(crtc.mode) + " +" +
                                                            std::to_string(crtc.x) + "+" + std::to_string(crtc.y)
                                                      : " off"));
        r != 0) {
        return r;
    }
    // Simulates a change between the caller's read and this call: a caller holding 1000 meets 1001
    // and is refused once, then succeeds after reading again. A failure scripted for this call
    // returns earlier and leaves the flag set.
    if (changeConfigurationOnNextSet) {
        changeConfigurationOnNextSet = false;
        ++layout.configTimestamp;
    }
    if (configTimestamp != layout.configTimestamp) {
        return kErrorConfigurationChanged;
    }
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (const std::uint32_t r = CheckCrtc(crtc, width, height); r != 0) {
        return r;
    }
    // The search always finds a match, since CheckCrtc has already refused unknown ids.
    auto target = std::find_if(layout.crtcs.begin(), layout.crtcs.end(), [&](const CrtcInfo& c) { return c.id == crtc.id; });
    // The old outputs are released before the new ones are linked; in the reverse order, an output
    // that stays on this CRTC would end up marked as unused.
    for (const std::uint32_t id : target->outputs) {
        Output(id).crtc = kNone;
    }
    *target = crtc;
    // The stored size is the one CheckCrtc derived, not the caller's; it stays 0x0 for a CRTC
    // being switched off.
    target->width = width;
    target->height = height;
    if (!crtc.Active()) {
        target->outputs.clear();
    }
    for (const std::uint32_t id : target->outputs) {
        Output(id).crtc = crtc.id;
    }
    return 0;
}

std::uint32_t FakeDisplayTopology::CheckCrtc(const CrtcInfo& crtc, std::uint32_t& width, std::uint32_t& height) {
    if (layout.FindCrtc(crtc.id) == nullptr) {
        return kErrorInvalidParameter;
    }
    if (!crtc.Active()) {
        return 0;
    }
    if (crtc.outputs.empty()) {
        return kErrorInvalidParameter;
    }
    // Each output must allow this CRTC, list the mode and not be lit by another CRTC, so moving an
    // output means switching its old CRTC off first. The size comes from the mode.
    for (const std::uint32_t id : crtc.outputs) {
        const OutputInfo* output = layout.FindOutput(id);
        if (output == nullptr ||
            std::find(output->possibleCrtcs.begin(), output->possibleCrtcs.end(), crtc.id) == output->possibleCrtcs.end() ||
            (output->crtc != kNone && output->crtc != crtc.id)) {
            return kErrorInvalidParameter;
        }
        const auto mode = std::find_if(output->modes.begin(), output->modes.end(),
                                       [&](const auto& m) { return m.id == crtc.mode; });
        if (mode == output->modes.end()) {
            return kErrorInvalidParameter;
        }
        width = mode->width;
        height = mode->height;
    }
    // Negative positions are tested first because the sums are unsigned: -1 + 1920 would wrap to
    // 1919 and seem to fit.
    if (crtc.x < 0 || crtc.y < 0 || crtc.x + width > layout.width || crtc.y + height > layout.height) {
        return kErrorInvalidParameter;
    }
    // Replaces the size after the bounds check, so the test can have the virtual output come up at
    // a size other than its mode's, which the caller notices only by reading the layout back.
    if (appliedSizeOverride &&
        std::find(crtc.outputs.begin(), crtc.outputs.end(), kVirtualOutput) != crtc.outputs.end()) {
        std::tie(width, height) = *appliedSizeOverride;
    }
    return 0;
}

std::uint32_t FakeDisplayTopology::SetPrimaryOutput(std::uint32_t output) {
    if (const std::uint32_t r = Record("primary " + std::to_string(output)); r != 0) {
        return r;
    }
    // kNone is accepted and clears the primary output.
    if (output != kNone && layout.FindOutput(output) == nullptr) {
        return kErrorInvalidParameter;
    }
    layout.primaryOutput = output;
    return 0;
}

std::uint32_t FakeDisplayTopology::SetMonitor(const Platform::Display::MonitorArea& area) {
    if (const std::uint32_t r = Record("monitor " + area.name + " +" + std::to_string(area.x) + "+" +
                                       std::to_string(area.y) + " " + std::to_string(area.width) + "x" +
                                       std::to_string(area.height));
        r != 0) {
        return r;
    }
    if (area.x < 0 || area.y < 0 || static_cast<std::uint32_t>(area.x) + area.width > layout.width ||
        static_cast<std::uint32_t>(area.y) + area.height > layout.height) {
        return kErrorInvalidParameter;
    }
    // A monitor of the same name is replaced, and the new one moves to the end of the list, which
    // is also the order Describe prints.
    std::erase_if(layout.monitors, [&](const auto& m) { return m.name == area.name; });
    layout.monitors.push_back(area);
    return 0;
}

std::uint32_t FakeDisplayTopology::DeleteMonitor(const std::string& name) {
    if (const std::uint32_t r = Record("delete monitor " + name); r != 0) {
        return r;
    }
    // Deleting a name that does not exist succeeds and changes nothing.
    std::erase_if(layout.monitors, [&](const auto& m) { return m.name == name; });
    return 0;
}

std::string Placement(const ScreenLayout& layout, std::uint32_t output) {
    const OutputInfo* info = layout.FindOutput(output);
    // Follows output to CRTC to position; an unknown output, one without a CRTC and one on an
    // inactive CRTC all read "off".
    const CrtcInfo* crtc = info != nullptr ? layout.FindCrtc(info->crtc) : nullptr;
    if (crtc == nullptr || !crtc->Active()) {
        return "off";
    }
    return "+" + std::to_string(crtc->x) + "+" + std::to_string(crtc->y) + " " + std::to_string(crtc->width) + "x" +
           std::to_string(crtc->height);
}

std::string Describe(const ScreenLayout& layout) {
    std::string text = "screen " + std::to_string(layout.width) + "x" + std::to_string(layout.height) +
                       " primary=" + std::to_string(layout.primaryOutput);
    // Outputs appear in layout order, the initial primary as "DUMMY0 +0+0 1920x1080", so tests can
    // compare whole layouts as text.
    for (const OutputInfo& output : layout.outputs) {
        text += " " + output.name + " " + Placement(layout, output.id);
    }
    for (const auto& monitor : layout.monitors) {
        text += " monitor " + monitor.name + " +" + std::to_string(monitor.x) + "+" + std::to_string(monitor.y) + " " +
                std::to_string(monitor.width) + "x" + std::to_string(monitor.height);
    }
    return text;
}

// `call` is matched as a prefix of the logged text. A `times` of 2 fails two matching calls; 0 or
// less never counts down to 0, so the failure stays.
void FakeDisplayTopology::Fail(const std::string& call, std::uint32_t code, int times) {
    failures_.push_back({call, code, times});
}

std::uint32_t FakeDisplayTopology::Record(const std::string& call) {
    // Runs before the call is logged, matched or validated, so a hook can alter the layout or add
    // a failure that already affects this call.
    if (beforeChange) beforeChange(call);
    calls.push_back(call);
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        // The first matching entry wins. As a prefix, "crtc 1" also matches "crtc 10 off"; a
        // trailing space keeps them apart.
        if (call.rfind(it->call, 0) == 0) {
            const std::uint32_t code = it->code;
            if (--it->times == 0) {
                failures_.erase(it);
            }
            return code;
        }
    }
    return 0;
}

std::uint32_t FakeDisplayTopology::ReadRecord(std::string& text) {
    text = record;
    return 0;
}

std::uint32_t FakeDisplayTopology::WriteRecord(const std::string& text) {
    // Empty text stands for removal. A scripted failure returns before the assignment, so the
    // previous record survives.
    if (const std::uint32_t r = Record(text.empty() ? "record removed" : "record written"); r != 0) {
        return r;
    }
    record = text;
    return 0;
}

// Leaves out reads and record traffic, but keeps refused calls, since Record logs a call before
// its outcome is known.
std::vector<std::string> FakeDisplayTopology::Changes() const {
    std::vector<std::string> changes;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(changes),
                 [](const std::string& c) { return c != "read" && !c.starts_with("record "); });
    return changes;
}

OutputInfo& FakeDisplayTopology::Output(std::uint32_t id) {
    const auto it = std::find_if(layout.outputs.begin(), layout.outputs.end(), [&](const OutputInfo& o) { return o.id == id; });
    if (it == layout.outputs.end()) {
        // A logic_error, so ErrorOf, which catches only runtime_error, lets it through and a wrong
        // id in a test is not mistaken for an expected failure.
        throw std::logic_error("FakeDisplayTopology: no output " + std::to_string(id));
    }
    return *it;
}

}  // namespace TestSupport

// The virtual display for Extend: attaching and detaching the driver's output.
#include "VirtualDisplay.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "DisplayControl/DisplayControl.h"
#include "ExtendRecord.h"
#include "Logging/Logger.h"
#include "Platform/Display/DesktopWindows.h"
#include "Platform/Display/DisplayTopology.h"
#include "Platform/Text/Utf.h"
#include "VirtualOutput.h"

namespace ShareScreen {

namespace {

using Platform::Display::CrtcInfo;
using Platform::Display::kNone;
using Platform::Display::OutputInfo;
using Platform::Display::ScreenLayout;

constexpr const char* kAdapterName = "Virtual Display Driver";
constexpr std::int32_t kRefreshRate = 60;
constexpr int kModeWaitRounds = 150;
constexpr std::chrono::milliseconds kModeWaitInterval{100};
constexpr std::uint32_t kPlacementLeft = 2;

void LogVirtualDisplay(const std::string& text) { Logging::Log("[Pondrell Screen][VirtualDisplay] " + text); }

std::string SizeText(std::uint32_t width, std::uint32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

class VddDisplay final : public IVirtualDisplay {
public:
    explicit VddDisplay(VirtualDisplayPlatform platform) : platform_(std::move(platform)) {}
    ~VddDisplay() override { Detach(); }
    VddDisplay(const VddDisplay&) = delete;
    VddDisplay& operator=(const VddDisplay&) = delete;

    bool Attach(std::uint32_t width, std::uint32_t height, std::uint32_t placement) override {
        Detach();
        lastError_.clear();
        if (attached_) {
            // A new attach would lose track of what the last one changed.
            lastError_ = "Unable to remove the earlier virtual display";
            return false;
        }
        const bool attached = TryAttach(width, height, placement);
        if (!attached) {
            Detach();
        }
        return attached;
    }

    // What is not undone stays recorded, for the next Detach or the destructor to retry; the
    // driver's session ends whatever the screen's undo gave.
    void Detach() override {
        if (attached_) {
            const std::uint32_t result =
                RemoveVirtualOutput(*platform_.topology, deviceName_, changes_, platform_.windows.get());
            LogVirtualDisplay("Extend display detached result=" + std::to_string(static_cast<std::int32_t>(result)));
            if (!changes_.Pending()) {
                attached_ = false;
                deviceName_.clear();
                ClearRecord();
            } else if (recorded_) {
                SaveRecord(Platform::Text::WideToUtf8(deviceName_), changes_);
            }
        }
        if (client_) {
            const std::uint32_t result = client_->Disable();
            LogVirtualDisplay("RPC disable result=" + std::to_string(result));
            client_.reset();
        }
    }

    bool Gone() override {
        if (!attached_) {
            return false;
        }
        ScreenLayout layout;
        if (platform_.topology->Read(layout) != 0) {
            return false;
        }
        const std::string name = Platform::Text::WideToUtf8(deviceName_);
        if (changes_.monitorArea) {
            return layout.FindMonitor(name) == nullptr || layout.rootOffer.adapter != kAdapterName;
        }
        const OutputInfo* output = layout.FindOutput(name);
        const CrtcInfo* crtc = output != nullptr ? layout.FindCrtc(output->crtc) : nullptr;
        return crtc == nullptr || !crtc->Active() || output->adapter != kAdapterName;
    }

    std::wstring DeviceName() const override { return deviceName_; }
    std::string LastError() const override { return lastError_; }

private:
    // Every false return leaves the clean-up to Attach's Detach.
    bool TryAttach(std::uint32_t width, std::uint32_t height, std::uint32_t placement) {
        if (!EnableDriver(width, height) || !WaitForMode(width, height)) {
            return false;
        }
        ScreenLayout layout;
        changes_ = {};
        const std::uint32_t read = platform_.topology->Read(layout);
        const PrimaryDisplay primary = read == 0 ? FindPrimary(layout) : PrimaryDisplay{};
        if (primary.crtc == nullptr) {
            lastError_ = "Unable to determine primary display bounds";
            return false;
        }
        // Where the display stands beside the primary display, which keeps its place: the
        // outputs that make room move in X's coordinates, not in these.
        const DisplayPoint origin{
            placement == kPlacementLeft ? primary.crtc->x - static_cast<std::int32_t>(width)
                                        : primary.crtc->x + static_cast<std::int32_t>(primary.crtc->width),
            primary.crtc->y};
        // Read before the layout changes: what the user has on each monitor.
        const UsersDesktop before = platform_.windows ? ReadUsersDesktop(*platform_.windows, layout) : UsersDesktop{};
        std::uint32_t result = ActivateVirtualOutput(
            *platform_.topology, deviceName_, width, height, origin, true, &changes_,
            [this](const std::string& name, const AttachChanges& planned) { SaveRecord(name, planned); });
        attached_ = true;
        // Other readers of the layout take the output at (0,0) for the primary one, which a
        // placement may have just moved: name it explicitly until Detach.
        if (result == 0 && !primary.flagged) {
            AttachChanges planned = changes_;
            planned.flaggedPrimary = primary.output;
            SaveRecord(Platform::Text::WideToUtf8(deviceName_), planned);
            result = platform_.topology->SetPrimaryOutput(primary.output);
            if (result == 0) {
                changes_.flaggedPrimary = primary.output;
            }
        }
        if (result != 0) {
            lastError_ = "SetDisplayConfig could not activate virtual output, Win32 error=" +
                         std::to_string(static_cast<std::int32_t>(result));
            return false;
        }
        if (platform_.windows) {
            // The layout is complete (the primary flag too), so every program has seen its last change.
            std::size_t count = 0;
            const std::uint32_t moved =
                TakeDesktopAlong(*platform_.windows, *platform_.topology, before, layout, changes_, &count);
            if (!changes_.moved.empty()) {
                LogVirtualDisplay("moved " + std::to_string(count) + " windows along with " +
                                  MovedText(layout, primary) + " result=" + std::to_string(moved));
            }
        }
        return Verify(width, height, placement, origin);
    }

    // "the primary display" when it alone moved, else the moved outputs' names.
    std::string MovedText(const ScreenLayout& layout, const PrimaryDisplay& primary) const {
        if (changes_.moved.size() == 1 && primary.crtc != nullptr && changes_.moved[0].crtc == primary.crtc->id) {
            return "the primary display";
        }
        std::string names;
        for (const OutputMove& move : changes_.moved) {
            for (const OutputInfo& output : layout.outputs) {
                if (output.crtc == move.crtc) names += (names.empty() ? "" : ",") + output.name;
            }
        }
        return "the displays " + names;
    }

    bool EnableDriver(std::uint32_t width, std::uint32_t height) {
        client_ = platform_.createClient();
        const std::uint32_t result = client_->Enable(
            {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), kRefreshRate});
        LogVirtualDisplay("RPC enable resolution=" + SizeText(width, height) +
                          " refreshRate=60 result=" + std::to_string(result));
        if (result != 0) {
            lastError_ = "Display Service could not enable Virtual Display Driver error=" + std::to_string(result);
            client_.reset();
            return false;
        }
        return true;
    }

    // The driver publishes the mode some time after the helper enabled it.
    bool WaitForMode(std::uint32_t width, std::uint32_t height) {
        for (int round = 0; round < kModeWaitRounds; ++round) {
            if (const std::optional<std::string> name = FindAdapterWithMode(width, height)) {
                deviceName_ = Platform::Text::Utf8ToWide(*name);
                return true;
            }
            platform_.sleep(kModeWaitInterval);
        }
        lastError_ = "Driver did not expose requested mode after RPC preparation: " + SizeText(width, height) + "@60";
        return false;
    }

    std::optional<std::string> FindAdapterWithMode(std::uint32_t width, std::uint32_t height) {
        ScreenLayout layout;
        if (platform_.topology->Read(layout) != 0) {
            return std::nullopt;
        }
        const auto hasMode = [&](const std::vector<Platform::Display::DisplayModeInfo>& modes) {
            return std::any_of(modes.begin(), modes.end(), [&](const auto& mode) {
                return mode.width == width && mode.height == height && mode.frequency == kRefreshRate;
            });
        };
        for (const OutputInfo& output : layout.outputs) {
            if (output.adapter == kAdapterName && hasMode(output.modes)) {
                return output.name;
            }
        }
        // Without a spare output the driver offers a monitor area on the root window.
        if (layout.rootOffer.adapter == kAdapterName && !layout.rootOffer.monitor.empty() &&
            hasMode(layout.rootOffer.modes)) {
            return layout.rootOffer.monitor;
        }
        return std::nullopt;
    }

    bool Verify(std::uint32_t width, std::uint32_t height, std::uint32_t placement, DisplayPoint origin) {
        ScreenLayout layout;
        const std::string name = Platform::Text::WideToUtf8(deviceName_);
        std::uint32_t shownWidth = 0;
        std::uint32_t shownHeight = 0;
        if (platform_.topology->Read(layout) == 0) {
            if (changes_.monitorArea) {
                if (const auto* area = layout.FindMonitor(name)) {
                    shownWidth = area->width;
                    shownHeight = area->height;
                }
            } else if (const OutputInfo* output = layout.FindOutput(name)) {
                if (const CrtcInfo* crtc = layout.FindCrtc(output->crtc); crtc != nullptr && crtc->Active()) {
                    shownWidth = crtc->width;
                    shownHeight = crtc->height;
                }
            }
        }
        if (shownWidth != width || shownHeight != height) {
            lastError_ = "Windows did not apply the requested virtual display resolution";
            return false;
        }
        // What the capture takes must be the virtual display's alone: an output over it would
        // send the user's own screen to the peer.
        if (const std::string other = ShownElsewhere(layout, name); !other.empty()) {
            lastError_ = "The virtual display's area is also shown by " + other;
            return false;
        }
        LogVirtualDisplay(std::string("Extend display attached placement=") +
                          (placement == kPlacementLeft ? "Left" : "Right") + " resolution=" +
                          SizeText(shownWidth, shownHeight) + " origin=" + std::to_string(origin.x) + "," +
                          std::to_string(origin.y) + " source=" + name);
        return true;
    }

    // An output that is on, or a monitor area over nothing but screen, that shares a pixel with
    // the display named `name` ("output DUMMY0", "monitor NAME"); empty when none.
    std::string ShownElsewhere(const ScreenLayout& layout, const std::string& name) const {
        ScreenArea shown;
        std::uint32_t ownCrtc = kNone;
        if (const auto* area = changes_.monitorArea ? layout.FindMonitor(name) : nullptr) {
            shown = {area->x, area->y, area->width, area->height};
        } else if (const OutputInfo* output = layout.FindOutput(name); output != nullptr && !changes_.monitorArea) {
            const CrtcInfo* crtc = layout.FindCrtc(output->crtc);
            if (crtc == nullptr) return "";
            ownCrtc = crtc->id;
            shown = {crtc->x, crtc->y, crtc->width, crtc->height};
        } else {
            return "";
        }
        for (const CrtcInfo& crtc : layout.crtcs) {
            if (crtc.Active() && crtc.id != ownCrtc && Overlap(shown, {crtc.x, crtc.y, crtc.width, crtc.height})) {
                for (const OutputInfo& output : layout.outputs) {
                    if (output.crtc == crtc.id) return "output " + output.name;
                }
                return "CRTC " + std::to_string(crtc.id);
            }
        }
        for (const auto& monitor : layout.monitors) {
            if (monitor.outputCount == 0 && monitor.name != name &&
                Overlap(shown, {monitor.x, monitor.y, monitor.width, monitor.height})) {
                return "monitor " + monitor.name;
            }
        }
        return "";
    }

    // Written before each change, so that it covers the change should the program end in
    // the middle; a record that cannot be written costs only that cover.
    void SaveRecord(const std::string& name, const AttachChanges& changes) {
        const std::uint32_t result = platform_.topology->WriteRecord(FormatExtendRecord({name, changes}));
        if (result != 0) {
            LogVirtualDisplay("cannot record the layout change on the screen result=" + std::to_string(result));
            return;
        }
        recorded_ = true;
    }

    void ClearRecord() {
        if (!recorded_) {
            return;
        }
        if (const std::uint32_t result = platform_.topology->WriteRecord(""); result != 0) {
            LogVirtualDisplay("cannot remove the layout record from the screen result=" + std::to_string(result));
            return;
        }
        recorded_ = false;
    }

    VirtualDisplayPlatform platform_;
    std::unique_ptr<DisplayControl::IDisplayControl> client_;
    std::wstring deviceName_;
    std::string lastError_;
    // What Attach changed: all that Detach undoes.
    AttachChanges changes_;
    bool attached_ = false;
    // A record of changes_ lies on the screen.
    bool recorded_ = false;
};

}  // namespace

std::unique_ptr<IVirtualDisplay> CreateVddDisplay() {
    return CreateVddDisplay({[] { return DisplayControl::CreateClient(); }, Platform::Display::CreateRandrTopology(),
                             [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); },
                             Platform::Display::CreateX11DesktopWindows()});
}

std::unique_ptr<IVirtualDisplay> CreateVddDisplay(VirtualDisplayPlatform platform) {
    return std::make_unique<VddDisplay>(std::move(platform));
}

}  // namespace ShareScreen

/*
 * Adds a virtual monitor beside the primary display and takes it away again. Attaching enables the
 * driver through the display control client, polls the screen layout until the requested mode
 * appears, saves the layout, activates the output next to the primary one and reads the layout
 * back to check it. Detaching undoes this in reverse: first the output and layout, then the
 * driver. The same detach path cleans up after an attach that failed halfway, guided by what had
 * been reached.
 */
#include "ShareScreen/VirtualDisplay.h"

#include <optional>
#include <thread>

#include "DisplayControl/DisplayControl.h"
#include "Logging/Logger.h"
#include "Platform/Display/DisplayTopology.h"
#include "Platform/Text/Utf.h"
#include "ShareScreen/VirtualOutput.h"

namespace ShareScreen {

namespace {

using Platform::Display::CrtcInfo;
using Platform::Display::kNone;
using Platform::Display::OutputInfo;
using Platform::Display::ScreenLayout;

constexpr const char* kAdapterName = "Virtual Display Driver";
constexpr std::int32_t kRefreshRate = 60;
// 150 rounds of 100 ms let the wait last about 15 seconds, plus the time the layout reads take.
constexpr int kModeWaitRounds = 150;
constexpr std::chrono::milliseconds kModeWaitInterval{100};
constexpr std::uint32_t kPlacementLeft = 2;

void LogVirtualDisplay(const std::string& text) { Logging::Log("[Pondrell Screen][VirtualDisplay] " + text); }

std::string SizeText(std::uint32_t width, std::uint32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

struct Bounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t output = kNone;
    // True when the bounds came from the output marked primary, false when they came from the
    // fallback at (0,0).
    bool flagged = false;
};

// The primary output's CRTC; without one, the output at (0,0).
std::optional<Bounds> PrimaryBounds(const ScreenLayout& layout) {
    // Gives the output's CRTC only if it exists and is active, so a primary output that is
    // switched off falls through to the search below.
    const auto active = [&](const OutputInfo& output) -> const CrtcInfo* {
        const CrtcInfo* crtc = layout.FindCrtc(output.crtc);
        return crtc != nullptr && crtc->Active() ? crtc : nullptr;
    };
    if (const OutputInfo* primary = layout.FindOutput(layout.primaryOutput); primary != nullptr) {
        if (const CrtcInfo* crtc = active(*primary)) {
            return Bounds{crtc->x, crtc->y, crtc->width, crtc->height, primary->id, true};
        }
    }
    for (const OutputInfo& output : layout.outputs) {
        if (const CrtcInfo* crtc = active(output); crtc != nullptr && crtc->x == 0 && crtc->y == 0) {
            return Bounds{0, 0, crtc->width, crtc->height, output.id, false};
        }
    }
    return std::nullopt;
}

// Two independent facts say what must be undone: a non-null client_ means the driver was enabled,
// and attached_ means activation of the output was attempted. The destructor detaches, so the
// monitor does not outlive its object.
class VddDisplay final : public IVirtualDisplay {
public:
    explicit VddDisplay(VirtualDisplayPlatform platform) : platform_(std::move(platform)) {}
    ~VddDisplay() override { Detach(); }
    VddDisplay(const VddDisplay&) = delete;
    VddDisplay& operator=(const VddDisplay&) = delete;

    bool Attach(std::uint32_t width, std::uint32_t height, std::uint32_t placement) override {
        // Releases an earlier attachment first, because TryAttach overwrites the client, the
        // device name and the saved layout that its removal needs.
        Detach();
        lastError_.clear();
        const bool attached = TryAttach(width, height, placement);
        if (!attached) {
            // Detach does not touch lastError_, so the reason for the failure is still readable
            // after the clean-up.
            Detach();
        }
        return attached;
    }

    // Removes the output before disabling the driver, while deviceName_ and the saved layout still
    // describe it. If the removal fails, the driver is disabled all the same, and success there
    // also clears the attachment. If both fail, attached_ stays set and a later call tries the
    // removal again. Calling it with nothing attached does nothing.
    void Detach() override {
        if (attached_) {
            const std::uint32_t result = RemoveVirtualOutput(*platform_.topology, deviceName_, savedLayout_);
            LogVirtualDisplay("Extend display detached result=" + std::to_string(static_cast<std::int32_t>(result)));
            if (result == 0) {
                Forget();
            }
        }
        if (client_) {
            const std::uint32_t result = client_->Disable();
            LogVirtualDisplay("RPC disable result=" + std::to_string(result));
            if (result == 0) {
                Forget();
            }
            client_.reset();
        }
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
        // Dropped before reading, so a failed read ends in the bounds error below instead of using
        // a layout from an earlier attach.
        savedLayout_.reset();
        if (platform_.topology->Read(layout) == 0) {
            savedLayout_ = layout;
        }
        const std::optional<Bounds> primary = savedLayout_ ? PrimaryBounds(*savedLayout_) : std::nullopt;
        if (!primary) {
            lastError_ = "Unable to determine primary display bounds";
            return false;
        }
        // With a 1920-wide primary at x = 0 and a 1280-wide virtual display, left gives x = -1280
        // and any other placement gives x = 1920. The top edges are aligned.
        const DisplayPoint origin{
            placement == kPlacementLeft ? primary->x - static_cast<std::int32_t>(width)
                                        : primary->x + static_cast<std::int32_t>(primary->width),
            primary->y};
        std::uint32_t result = ActivateVirtualOutput(*platform_.topology, deviceName_, width, height, origin, true);
        // Set before the result is checked: an activation that failed may have changed part of the
        // layout, and Detach restores it only when this is set.
        attached_ = true;
        // Other readers of the layout take the output at (0,0) for the primary one, which a
        // left placement has just moved: name it explicitly until Detach.
        if (result == 0 && !primary->flagged) {
            result = platform_.topology->SetPrimaryOutput(primary->output);
        }
        if (result != 0) {
            lastError_ = "SetDisplayConfig could not activate virtual output, Win32 error=" +
                         std::to_string(static_cast<std::int32_t>(result));
            return false;
        }
        return Verify(width, height, placement, origin);
    }

    bool EnableDriver(std::uint32_t width, std::uint32_t height) {
        client_ = platform_.createClient();
        const std::uint32_t result = client_->Enable(
            {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), kRefreshRate});
        LogVirtualDisplay("RPC enable resolution=" + SizeText(width, height) +
                          " refreshRate=60 result=" + std::to_string(result));
        if (result != 0) {
            lastError_ = "Display Service could not enable Virtual Display Driver error=" + std::to_string(result);
            // Dropping the client here keeps Detach from sending a disable for an enable that did
            // not succeed.
            client_.reset();
            return false;
        }
        return true;
    }

    // The driver publishes the mode some time after the helper enabled it.
    bool WaitForMode(std::uint32_t width, std::uint32_t height) {
        // Looks before it sleeps, so a mode that is already published costs no delay.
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
        // A failed read counts as not found yet, and WaitForMode simply tries again in its next
        // round.
        if (platform_.topology->Read(layout) != 0) {
            return std::nullopt;
        }
        for (const OutputInfo& output : layout.outputs) {
            // Physical monitors may offer the same size and rate; the adapter name keeps them from
            // being taken for the virtual one.
            if (output.adapter != kAdapterName) {
                continue;
            }
            for (const auto& mode : output.modes) {
                if (mode.width == width && mode.height == height && mode.frequency == kRefreshRate) {
                    return output.name;
                }
            }
        }
        return std::nullopt;
    }

    // Reads the layout afresh rather than relying on the activation's result code. Only the active
    // state and the size are compared; placement and origin serve the log line.
    bool Verify(std::uint32_t width, std::uint32_t height, std::uint32_t placement, DisplayPoint origin) {
        ScreenLayout layout;
        const OutputInfo* output =
            platform_.topology->Read(layout) == 0 ? layout.FindOutput(Platform::Text::WideToUtf8(deviceName_)) : nullptr;
        const CrtcInfo* crtc = output != nullptr ? layout.FindCrtc(output->crtc) : nullptr;
        if (crtc == nullptr || !crtc->Active() || crtc->width != width || crtc->height != height) {
            lastError_ = "Windows did not apply the requested virtual display resolution";
            return false;
        }
        LogVirtualDisplay(std::string("Extend display attached placement=") +
                          (placement == kPlacementLeft ? "Left" : "Right") + " resolution=" +
                          SizeText(crtc->width, crtc->height) + " origin=" + std::to_string(origin.x) + "," +
                          std::to_string(origin.y) + " source=" + Platform::Text::WideToUtf8(deviceName_));
        return true;
    }

    // Leaves client_ and savedLayout_ alone: Detach still needs the client after the output is
    // gone, and the next TryAttach replaces the layout.
    void Forget() {
        attached_ = false;
        deviceName_.clear();
    }

    VirtualDisplayPlatform platform_;
    std::unique_ptr<DisplayControl::IDisplayControl> client_;
    // Filled by WaitForMode and used to find the output in activation, verification and removal;
    // empty when nothing is attached.
    std::wstring deviceName_;
    std::string lastError_;
    // The layout before Attach changed it: what Detach puts back.
    std::optional<ScreenLayout> savedLayout_;
    bool attached_ = false;
};

}  // namespace

std::unique_ptr<IVirtualDisplay> CreateVddDisplay() {
    // The sleep passed here blocks the calling thread, so Attach on this display can hold its
    // caller for the whole mode wait. The other overload takes its own sleep, topology and client
    // factory.
    return CreateVddDisplay({[] { return DisplayControl::CreateClient(); }, Platform::Display::CreateRandrTopology(),
                             [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }});
}

std::unique_ptr<IVirtualDisplay> CreateVddDisplay(VirtualDisplayPlatform platform) {
    return std::make_unique<VddDisplay>(std::move(platform));
}

}  // namespace ShareScreen

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Display/DisplayTopology.h"

namespace TestSupport {

// The CRTC geometry of an output in `layout`, "+x+y WxH", or "off".
std::string Placement(const Platform::Display::ScreenLayout& layout, std::uint32_t output);
// What a user sees of `layout`: its size, primary flag, each output's placement and the
// monitor areas, on one line.
std::string Describe(const Platform::Display::ScreenLayout& layout);

// A screen kept in memory that checks changes as an X server's RandR does: a CRTC must
// lie inside the screen, drive outputs that offer its mode and may use it, and carry the
// current configuration time stamp; the screen must hold every active CRTC. Records every
// call ("read", "screen 3840x1080", "crtc 11 mode=2 +1920+0", "crtc 11 off", "primary 100",
// "record written", "record removed"; reading the record is not recorded).
class FakeDisplayTopology : public Platform::Display::IDisplayTopology {
public:
    static constexpr std::uint32_t kPrimaryOutput = 100;
    static constexpr std::uint32_t kVirtualOutput = 101;
    static constexpr std::uint32_t kPrimaryCrtc = 10;
    static constexpr std::uint32_t kSpareCrtc = 11;
    static constexpr std::uint32_t kPrimaryMode = 1;

    // DUMMY0 at (0,0) in 1920x1080@60 on CRTC 10 without the primary flag, on a 1920x1080
    // screen of at most 7680x4320; DUMMY1 disconnected, no modes, able to use CRTCs 10 and 11.
    FakeDisplayTopology();

    // What the driver does once enabled: DUMMY1 gets the adapter and monitor properties
    // and each size at `frequency` Hz.
    void ExposeVirtualModes(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes,
                            std::uint32_t frequency = 60, const std::string& adapter = "Virtual Display Driver");
    // What the driver does once disabled.
    void WithdrawVirtualModes();
    // Another monitor of the user's: a connected output (ids from 102, named DUMMY2 on) in a
    // mode of its own at 60 Hz on a CRTC of its own (ids from 12) at (x, y), the screen grown
    // to hold it. Its output id.
    std::uint32_t AddUserOutput(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);

    std::uint32_t Read(Platform::Display::ScreenLayout& layout) override;
    std::uint32_t SetScreenSize(std::uint32_t width, std::uint32_t height) override;
    std::uint32_t SetCrtc(const Platform::Display::CrtcInfo& crtc, std::uint32_t configTimestamp) override;
    std::uint32_t SetPrimaryOutput(std::uint32_t output) override;
    std::uint32_t SetMonitor(const Platform::Display::MonitorArea& area) override;
    std::uint32_t DeleteMonitor(const std::string& name) override;
    std::uint32_t ReadRecord(std::string& text) override;
    std::uint32_t WriteRecord(const std::string& text) override;

    std::string Placement(std::uint32_t output) const { return TestSupport::Placement(layout, output); }
    // The next `times` changes whose recorded call starts with `call` fail with `code` and
    // change nothing.
    void Fail(const std::string& call, std::uint32_t code, int times = 1);
    // The calls that changed the screen: neither reads nor the record.
    std::vector<std::string> Changes() const;

    Platform::Display::ScreenLayout layout;
    std::uint32_t maxWidth = 7680;
    std::uint32_t maxHeight = 4320;
    std::vector<std::string> calls;
    // The record on the screen; empty when there is none.
    std::string record;
    // Called before every change and record write is made (or refused), with its call: the
    // moment a program could die with the screen as it is now.
    std::function<void(const std::string& call)> beforeChange;
    // The next SetCrtc finds the configuration changed by someone else.
    bool changeConfigurationOnNextSet = false;
    // The size the virtual output's CRTC reports instead of its mode's, as a server that
    // applied something else would.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> appliedSizeOverride;

private:
    struct Failure {
        std::string call;
        std::uint32_t code;
        int times;
    };
    // Records the call; the code of a failure it was told to give, else 0.
    std::uint32_t Record(const std::string& call);
    Platform::Display::OutputInfo& Output(std::uint32_t id);
    std::uint32_t CheckCrtc(const Platform::Display::CrtcInfo& crtc, std::uint32_t& width, std::uint32_t& height);
    std::uint32_t nextModeId_ = 2;
    std::uint32_t nextUserOutput_ = 102;
    std::vector<Failure> failures_;
};

}  // namespace TestSupport

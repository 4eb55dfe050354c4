#pragma once

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/VirtualDriver/SettingsModes.h"

// The driver's hold on one X display: what it offers on a spare connector output or, without
// one, on the root window for a RandR monitor, and how it takes that away again.
namespace Platform::VirtualDriver {

inline constexpr char kAdapterProperty[] = "PONDRELL_ADAPTER";
inline constexpr char kMonitorProperty[] = "PONDRELL_MONITOR";
// On the root window only: the sizes a monitor area is offered at, "1920x1080,1280x720".
inline constexpr char kModesProperty[] = "PONDRELL_MODES";
inline constexpr char kAdapterName[] = "Virtual Display Driver";
// The device path of the driver's monitor, on its output.
inline constexpr char kMonitorPath[] = "\\\\?\\DISPLAY#ZEL1337#1&0&UID256#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
// The name of the RandR monitor that stands for the driver's monitor on the root window.
inline constexpr char kMonitorAreaName[] = "DISPLAY#ZEL1337#1&0&UID256";
// Every mode the driver makes has this prefix, so it takes away only its own.
inline constexpr char kModePrefix[] = "VDD ";

struct SpareOutput {
    xcb_randr_output_t id = 0;
    std::string name;
};

class DriverScreen {
public:
    // Throws std::runtime_error when the display cannot be opened or lacks RandR 1.5.
    explicit DriverScreen(const std::string& display);
    DriverScreen(const DriverScreen&) = delete;
    DriverScreen& operator=(const DriverScreen&) = delete;

    // A connector output with nothing connected and no CRTC of its own, one of whose possible
    // CRTCs drives nothing: the first such in the server's order.
    std::optional<SpareOutput> FindSpareOutput();

    // Adds a 60 Hz reduced-blanking mode per size to the output and marks it as the driver's;
    // the sizes it could add, as "WxH" joined by commas.
    std::string OfferOnOutput(const SpareOutput& output, const std::vector<OfferedSize>& sizes);
    // Marks the root window as the driver's monitor with the sizes.
    std::string OfferOnRoot(const std::vector<OfferedSize>& sizes);

    // Switches the output off (unless told not to) and takes the driver's modes and marks off it.
    void TakeDownOutput(xcb_randr_output_t output, bool switchOff = true);
    // Removes the driver's monitor area and the root window's marks; whether there were any.
    bool TakeDownRoot();
    // Both, for every output that carries the driver's mark: what an earlier run left behind.
    // A marked output that is the primary one or the last one on is not switched off (a mark
    // is no proof: any client of the display can set it). What it found ("output=DUMMY1
    // monitor=...", "output=DUMMY0(left on: primary)"), empty when nothing.
    std::string TakeDownAll();

    bool Broken() const;

private:
    xcb_atom_t Atom(const char* name);
    std::optional<std::string> OutputProperty(xcb_randr_output_t output, xcb_atom_t atom);
    void SetOutputProperty(xcb_randr_output_t output, const char* name, const std::string& value);
    void SetRootProperty(const char* name, const std::string& value);
    std::vector<xcb_randr_output_t> Outputs();
    // Why the clean-up must leave this output on: "primary", "last output on", or nothing.
    std::string MustStayOn(xcb_randr_output_t output);
    void RoundTrip();

    struct Disconnect {
        void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
    };
    std::unique_ptr<xcb_connection_t, Disconnect> connection_;
    xcb_window_t root_ = 0;
};

}  // namespace Platform::VirtualDriver

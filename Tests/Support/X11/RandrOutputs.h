#pragma once

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

// One X connection (xcb), closed with the object. Throws std::runtime_error when the display
// cannot be reached.
class XConnection {
public:
    explicit XConnection(const std::string& display);
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    xcb_connection_t* Get() const { return connection_; }
    xcb_window_t Root() const { return root_; }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
};

struct RandrMode {
    xcb_randr_mode_t id = 0;
    std::string name;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t dotClock = 0;
    std::uint16_t hTotal = 0;
    std::uint16_t vTotal = 0;
};

// A mode of that size whose refresh rate is exactly 60 Hz: the dot clock is htotal x vtotal x 60.
xcb_randr_mode_info_t Exact60HzMode(std::uint16_t width, std::uint16_t height);

// RandR requests of the tests and the fake driver; each waits for the server's answer and
// reports failure as false or an empty result.
std::optional<xcb_randr_output_t> FindOutput(const XConnection& x, const std::string& name);
std::vector<RandrMode> OutputModes(const XConnection& x, xcb_randr_output_t output);
// The output's CRTC, 0 when it is off.
xcb_randr_crtc_t OutputCrtc(const XConnection& x, xcb_randr_output_t output);
// A CRTC the output can use that drives no output now, or 0.
xcb_randr_crtc_t FreeCrtc(const XConnection& x, xcb_randr_output_t output);
std::optional<RandrMode> FindMode(const XConnection& x, const std::string& name);
std::optional<xcb_randr_mode_t> CreateMode(const XConnection& x, xcb_randr_mode_info_t info,
                                           const std::string& name);
bool AddOutputMode(const XConnection& x, xcb_randr_output_t output, xcb_randr_mode_t mode);
bool DeleteOutputMode(const XConnection& x, xcb_randr_output_t output, xcb_randr_mode_t mode);
bool DestroyMode(const XConnection& x, xcb_randr_mode_t mode);
// Shows the output at (x, y) in the mode, or turns its CRTC off with mode 0.
bool SetCrtc(const XConnection& x, xcb_randr_crtc_t crtc, xcb_randr_mode_t mode, xcb_randr_output_t output,
             std::int16_t left, std::int16_t top);
bool SetScreenSize(const XConnection& x, std::uint16_t width, std::uint16_t height);
std::pair<std::uint16_t, std::uint16_t> ScreenSize(const XConnection& x);

// A second monitor on an Xorg dummy server, as a user switches one on: DUMMY1 in DUMMY0's
// 1920x1080 mode right of DUMMY0, or with `leftOfPrimary` DUMMY1 at 0 and DUMMY0 right of
// it; the screen becomes 3840x1080. DUMMY0 keeps the server's primary flag. DUMMY1 reports
// itself connected.
bool SwitchOnSecondMonitor(const XConnection& x, bool leftOfPrimary);

// Switches every output but DUMMY0 of an Xorg dummy server on in a 320x200 mode, six to a
// row below DUMMY0's 1920x1080, so no CRTC is left free; the screen becomes 1920x1680.
bool MakeEveryCrtcBusy(const XConnection& x);

std::optional<std::string> OutputStringProperty(const XConnection& x, xcb_randr_output_t output,
                                                const std::string& property);
bool SetOutputStringProperty(const XConnection& x, xcb_randr_output_t output, const std::string& property,
                             const std::string& value);
bool DeleteOutputProperty(const XConnection& x, xcb_randr_output_t output, const std::string& property);

}  // namespace TestSupport

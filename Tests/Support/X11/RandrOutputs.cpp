// RandR outputs, modes and CRTCs of a test X server through xcb.
#include "RandrOutputs.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace TestSupport {

namespace {

// xcb hands out replies allocated with malloc, so they must be released with free, not delete.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// A null reply gives an empty Reply, so callers test the result like a plain pointer.
template <typename T>
Reply<T> Own(T* reply) {
    return Reply<T>(reply, &std::free);
}

// Waits for the server's verdict on a request, so the request has been handled on return. The
// cookie must come from a `_checked` call; errors of other requests go to the event queue instead.
bool Checked(const XConnection& x, xcb_void_cookie_t cookie) {
    xcb_generic_error_t* error = xcb_request_check(x.Get(), cookie);
    std::free(error);
    return error == nullptr;
}

// The "current" request returns the configuration the server already knows, without probing the
// outputs for changes.
Reply<xcb_randr_get_screen_resources_current_reply_t> Resources(const XConnection& x) {
    return Own(xcb_randr_get_screen_resources_current_reply(
        x.Get(), xcb_randr_get_screen_resources_current(x.Get(), x.Root()), nullptr));
}

// The server sends all mode names as one block with no separators, in the order of the modes. Each
// name is cut out by its length: from "1920x10801280x720" the first takes 9 bytes and the next
// starts right behind it.
std::vector<RandrMode> ModesOf(const xcb_randr_get_screen_resources_current_reply_t* resources) {
    std::vector<RandrMode> modes;
    const xcb_randr_mode_info_t* infos = xcb_randr_get_screen_resources_current_modes(resources);
    const char* names =
        reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(resources));
    const int count = xcb_randr_get_screen_resources_current_modes_length(resources);
    for (int i = 0; i < count; ++i) {
        const auto& info = infos[i];
        modes.push_back({info.id, std::string(names, info.name_len), info.width, info.height, info.dot_clock,
                         info.htotal, info.vtotal});
        names += info.name_len;
    }
    return modes;
}

// With `onlyIfExists`, a name the server does not know gives nullopt and is not created; without
// it, the atom is made when needed.
std::optional<xcb_atom_t> Atom(const XConnection& x, const std::string& name, bool onlyIfExists) {
    auto reply = Own(xcb_intern_atom_reply(
        x.Get(), xcb_intern_atom(x.Get(), onlyIfExists, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr));
    if (!reply || reply->atom == XCB_ATOM_NONE) return std::nullopt;
    return reply->atom;
}

}  // namespace

XConnection::XConnection(const std::string& display) {
    int screenNumber = 0;
    connection_ = xcb_connect(display.c_str(), &screenNumber);
    // xcb_connect returns an object even when it fails, and that must be disconnected too. It is
    // done here because the destructor does not run when the constructor throws.
    if (xcb_connection_has_error(connection_) != 0) {
        xcb_disconnect(connection_);
        throw std::runtime_error("cannot connect to X display " + display);
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // Walks to the screen named by the display string: ":1.1" gives screen number 1, so one step.
    // Without a screen part the number is 0 and the first root is used.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    root_ = screens.data->root;
    // The server answers RandR 1.2+ requests by the version the client announced.
    std::free(
        xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 5), nullptr));
}

XConnection::~XConnection() {
    xcb_disconnect(connection_);
}

// Builds timings with fixed blanking of 160 columns and 40 lines, and derives the clock from the
// totals so that the rate is exactly 60 Hz. For 1920x1080 that is 2080 * 1120 * 60 = 139776000.
// The id stays 0 and name_len is filled in by CreateMode.
xcb_randr_mode_info_t Exact60HzMode(std::uint16_t width, std::uint16_t height) {
    xcb_randr_mode_info_t info{};
    info.width = width;
    info.height = height;
    info.hsync_start = static_cast<std::uint16_t>(width + 48);
    info.hsync_end = static_cast<std::uint16_t>(width + 80);
    info.htotal = static_cast<std::uint16_t>(width + 160);
    info.vsync_start = static_cast<std::uint16_t>(height + 3);
    info.vsync_end = static_cast<std::uint16_t>(height + 8);
    info.vtotal = static_cast<std::uint16_t>(height + 40);
    info.dot_clock = static_cast<std::uint32_t>(info.htotal) * info.vtotal * 60u;
    info.mode_flags = XCB_RANDR_MODE_FLAG_HSYNC_POSITIVE | XCB_RANDR_MODE_FLAG_VSYNC_NEGATIVE;
    return info;
}

// Asks for each output's info in turn until the name matches. Nullopt means either no such output
// or no reply to the resource request.
std::optional<xcb_randr_output_t> FindOutput(const XConnection& x, const std::string& name) {
    const auto resources = Resources(x);
    if (!resources) return std::nullopt;
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    for (int i = 0; i < count; ++i) {
        auto info = Own(xcb_randr_get_output_info_reply(
            x.Get(), xcb_randr_get_output_info(x.Get(), outputs[i], resources->config_timestamp), nullptr));
        if (!info) continue;
        // The name in the reply has no terminating zero, so its length must be passed along.
        const std::string outputName(
            reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
            static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
        if (outputName == name) return outputs[i];
    }
    return std::nullopt;
}

// An output lists only mode ids, and the details are in the screen resources, so the two are
// joined by id. The result keeps the output's own order; a failed request gives an empty list.
std::vector<RandrMode> OutputModes(const XConnection& x, xcb_randr_output_t output) {
    const auto resources = Resources(x);
    if (!resources) return {};
    auto info = Own(xcb_randr_get_output_info_reply(
        x.Get(), xcb_randr_get_output_info(x.Get(), output, resources->config_timestamp), nullptr));
    if (!info) return {};
    const std::vector<RandrMode> all = ModesOf(resources.get());
    std::vector<RandrMode> modes;
    const xcb_randr_mode_t* ids = xcb_randr_get_output_info_modes(info.get());
    for (int i = 0; i < xcb_randr_get_output_info_modes_length(info.get()); ++i) {
        for (const auto& mode : all) {
            if (mode.id == ids[i]) modes.push_back(mode);
        }
    }
    return modes;
}

// Returns 0 both when the output is switched off and when the request fails.
xcb_randr_crtc_t OutputCrtc(const XConnection& x, xcb_randr_output_t output) {
    auto info =
        Own(xcb_randr_get_output_info_reply(x.Get(), xcb_randr_get_output_info(x.Get(), output, 0), nullptr));
    return info ? info->crtc : 0;
}

// Looks only among the CRTCs this output can use and returns the first that drives no output. The
// CRTC of an output already switched on counts as taken; 0 means none is free.
xcb_randr_crtc_t FreeCrtc(const XConnection& x, xcb_randr_output_t output) {
    auto info =
        Own(xcb_randr_get_output_info_reply(x.Get(), xcb_randr_get_output_info(x.Get(), output, 0), nullptr));
    if (!info) return 0;
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_output_info_crtcs(info.get());
    for (int i = 0; i < xcb_randr_get_output_info_crtcs_length(info.get()); ++i) {
        auto crtc = Own(
            xcb_randr_get_crtc_info_reply(x.Get(), xcb_randr_get_crtc_info(x.Get(), crtcs[i], 0), nullptr));
        if (crtc && crtc->num_outputs == 0) return crtcs[i];
    }
    return 0;
}

std::optional<RandrMode> FindMode(const XConnection& x, const std::string& name) {
    const auto resources = Resources(x);
    if (!resources) return std::nullopt;
    for (const auto& mode : ModesOf(resources.get())) {
        if (mode.name == name) return mode;
    }
    return std::nullopt;
}

// `info` is a copy, so setting the name length does not touch the caller's. The server assigns the
// id that is returned, and refuses a name already in use, which gives nullopt.
std::optional<xcb_randr_mode_t> CreateMode(const XConnection& x, xcb_randr_mode_info_t info,
                                           const std::string& name) {
    info.name_len = static_cast<std::uint16_t>(name.size());
    auto reply = Own(xcb_randr_create_mode_reply(
        x.Get(),
        xcb_randr_create_mode(x.Get(), x.Root(), info, static_cast<std::uint32_t>(name.size()), name.data()),
        nullptr));
    if (!reply) return std::nullopt;
    return reply->mode;
}

bool AddOutputMode(const XConnection& x, xcb_randr_output_t output, xcb_randr_mode_t mode) {
    return Checked(x, xcb_randr_add_output_mode_checked(x.Get(), output, mode));
}

bool DeleteOutputMode(const XConnection& x, xcb_randr_output_t output, xcb_randr_mode_t mode) {
    return Checked(x, xcb_randr_delete_output_mode_checked(x.Get(), output, mode));
}

// The server refuses to destroy a mode that an output still lists, so DeleteOutputMode comes
// first.
bool DestroyMode(const XConnection& x, xcb_randr_mode_t mode) {
    return Checked(x, xcb_randr_destroy_mode_checked(x.Get(), mode));
}

// Mode 0 switches the CRTC off: the output count is then 0 and `output` is not used. Otherwise the
// output must already list the mode and the area must fit the screen, so AddOutputMode and
// SetScreenSize go before.
bool SetCrtc(const XConnection& x, xcb_randr_crtc_t crtc, xcb_randr_mode_t mode, xcb_randr_output_t output,
             std::int16_t left, std::int16_t top) {
    // The resources are fetched anew for their timestamp, since the server rejects a change based
    // on an outdated configuration.
    const auto resources = Resources(x);
    if (!resources) return false;
    auto reply = Own(xcb_randr_set_crtc_config_reply(
        x.Get(),
        xcb_randr_set_crtc_config(x.Get(), crtc, XCB_CURRENT_TIME, resources->config_timestamp, left, top,
                                  mode, XCB_RANDR_ROTATION_ROTATE_0, mode == 0 ? 0 : 1, &output),
        nullptr));
    // A reply alone is not success: the server can answer with a failure status, such as an
    // outdated timestamp.
    return reply && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS;
}

bool SetScreenSize(const XConnection& x, std::uint16_t width, std::uint16_t height) {
    // 96 dots per inch.
    const auto mm = [](std::uint16_t pixels) { return static_cast<std::uint32_t>(pixels * 254 / 960); };
    // The millimetres round down: 1920 pixels give 508 and 1080 give 285.
    return Checked(
        x, xcb_randr_set_screen_size_checked(x.Get(), x.Root(), width, height, mm(width), mm(height)));
}

// Asks for the root window's geometry because the size in the connection setup dates from
// connecting and does not follow SetScreenSize. Returns zeros when there is no reply.
std::pair<std::uint16_t, std::uint16_t> ScreenSize(const XConnection& x) {
    auto geometry = Own(xcb_get_geometry_reply(x.Get(), xcb_get_geometry(x.Get(), x.Root()), nullptr));
    if (!geometry) return {0, 0};
    return {geometry->width, geometry->height};
}

std::optional<std::string> OutputStringProperty(const XConnection& x, xcb_randr_output_t output,
                                                const std::string& property) {
    const auto atom = Atom(x, property, true);
    if (!atom) return std::nullopt;
    // The length 4096 counts units of 4 bytes, so at most 16384 bytes are read.
    auto reply = Own(xcb_randr_get_output_property_reply(
        x.Get(), xcb_randr_get_output_property(x.Get(), output, *atom, XCB_ATOM_STRING, 0, 4096, 0, 0),
        nullptr));
    // A property the output does not have comes back with type None and ends here as nullopt,
    // while an empty string property gives an empty string.
    if (!reply || reply->type != XCB_ATOM_STRING || reply->format != 8) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(xcb_randr_get_output_property_data(reply.get())),
                       static_cast<std::size_t>(xcb_randr_get_output_property_data_length(reply.get())));
}

bool SetOutputStringProperty(const XConnection& x, xcb_randr_output_t output, const std::string& property,
                             const std::string& value) {
    // The atom is created if needed, since the property may be new to the server.
    const auto atom = Atom(x, property, false);
    return atom && Checked(x, xcb_randr_change_output_property_checked(
                                  x.Get(), output, *atom, XCB_ATOM_STRING, 8, XCB_PROP_MODE_REPLACE,
                                  static_cast<std::uint32_t>(value.size()), value.data()));
}

// If the server has no atom of that name, no output can carry the property, so this counts as
// success.
bool DeleteOutputProperty(const XConnection& x, xcb_randr_output_t output, const std::string& property) {
    const auto atom = Atom(x, property, true);
    return !atom || Checked(x, xcb_randr_delete_output_property_checked(x.Get(), output, *atom));
}

bool SwitchOnSecondMonitor(const XConnection& x, bool leftOfPrimary) {
    const auto mode = FindMode(x, "1920x1080");
    const auto primary = FindOutput(x, "DUMMY0");
    const auto second = FindOutput(x, "DUMMY1");
    // The order matters: the second output must list the mode, and the screen must be 3840 wide,
    // before a CRTC can be placed at x 1920.
    if (!mode || !primary || !second || !AddOutputMode(x, *second, mode->id) || !SetScreenSize(x, 3840, 1080)) {
        return false;
    }
    // The primary moves to x 1920 first, which leaves columns 0 to 1919 to the second monitor.
    if (leftOfPrimary && !SetCrtc(x, OutputCrtc(x, *primary), mode->id, *primary, 1920, 0)) return false;
    const xcb_randr_crtc_t crtc = FreeCrtc(x, *second);
    if (crtc == 0 || !SetCrtc(x, crtc, mode->id, *second, leftOfPrimary ? 0 : 1920, 0)) return false;
    // A probe, as xrandr makes: the dummy driver then reports the output connected, as a real
    // monitor is (toolkits that list monitors leave out the others).
    return Own(xcb_randr_get_screen_resources_reply(x.Get(), xcb_randr_get_screen_resources(x.Get(), x.Root()),
                                                    nullptr)) != nullptr;
}

// Switches on DUMMY1 to DUMMY15 with a small mode, each on a CRTC of its own, and leaves DUMMY0 as
// it is. On failure it returns at once, and the outputs switched on so far stay on.
bool MakeEveryCrtcBusy(const XConnection& x) {
    const auto mode = CreateMode(x, Exact60HzMode(320, 200), "busy 320x200");
    // Below the 1080 lines of the main picture there is room for three rows of 200, making 1680,
    // with six 320 pixel monitors to a row of 1920.
    if (!mode || !SetScreenSize(x, 1920, 1080 + 3 * 200)) return false;
    for (int i = 1; i <= 15; ++i) {
        const auto output = FindOutput(x, "DUMMY" + std::to_string(i));
        if (!output || !AddOutputMode(x, *output, *mode)) return false;
        // Asked anew for each output, because the SetCrtc before it has used up a CRTC.
        const xcb_randr_crtc_t crtc = FreeCrtc(x, *output);
        // Output 8 lands at x 7 % 6 * 320 = 320 and y 1080 + 7 / 6 * 200 = 1280; output 15 at 640,
        // 1480, ending exactly at the screen's lower edge.
        if (crtc == 0 || !SetCrtc(x, crtc, *mode, *output, static_cast<std::int16_t>((i - 1) % 6 * 320),
                                  static_cast<std::int16_t>(1080 + (i - 1) / 6 * 200))) {
            return false;
        }
    }
    return true;
}

}  // namespace TestSupport

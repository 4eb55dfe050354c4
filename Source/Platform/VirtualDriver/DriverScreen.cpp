// The driver's hold on one X display through xcb: its spare output or root window offer, and taking them down.
#include "Platform/VirtualDriver/DriverScreen.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Platform/VirtualDriver/CvtMode.h"

namespace Platform::VirtualDriver {

namespace {

// Replies from xcb are malloc'd blocks that the caller owns, so they must go back through free and
// not delete.
template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

}  // namespace

DriverScreen::DriverScreen(const std::string& display) {
    int screenNumber = 0;
    // Owned before the error check, because xcb_connect returns an object even on failure and that
    // object still has to be disconnected. A null name makes xcb read $DISPLAY.
    connection_.reset(xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber));
    if (xcb_connection_has_error(connection_.get()) != 0) throw std::runtime_error("cannot open display " + display);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_.get()));
    // The display string can name a screen, as in ":0.1"; xcb reports its number and the roots are
    // walked that far. If the list ends first, rem is 0 and the constructor throws.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) throw std::runtime_error("no screen on display " + display);
    root_ = screens.data->root;
    // Tells the server which RandR version this client speaks, before the other RandR requests.
    // Version 1.5 is the one that brought the monitor objects TakeDownRoot lists and deletes.
    const Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(connection_.get(), xcb_randr_query_version(connection_.get(), 1, 5), nullptr));
    if (!version || version->major_version != 1 || version->minor_version < 5) {
        throw std::runtime_error("display " + display + " lacks RandR 1.5");
    }
}

bool DriverScreen::Broken() const { return xcb_connection_has_error(connection_.get()) != 0; }

// A request with a reply: once it is back, the server has carried out every earlier request,
// also when this connection closes right after.
void DriverScreen::RoundTrip() {
    xcb_connection_t* c = connection_.get();
    // The reply's content does not matter; waiting for it does. The temporary frees it at once.
    Reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

xcb_atom_t DriverScreen::Atom(const char* name) {
    // The 0 is only_if_exists: the atom is created when no client has used the name yet, so
    // looking up a mark succeeds on a fresh server too. A failed request gives XCB_NONE.
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_.get(), xcb_intern_atom(connection_.get(), 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : XCB_NONE;
}

std::vector<xcb_randr_output_t> DriverScreen::Outputs() {
    // The "current" request returns what the server already knows, without making it probe the
    // connectors again.
    const Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        connection_.get(), xcb_randr_get_screen_resources_current(connection_.get(), root_), nullptr));
    if (!resources) return {};
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    // Copies the ids out, since the array lies inside the reply, which is freed on return.
    return {outputs, outputs + xcb_randr_get_screen_resources_current_outputs_length(resources.get())};
}

std::optional<SpareOutput> DriverScreen::FindSpareOutput() {
    xcb_connection_t* c = connection_.get();
    for (const xcb_randr_output_t id : Outputs()) {
        const Reply<xcb_randr_get_output_info_reply_t> info(
            xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, id, XCB_CURRENT_TIME), nullptr));
        // An output whose connection state is unknown passes as well; just a reported connection
        // or a CRTC already assigned rules it out.
        if (!info || info->connection == XCB_RANDR_CONNECTION_CONNECTED || info->crtc != XCB_NONE) continue;
        const xcb_randr_crtc_t* crtcs = xcb_randr_get_output_info_crtcs(info.get());
        for (int i = 0; i < xcb_randr_get_output_info_crtcs_length(info.get()); ++i) {
            const Reply<xcb_randr_get_crtc_info_reply_t> crtc(
                xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtcs[i], XCB_CURRENT_TIME), nullptr));
            // A CRTC must have neither a mode nor outputs. If none of this output's candidates
            // qualifies, the search moves on to the next output.
            if (crtc && crtc->mode == XCB_NONE && xcb_randr_get_crtc_info_outputs_length(crtc.get()) == 0) {
                return SpareOutput{id, std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                                                   static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())))};
            }
        }
    }
    return std::nullopt;
}

// A size the server refuses is skipped and the rest go on, so the returned text can be shorter
// than the list asked for, or empty. The marks are set in either case, which lets a later
// TakeDownAll find the output.
std::string DriverScreen::OfferOnOutput(const SpareOutput& output, const std::vector<OfferedSize>& sizes) {
    xcb_connection_t* c = connection_.get();
    std::string offered;
    for (const OfferedSize& size : sizes) {
        // The sizes are narrowed to 16 bits here. The settings reader caps a side at 16384, which
        // fits even with the blanking added.
        const ModeTimings t =
            CvtReducedBlanking60(static_cast<std::uint16_t>(size.width), static_cast<std::uint16_t>(size.height));
        // The prefix is what TakeDownOutput later recognises the mode by, for example "VDD
        // 1920x1080".
        const std::string name = kModePrefix + SizeName(size.width, size.height);
        xcb_randr_mode_info_t info{};
        info.width = t.width;
        info.height = t.height;
        info.dot_clock = t.dotClock;
        info.hsync_start = t.hSyncStart;
        info.hsync_end = t.hSyncEnd;
        info.htotal = t.hTotal;
        info.vsync_start = t.vSyncStart;
        info.vsync_end = t.vSyncEnd;
        info.vtotal = t.vTotal;
        info.name_len = static_cast<std::uint16_t>(name.size());
        info.mode_flags = XCB_RANDR_MODE_FLAG_HSYNC_POSITIVE | XCB_RANDR_MODE_FLAG_VSYNC_NEGATIVE;
        const Reply<xcb_randr_create_mode_reply_t> mode(xcb_randr_create_mode_reply(
            c, xcb_randr_create_mode(c, root_, info, static_cast<std::uint32_t>(name.size()), name.c_str()), nullptr));
        if (!mode) continue;
        // Creating a mode only makes it known to the server; adding it ties it to the output. The
        // checked form waits for the result, so a mode that could not be added is destroyed at
        // once and does not linger unattached.
        if (Reply<xcb_generic_error_t> error(xcb_request_check(c, xcb_randr_add_output_mode_checked(c, output.id, mode->mode)));
            error) {
            xcb_randr_destroy_mode(c, mode->mode);
            continue;
        }
        offered += (offered.empty() ? "" : ",") + SizeName(size.width, size.height);
    }
    SetOutputProperty(output.id, kAdapterProperty, kAdapterName);
    SetOutputProperty(output.id, kMonitorProperty, kMonitorPath);
    // The property changes have no reply of their own, so this wait ensures the server has handled
    // them before the sizes are reported as offered.
    RoundTrip();
    return offered;
}

std::string DriverScreen::OfferOnRoot(const std::vector<OfferedSize>& sizes) {
    std::string offered;
    for (const OfferedSize& size : sizes) offered += (offered.empty() ? "" : ",") + SizeName(size.width, size.height);
    // Here the sizes exist only as text, such as "1920x1080,1280x720"; no RandR mode is made and
    // no monitor is created.
    SetRootProperty(kModesProperty, offered);
    SetRootProperty(kMonitorProperty, kMonitorAreaName);
    // Last: a reader that sees the adapter finds the rest.
    SetRootProperty(kAdapterProperty, kAdapterName);
    RoundTrip();
    return offered;
}

void DriverScreen::TakeDownOutput(xcb_randr_output_t output, bool switchOff) {
    xcb_connection_t* c = connection_.get();
    // This reply is kept for the whole teardown: it gives the CRTC to switch off and the list of
    // modes that were on the output before anything changed.
    const Reply<xcb_randr_get_output_info_reply_t> info(
        xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, XCB_CURRENT_TIME), nullptr));
    if (!info) return;
    if (switchOff && info->crtc != XCB_NONE) {
        // No mode and no outputs disables the CRTC, so another output sharing it goes dark too.
        // Waiting for the reply puts the switch-off before the mode removal, as the server refuses
        // to destroy a mode still in use.
        const Reply<xcb_randr_set_crtc_config_reply_t> off(xcb_randr_set_crtc_config_reply(
            c,
            xcb_randr_set_crtc_config(c, info->crtc, XCB_CURRENT_TIME, info->timestamp, 0, 0, XCB_NONE,
                                      XCB_RANDR_ROTATION_ROTATE_0, 0, nullptr),
            nullptr));
    }
    const Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root_), nullptr));
    if (resources) {
        const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
        const std::uint8_t* names = xcb_randr_get_screen_resources_current_names(resources.get());
        const xcb_randr_mode_t* outputModes = xcb_randr_get_output_info_modes(info.get());
        const int outputModeCount = xcb_randr_get_output_info_modes_length(info.get());
        for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(resources.get()); ++i) {
            const std::string name(reinterpret_cast<const char*>(names), modes[i].name_len);
            // All mode names lie in one block without separators, and name_len alone tells where
            // each ends. The pointer must therefore advance before the prefix test can skip a
            // mode, or each later name would be read from the wrong place.
            names += modes[i].name_len;
            if (name.rfind(kModePrefix, 0) != 0) continue;
            // Modes are listed for the whole screen, so a "VDD " mode may belong to another
            // output. Detaching is asked for only where this output had the mode; destroying is
            // tried for each prefixed one.
            for (int m = 0; m < outputModeCount; ++m) {
                if (outputModes[m] == modes[i].id) xcb_randr_delete_output_mode(c, output, modes[i].id);
            }
            // Refused while another output still uses it; then that one's teardown ends it.
            Reply<xcb_generic_error_t>(xcb_request_check(c, xcb_randr_destroy_mode_checked(c, modes[i].id)));
        }
    }
    // The marks go after the modes: if the connection is lost midway, the output is still marked
    // and the next TakeDownAll can find it.
    xcb_randr_delete_output_property(c, output, Atom(kAdapterProperty));
    xcb_randr_delete_output_property(c, output, Atom(kMonitorProperty));
    // This sends the requests without waiting for them. Both TakeDownAll and the session driver
    // call TakeDownRoot afterwards, whose round trip does the waiting.
    xcb_flush(c);
}

bool DriverScreen::TakeDownRoot() {
    xcb_connection_t* c = connection_.get();
    // The 0 asks for inactive monitors as well, so an area that is currently not shown is found
    // too.
    const Reply<xcb_randr_get_monitors_reply_t> monitors(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root_, 0), nullptr));
    const xcb_atom_t areaName = Atom(kMonitorAreaName);
    bool found = false;
    if (monitors) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
            if (it.data->name == areaName) {
                xcb_randr_delete_monitor(c, root_, areaName);
                found = true;
            }
        }
    }
    const xcb_atom_t adapter = Atom(kAdapterProperty);
    // A read of length 0 fetches no data but still reports the type, which is XCB_NONE when the
    // property does not exist. It has to come before the deletions below, or the mark would never
    // be seen.
    const Reply<xcb_get_property_reply_t> marked(xcb_get_property_reply(
        c, xcb_get_property(c, 0, root_, adapter, XCB_ATOM_ANY, 0, 0), nullptr));
    found = found || (marked && marked->type != XCB_NONE);
    for (const char* name : {kAdapterProperty, kMonitorProperty, kModesProperty}) {
        xcb_delete_property(c, root_, Atom(name));
    }
    RoundTrip();
    return found;
}

std::string DriverScreen::TakeDownAll() {
    std::string found;
    xcb_connection_t* c = connection_.get();
    const xcb_atom_t adapter = Atom(kAdapterProperty);
    for (const xcb_randr_output_t output : Outputs()) {
        // An output without the property yields no value, which compares unequal to the name and
        // is skipped like a foreign one.
        if (OutputProperty(output, adapter) != std::string(kAdapterName)) continue;
        const Reply<xcb_randr_get_output_info_reply_t> info(
            xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, XCB_CURRENT_TIME), nullptr));
        // Asked afresh for each output, after the earlier ones were taken down. With two marked
        // outputs on and neither primary, the first is switched off because the second still runs,
        // and the second then stays as the last one on.
        const std::string stayOn = MustStayOn(output);
        if (info) {
            found += (found.empty() ? "output=" : " output=") +
                     std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                                 static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
            if (!stayOn.empty()) found += "(left on: " + stayOn + ")";
        }
        // An output left on still goes through the removal of modes and marks; only the switch-off
        // is left out.
        TakeDownOutput(output, stayOn.empty());
    }
    if (TakeDownRoot()) found += std::string(found.empty() ? "" : " ") + "monitor=" + kMonitorAreaName;
    return found;
}

std::string DriverScreen::MustStayOn(xcb_randr_output_t output) {
    xcb_connection_t* c = connection_.get();
    const Reply<xcb_randr_get_output_primary_reply_t> primary(
        xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root_), nullptr));
    if (primary && primary->output == output) return "primary";
    const Reply<xcb_randr_get_output_info_reply_t> info(
        xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, XCB_CURRENT_TIME), nullptr));
    // Without a CRTC the output is already off, so there is nothing to keep on.
    if (!info || info->crtc == XCB_NONE) return "";
    const Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root_), nullptr));
    if (!resources) return "";
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(resources.get()); ++i) {
        if (crtcs[i] == info->crtc) continue;
        const Reply<xcb_randr_get_crtc_info_reply_t> crtc(
            xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtcs[i], XCB_CURRENT_TIME), nullptr));
        // One other CRTC with a mode is enough: the screen keeps a picture when this output goes
        // off.
        if (crtc && crtc->mode != XCB_NONE) return "";
    }
    return "last output on";
}

std::optional<std::string> DriverScreen::OutputProperty(xcb_randr_output_t output, xcb_atom_t atom) {
    xcb_connection_t* c = connection_.get();
    // The length counts 32-bit units, so at most 256 * 4 = 1024 bytes are read and a longer value
    // comes back cut.
    const Reply<xcb_randr_get_output_property_reply_t> reply(xcb_randr_get_output_property_reply(
        c, xcb_randr_get_output_property(c, output, atom, XCB_ATOM_ANY, 0, 256, 0, 0), nullptr));
    // A missing property has format 0 and ends here too; the text marks are stored with format 8.
    if (!reply || reply->format != 8) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(xcb_randr_get_output_property_data(reply.get())),
                       static_cast<std::size_t>(xcb_randr_get_output_property_data_length(reply.get())));
}

void DriverScreen::SetOutputProperty(xcb_randr_output_t output, const char* name, const std::string& value) {
    xcb_randr_change_output_property(connection_.get(), output, Atom(name), XCB_ATOM_STRING, 8,
                                     XCB_PROP_MODE_REPLACE, static_cast<std::uint32_t>(value.size()), value.data());
}

void DriverScreen::SetRootProperty(const char* name, const std::string& value) {
    xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, root_, Atom(name), XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(value.size()), value.data());
}

}  // namespace Platform::VirtualDriver

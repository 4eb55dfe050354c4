// The display topology on X RandR through xcb, on a connection of its own.
#include "Platform/Display/DisplayTopology.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <type_traits>

namespace Platform::Display {

namespace {

// xcb hands out replies and errors as malloc'd blocks that the caller must release with free, so a
// plain unique_ptr, which would use delete, does not fit.
template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
// Owns one reply or error. A request that failed gives a null Reply, for which the deleter is not
// run.
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// xcb_connect returns a connection object even when it fails, and that one has to be given to
// xcb_disconnect as well.
struct ConnectionCloser {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

// The root window property that holds the virtual display's record.
constexpr char kRecordProperty[] = "PONDRELL_EXTEND_RECORD";

// X core error codes that mean the request named something that does not fit.
constexpr std::uint8_t kBadValue = 2;
constexpr std::uint8_t kBadMatch = 8;

// Pixels to millimetres at 96 dots per inch: the size RandR reports to clients.
std::uint32_t Millimetres(std::uint32_t pixels) { return pixels * 254U / 960U; }

// Refresh rate in whole hertz. Adding half the divisor before dividing rounds to nearest:
// 148351648 / (2200 x 1125) is 59.94 and gives 60, where plain division would give 59.
std::uint32_t FrequencyOf(const xcb_randr_mode_info_t& mode) {
    std::uint64_t vtotal = mode.vtotal;
    // Double scan draws each line twice, so a frame takes twice the lines; interlace sends half of
    // them per field, so the rate given is that of fields.
    if ((mode.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) != 0) {
        vtotal *= 2;
    }
    if ((mode.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0) {
        vtotal /= 2;
    }
    const std::uint64_t lines = static_cast<std::uint64_t>(mode.htotal) * vtotal;
    // A mode without totals reports 0 hertz rather than dividing by zero.
    return lines == 0 ? 0 : static_cast<std::uint32_t>((mode.dot_clock + lines / 2) / lines);
}

// Holds one connection and the root window of its screen. A constructor that cannot finish leaves
// root_ at XCB_NONE, and each public method asks Usable() first, so the failure shows up as a
// result code and not as an exception. Changes are sent as requests whose error is waited for, so
// each result belongs to the call that returns it.
class RandrTopology final : public IDisplayTopology {
public:
    explicit RandrTopology(const std::string& display) {
        int screenNumber = 0;
        // xcb_connect also fills in the screen number that the display string names: ":0.1" gives
        // 1.
        connection_.reset(xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber));
        if (xcb_connection_has_error(connection_.get()) != 0) {
            return;
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_.get()));
        // Screens come as a list that can only be walked, so step as many times as the screen's
        // number; a number past the end leaves rem at 0.
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
            xcb_screen_next(&screens);
        }
        if (screens.rem == 0) {
            return;
        }
        root_ = screens.data->root;
        // Primary outputs need RandR 1.3; monitors 1.5, without which none are listed.
        const Reply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(connection_.get(), xcb_randr_query_version(connection_.get(), 1, 5), nullptr));
        // root_ goes back to XCB_NONE because that is what marks the object unusable; from here on
        // the calls answer 31.
        if (!version || (version->major_version == 1 && version->minor_version < 3)) {
            root_ = XCB_NONE;
            return;
        }
        // 1.4 gives false, 1.5 true; the first half lets a later major version through whatever
        // its minor number.
        monitors_ = version->major_version > 1 || version->minor_version >= 5;
    }

    // Fills the layout in steps that build on each other: the resources list the ids, then each
    // CRTC and output is asked for by id. After a nonzero result the layout may be partly filled
    // and must not be used.
    std::uint32_t Read(ScreenLayout& layout) override {
        layout = {};
        if (!Usable()) {
            return kErrorGenFailure;
        }
        xcb_connection_t* c = connection_.get();
        // All three requests go out before the first reply is awaited, which costs one round trip
        // instead of three. The "current" variant returns what the server already knows, without
        // probing the hardware again.
        const auto resourcesCookie = xcb_randr_get_screen_resources_current(c, root_);
        const auto geometryCookie = xcb_get_geometry(c, root_);
        const auto primaryCookie = xcb_randr_get_output_primary(c, root_);
        xcb_generic_error_t* error = nullptr;
        const Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
            xcb_randr_get_screen_resources_current_reply(c, resourcesCookie, &error));
        const Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr));
        const Reply<xcb_randr_get_output_primary_reply_t> primary(
            xcb_randr_get_output_primary_reply(c, primaryCookie, nullptr));
        // Only the resources request keeps its error. When just one of the other two fails, error
        // is null and CodeOf turns that into 31.
        if (!resources || !geometry || !primary) {
            return CodeOf(error);
        }
        // The same timestamp goes with the CRTC and output queries below and, through the caller,
        // into SetCrtc; the server compares it with its own to notice a change in between.
        layout.configTimestamp = resources->config_timestamp;
        // The root window is as large as the screen, and the resources reply does not carry that
        // size.
        layout.width = geometry->width;
        layout.height = geometry->height;
        layout.primaryOutput = primary->output;
        if (const std::uint32_t r = ReadCrtcs(*resources, layout); r != 0) {
            return r;
        }
        if (const std::uint32_t r = ReadOutputs(*resources, layout); r != 0) {
            return r;
        }
        // Monitors and the root offer are optional: what cannot be read stays empty and does not
        // fail the call.
        ReadMonitors(layout);
        ReadRootOffer(layout.rootOffer);
        return 0;
    }

    std::uint32_t SetMonitor(const MonitorArea& area) override {
        if (!Usable() || !monitors_) {
            return kErrorGenFailure;
        }
        // Zeroed, so the monitor is neither primary nor automatic and has an output count of 0,
        // which SendSetMonitor relies on since it sends no output ids.
        xcb_randr_monitor_info_t info{};
        // Creates the atom if needed, as the name may be new to the server.
        info.name = Atom(area.name.c_str(), false);
        // The protocol's fields are 16 bits wide: positions have to lie within -32768 to 32767 and
        // sizes within 65535.
        info.x = static_cast<std::int16_t>(area.x);
        info.y = static_cast<std::int16_t>(area.y);
        info.width = static_cast<std::uint16_t>(area.width);
        info.height = static_cast<std::uint16_t>(area.height);
        info.width_in_millimeters = Millimetres(area.width);
        info.height_in_millimeters = Millimetres(area.height);
        return Check(SendSetMonitor(info));
    }

    std::uint32_t DeleteMonitor(const std::string& name) override {
        if (!Usable() || !monitors_) {
            return kErrorGenFailure;
        }
        // Looked up without creating it: a name the server has no atom for cannot belong to a
        // monitor, so there is nothing to delete.
        const xcb_atom_t atom = Atom(name.c_str());
        if (atom == XCB_NONE) {
            return 0;
        }
        const std::uint32_t result = Check(xcb_randr_delete_monitor_checked(connection_.get(), root_, atom));
        // BadValue: there was no such monitor.
        return result == kErrorInvalidParameter ? 0 : result;
    }

    std::uint32_t SetScreenSize(std::uint32_t width, std::uint32_t height) override {
        if (!Usable()) {
            return kErrorGenFailure;
        }
        // The size in millimetres is derived from the pixels: 1920x1080 is sent as 508x285, the
        // division rounding down.
        return Check(xcb_randr_set_screen_size_checked(connection_.get(), root_, static_cast<std::uint16_t>(width),
                                                       static_cast<std::uint16_t>(height), Millimetres(width),
                                                       Millimetres(height)));
    }

    std::uint32_t SetCrtc(const CrtcInfo& crtc, std::uint32_t configTimestamp) override {
        if (!Usable()) {
            return kErrorGenFailure;
        }
        // RandR refuses a mode of None that still lists outputs. Sending a count of 0 lets a
        // caller switch a CRTC off by clearing only its mode, with outputs and rotation left as
        // they were read.
        const bool on = crtc.mode != kNone;
        xcb_generic_error_t* error = nullptr;
        const Reply<xcb_randr_set_crtc_config_reply_t> reply(xcb_randr_set_crtc_config_reply(
            connection_.get(),
            xcb_randr_set_crtc_config(connection_.get(), crtc.id, XCB_CURRENT_TIME, configTimestamp,
                                      static_cast<std::int16_t>(crtc.x), static_cast<std::int16_t>(crtc.y), crtc.mode,
                                      on ? crtc.rotation : static_cast<std::uint16_t>(XCB_RANDR_ROTATION_ROTATE_0),
                                      on ? static_cast<std::uint32_t>(crtc.outputs.size()) : 0U, crtc.outputs.data()),
            &error));
        // Two kinds of failure: no reply means the server rejected the request with an error (87
        // or 31), while a reply can still carry a status saying the configuration is out of date
        // (122) or could not be set (1610).
        if (!reply) {
            return CodeOf(error);
        }
        return StatusCode(reply->status);
    }

    std::uint32_t SetPrimaryOutput(std::uint32_t output) override {
        if (!Usable()) {
            return kErrorGenFailure;
        }
        return Check(xcb_randr_set_output_primary_checked(connection_.get(), root_, output));
    }

    std::uint32_t ReadRecord(std::string& text) override {
        text.clear();
        if (!Usable()) {
            return kErrorGenFailure;
        }
        const xcb_atom_t atom = Atom(kRecordProperty);
        if (atom == XCB_NONE) {
            return 0;
        }
        xcb_generic_error_t* error = nullptr;
        // One byte beyond the bound tells a longer record from one of full length.
        const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection_.get(),
            xcb_get_property(connection_.get(), 0, root_, atom, XCB_ATOM_STRING, 0, kMaxRecordBytes / 4 + 1), &error));
        if (!reply) {
            return CodeOf(error);
        }
        // The atom can exist without the property, for instance after WriteRecord removed the
        // record; that too counts as no record.
        if (reply->type == XCB_NONE) {
            return 0;
        }
        // Lengths are asked for in 4-byte units, so 4096 / 4 + 1 = 1025 units fetch up to 4100
        // bytes. A record of 4096 bytes passes, one of 4097 arrives whole and fails the size test,
        // and one of 4101 leaves bytes_after at 1. A property of another type sends no data and
        // reports its length in bytes_after.
        if (reply->format != 8 || reply->bytes_after != 0 ||
            static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) > kMaxRecordBytes) {
            return kErrorInvalidParameter;
        }
        // The value has no terminating zero, so its length must be passed.
        text.assign(static_cast<const char*>(xcb_get_property_value(reply.get())),
                    static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
        return 0;
    }

    std::uint32_t WriteRecord(const std::string& text) override {
        if (!Usable()) {
            return kErrorGenFailure;
        }
        // The same bound as in ReadRecord, so that what is written can be read back.
        if (text.size() > kMaxRecordBytes) {
            return kErrorInvalidParameter;
        }
        // Only writing creates the atom; removing just looks it up.
        const xcb_atom_t atom = Atom(kRecordProperty, text.empty());
        if (atom == XCB_NONE) {
            // Never named on this server: there is no record to remove.
            return text.empty() ? 0 : kErrorGenFailure;
        }
        if (text.empty()) {
            // Deleting a property that is not set is no error in X, so removing twice gives 0 both
            // times.
            return Check(xcb_delete_property_checked(connection_.get(), root_, atom));
        }
        return Check(xcb_change_property_checked(connection_.get(), XCB_PROP_MODE_REPLACE, root_, atom,
                                                 XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(text.size()),
                                                 text.data()));
    }

private:
    // The order matters little, but both tests are needed: root_ tells whether the constructor
    // finished, the connection's error whether it broke since. xcb does not recover from such an
    // error, so once false this stays false.
    bool Usable() const { return root_ != XCB_NONE && xcb_connection_has_error(connection_.get()) == 0; }

    // Costs a round trip. XCB_NONE stands both for a name the server does not know and for a
    // request that got no reply.
    xcb_atom_t Atom(const char* name, bool onlyIfExists = true) {
        const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection_.get(),
            xcb_intern_atom(connection_.get(), onlyIfExists ? 1 : 0, static_cast<std::uint16_t>(strlen(name)), name),
            nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

    // The SetMonitor request assembled here: libxcb's own stub closes the connection with a
    // request-length error on this system.
    xcb_void_cookie_t SendSetMonitor(const xcb_randr_monitor_info_t& info) {
        // The request's fixed part, 8 bytes without padding. xcb_send_request writes the opcodes
        // and the length itself, so major and length can stay 0 here.
        struct Head {
            std::uint8_t major;
            std::uint8_t minor;
            std::uint16_t length;
            std::uint32_t window;
        } head{0, XCB_RANDR_SET_MONITOR, 0, root_};
        // xcb_send_request uses the two entries in front of the vector it is given, so the data
        // starts at parts[2] and parts + 2 is passed; without the spare entries it would write
        // outside the array.
        iovec parts[4] = {};
        parts[2] = {&head, sizeof head};
        parts[3] = {const_cast<xcb_randr_monitor_info_t*>(&info), sizeof info};
        // Two data parts, the extension, the request's number, and 1 for a request that has no
        // reply.
        xcb_protocol_request_t request{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
        // The checked flag holds an error back for Check; without it the error would land in the
        // event queue, which nothing here reads.
        return {xcb_send_request(connection_.get(), XCB_REQUEST_CHECKED, parts + 2, &request)};
    }

    std::string AtomName(xcb_atom_t atom) {
        const Reply<xcb_get_atom_name_reply_t> reply(
            xcb_get_atom_name_reply(connection_.get(), xcb_get_atom_name(connection_.get(), atom), nullptr));
        if (!reply) {
            return "";
        }
        return std::string(xcb_get_atom_name_name(reply.get()),
                           static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
    }

    void ReadMonitors(ScreenLayout& layout) {
        if (!monitors_) {
            return;
        }
        const Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
            connection_.get(), xcb_randr_get_monitors(connection_.get(), root_, 0), nullptr));
        if (!reply) {
            return;
        }
        // Each monitor is followed by its output ids, so entries differ in size and have to be
        // stepped through with the iterator, not indexed.
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
            layout.monitors.push_back({AtomName(it.data->name), it.data->x, it.data->y, it.data->width,
                                       it.data->height, it.data->nOutput});
        }
    }

    // Sizes "1920x1080,1280x720" at 60 Hz.
    void ReadRootOffer(RootOffer& offer) {
        // The adapter text decides whether there is an offer at all; without it the other two
        // properties are not read.
        offer.adapter = RootProperty("PONDRELL_ADAPTER");
        if (offer.adapter.empty()) {
            return;
        }
        offer.monitor = RootProperty("PONDRELL_MONITOR");
        const std::string modes = RootProperty("PONDRELL_MODES");
        std::size_t at = 0;
        while (at < modes.size()) {
            // The last entry has no comma: find gives npos and min cuts it to the text's end. For
            // "1920x1080,1280x720" the ends are 9 and 18, and at goes 0, 10, 19, which stops the
            // loop.
            const std::size_t end = std::min(modes.find(',', at), modes.size());
            unsigned width = 0;
            unsigned height = 0;
            char tail = 0;
            // The trailing %c catches leftovers: "1280x720" converts two fields and is taken,
            // "1280x720i" converts three and "1280" one, and both are skipped.
            if (std::sscanf(modes.substr(at, end - at).c_str(), "%ux%u%c", &width, &height, &tail) == 2) {
                offer.modes.push_back({kNone, width, height, 60});
            }
            at = end + 1;
        }
    }

    std::string RootProperty(const char* name) {
        const xcb_atom_t atom = Atom(name);
        if (atom == XCB_NONE) {
            return "";
        }
        const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection_.get(), xcb_get_property(connection_.get(), 0, root_, atom, XCB_ATOM_STRING, 0, 1024), nullptr));
        // A property that is not set comes back with format 0 and so reads as empty text.
        if (!reply || reply->format != 8) {
            return "";
        }
        return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    }

    // Takes ownership of the error and frees it. Null is allowed and gives 31, as does a broken
    // connection whatever the error says; of the rest only BadValue and BadMatch become 87.
    std::uint32_t CodeOf(xcb_generic_error_t* error) const {
        const Reply<xcb_generic_error_t> owned(error);
        if (!owned || xcb_connection_has_error(connection_.get()) != 0) {
            return kErrorGenFailure;
        }
        return owned->error_code == kBadValue || owned->error_code == kBadMatch ? kErrorInvalidParameter
                                                                                : kErrorGenFailure;
    }

    // A request without a reply succeeded when the check brings no error back.
    std::uint32_t Check(xcb_void_cookie_t cookie) const {
        // Waits until the server has dealt with the request, so a result of 0 means the change has
        // been made.
        xcb_generic_error_t* error = xcb_request_check(connection_.get(), cookie);
        // A lost connection also brings back no error, so the connection has to be tested too.
        if (error == nullptr && xcb_connection_has_error(connection_.get()) == 0) {
            return 0;
        }
        return CodeOf(error);
    }

    // Serves both SetCrtc and the queries in ForEachReply, whose replies share these status
    // values. Anything but success must map to a nonzero code, since ForEachReply takes 0 for "no
    // failure yet".
    static std::uint32_t StatusCode(std::uint8_t status) {
        switch (status) {
            case XCB_RANDR_SET_CONFIG_SUCCESS:
                return 0;
            case XCB_RANDR_SET_CONFIG_INVALID_CONFIG_TIME:
                return kErrorConfigurationChanged;
            case XCB_RANDR_SET_CONFIG_FAILED:
                return kErrorBadConfiguration;
            default:
                return kErrorGenFailure;
        }
    }

    // Sends one request per id, then takes every reply, so none is left waiting on the
    // connection; each good one goes to `use`. The first failure's code, or 0.
    template <typename Id, typename Send, typename Receive, typename Use>
    std::uint32_t ForEachReply(const Id* ids, int count, std::uint32_t configTimestamp, Send send, Receive receive,
                               Use use) {
        xcb_connection_t* c = connection_.get();
        // decltype does not evaluate its operand: no request is sent here, and ids[0] is not read
        // even when count is 0.
        std::vector<decltype(send(c, ids[0], configTimestamp))> cookies;
        for (int i = 0; i < count; ++i) {
            cookies.push_back(send(c, ids[i], configTimestamp));
        }
        std::uint32_t result = 0;
        for (int i = 0; i < count; ++i) {
            xcb_generic_error_t* error = nullptr;
            const Reply<std::remove_pointer_t<decltype(receive(c, cookies[i], &error))>> info(
                receive(c, cookies[i], &error));
            if (!info || info->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
                // The first failure is kept. A configuration that changed since the resources were
                // read shows up here as a status and makes Read answer 122.
                result = result != 0 ? result : info ? StatusCode(info->status) : CodeOf(error);
                continue;
            }
            // The reply is freed at the end of this round, so `use` has to copy whatever it keeps.
            use(ids[i], *info);
        }
        return result;
    }

    std::uint32_t ReadCrtcs(const xcb_randr_get_screen_resources_current_reply_t& resources, ScreenLayout& layout) {
        return ForEachReply(
            xcb_randr_get_screen_resources_current_crtcs(&resources),
            xcb_randr_get_screen_resources_current_crtcs_length(&resources), resources.config_timestamp,
            xcb_randr_get_crtc_info, xcb_randr_get_crtc_info_reply,
            [&](xcb_randr_crtc_t id, const xcb_randr_get_crtc_info_reply_t& info) {
                const xcb_randr_output_t* outputs = xcb_randr_get_crtc_info_outputs(&info);
                // CRTCs that are switched off are listed too, with mode kNone.
                layout.crtcs.push_back({id, info.x, info.y, info.width, info.height, info.mode, info.rotation,
                                        std::vector<std::uint32_t>(
                                            outputs, outputs + xcb_randr_get_crtc_info_outputs_length(&info))});
            });
    }

    std::uint32_t ReadOutputs(const xcb_randr_get_screen_resources_current_reply_t& resources, ScreenLayout& layout) {
        // The resources describe each mode once and the outputs name modes only by id; this map
        // joins the two.
        std::map<std::uint32_t, DisplayModeInfo> modes;
        const xcb_randr_mode_info_t* modeInfos = xcb_randr_get_screen_resources_current_modes(&resources);
        for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(&resources); ++i) {
            modes[modeInfos[i].id] = {modeInfos[i].id, modeInfos[i].width, modeInfos[i].height,
                                      FrequencyOf(modeInfos[i])};
        }
        const std::uint32_t result = ForEachReply(
            xcb_randr_get_screen_resources_current_outputs(&resources),
            xcb_randr_get_screen_resources_current_outputs_length(&resources), resources.config_timestamp,
            xcb_randr_get_output_info, xcb_randr_get_output_info_reply,
            [&](xcb_randr_output_t id, const xcb_randr_get_output_info_reply_t& info) {
                OutputInfo output;
                output.id = id;
                output.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(&info)),
                                   static_cast<std::size_t>(xcb_randr_get_output_info_name_length(&info)));
                output.connected = info.connection == XCB_RANDR_CONNECTION_CONNECTED;
                output.crtc = info.crtc;
                const xcb_randr_crtc_t* crtcs = xcb_randr_get_output_info_crtcs(&info);
                output.possibleCrtcs.assign(crtcs, crtcs + xcb_randr_get_output_info_crtcs_length(&info));
                const xcb_randr_mode_t* modeIds = xcb_randr_get_output_info_modes(&info);
                for (int m = 0; m < xcb_randr_get_output_info_modes_length(&info); ++m) {
                    // An id the resources did not describe is left out.
                    if (const auto it = modes.find(modeIds[m]); it != modes.end()) {
                        output.modes.push_back(it->second);
                    }
                }
                layout.outputs.push_back(std::move(output));
            });
        if (result != 0) {
            return result;
        }
        // The driver may name its properties only after we connected.
        if (adapterAtom_ == XCB_NONE || monitorAtom_ == XCB_NONE) {
            adapterAtom_ = Atom("PONDRELL_ADAPTER");
            monitorAtom_ = Atom("PONDRELL_MONITOR");
        }
        // Done once the outputs are complete, with two round trips for each one.
        for (OutputInfo& output : layout.outputs) {
            output.adapter = Property(output.id, adapterAtom_);
            output.monitor = Property(output.id, monitorAtom_);
        }
        return 0;
    }

    // A string property's text; empty when the output has none.
    std::string Property(std::uint32_t output, xcb_atom_t atom) {
        if (atom == XCB_NONE) {
            return "";
        }
        // Up to 1 KiB (the length is in 32-bit units): both properties are short names.
        const Reply<xcb_randr_get_output_property_reply_t> reply(xcb_randr_get_output_property_reply(
            connection_.get(),
            xcb_randr_get_output_property(connection_.get(), output, atom, XCB_ATOM_ANY, 0, 256, 0, 0), nullptr));
        // Format 0 means the output lacks the property; other formats hold numbers, not text.
        if (!reply || reply->format != 8) {
            return "";
        }
        return std::string(reinterpret_cast<const char*>(xcb_randr_get_output_property_data(reply.get())),
                           static_cast<std::size_t>(xcb_randr_get_output_property_data_length(reply.get())));
    }

    // Not null once constructed, even if connecting failed, so it can be tested for errors at any
    // time.
    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection_;
    // XCB_NONE until the constructor has found the screen, and again if RandR is too old.
    xcb_window_t root_ = XCB_NONE;
    bool monitors_ = false;
    // Kept between reads once both atoms are found; while either is missing, each Read looks up
    // both again.
    xcb_atom_t adapterAtom_ = XCB_NONE;
    xcb_atom_t monitorAtom_ = XCB_NONE;
};

}  // namespace

std::unique_ptr<IDisplayTopology> CreateRandrTopology(const std::string& display) {
    return std::make_unique<RandrTopology>(display);
}

}  // namespace Platform::Display

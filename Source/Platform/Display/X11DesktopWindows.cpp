// The user's top-level windows on an X screen through xcb: listing them, pinging their programs, moving
// them, their reserved strips, and the pointer.
#include "Platform/Display/DesktopWindows.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

namespace Platform::Display {

namespace {

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

struct ConnectionCloser {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

// ICCCM's NorthWestGravity: the position named is the outer top-left corner.
constexpr std::uint32_t kNorthWestGravity = 1;
// _NET_MOVERESIZE_WINDOW's flags: x and y given, sent on the user's behalf by a tool such as
// a pager (source 2), which window managers honour as they would the user's own move.
constexpr std::uint32_t kMoveXY = (1U << 8) | (1U << 9);
constexpr std::uint32_t kSourcePager = 2U << 12;
// A frame lies this many levels below the root at most; deeper means a loop or a stranger.
constexpr int kMaxDepth = 16;
// _NET_WM_STATE's actions.
constexpr std::uint32_t kStateRemove = 0;
constexpr std::uint32_t kStateAdd = 1;
// A window manager restores a window within milliseconds; one that does not answer costs this.
constexpr std::chrono::milliseconds kRestoreWait{1000};

class X11DesktopWindows final : public IDesktopWindows {
public:
    explicit X11DesktopWindows(const std::string& display) {
        int screenNumber = 0;
        connection_.reset(xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber));
        if (xcb_connection_has_error(connection_.get()) != 0) {
            return;
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_.get()));
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
            xcb_screen_next(&screens);
        }
        if (screens.rem > 0) {
            root_ = screens.data->root;
        }
    }

    std::uint32_t List(std::vector<DesktopWindow>& windows) override {
        windows.clear();
        if (!Usable()) {
            return kErrorGenFailure;
        }
        if (WindowManagerRuns()) {
            for (const std::uint32_t client : WindowsOf(root_, Atom("_NET_CLIENT_LIST"))) {
                const xcb_window_t frame = TopLevelOf(client);
                if (frame != XCB_NONE) {
                    AddWithGeometry(client, frame, windows);
                }
            }
        } else {
            for (const xcb_window_t child : Children(root_)) {
                if (Viewable(child)) {
                    AddWithGeometry(child, child, windows);
                }
            }
        }
        return Usable() ? 0 : kErrorGenFailure;
    }

    void AwaitPrograms(const std::vector<DesktopWindow>& windows, std::chrono::milliseconds bound) override {
        if (!Usable()) {
            return;
        }
        xcb_connection_t* c = connection_.get();
        const xcb_atom_t protocols = Atom("WM_PROTOCOLS");
        const xcb_atom_t ping = Atom("_NET_WM_PING");
        // The answers go to the root window, sent to its substructure's or (one toolkit's way)
        // its own structure's listeners: seen here only while this connection is one of both.
        SelectOnRoot(XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
        std::set<std::uint32_t> waiting;
        for (const DesktopWindow& window : windows) {
            const std::vector<std::uint32_t> offered = AtomsOf(window.id, protocols);
            if (std::find(offered.begin(), offered.end(), ping) == offered.end()) {
                continue;
            }
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = window.id;
            message.type = protocols;
            message.data.data32[0] = ping;
            message.data.data32[1] = XCB_CURRENT_TIME;
            message.data.data32[2] = window.id;
            // No mask: the event goes to the program that made the window.
            xcb_send_event(c, 0, window.id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
            waiting.insert(window.id);
        }
        xcb_flush(c);
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!waiting.empty() && Usable()) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                const Reply<xcb_generic_event_t> owned(event);
                if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) {
                    continue;
                }
                const auto* answer = reinterpret_cast<const xcb_client_message_event_t*>(event);
                if (answer->window == root_ && answer->type == protocols && answer->data.data32[0] == ping) {
                    waiting.erase(answer->data.data32[2]);
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (waiting.empty() || left.count() <= 0) {
                break;
            }
            pollfd readable{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&readable, 1, static_cast<int>(left.count()));
        }
        SelectOnRoot(XCB_EVENT_MASK_NO_EVENT);
        // Events that came meanwhile are of no use here.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            std::free(event);
        }
    }

    std::uint32_t Move(const std::vector<DesktopWindow>& windows) override {
        if (!Usable()) {
            return kErrorGenFailure;
        }
        const bool managed = WindowManagerRuns();
        const bool ewmh = managed && Supports("_NET_MOVERESIZE_WINDOW");
        std::uint32_t first = 0;
        for (const DesktopWindow& window : windows) {
            const std::vector<std::uint32_t> maximised =
                ewmh ? MaximisedStates(window.id) : std::vector<std::uint32_t>{};
            const std::uint32_t result = !maximised.empty() ? MoveMaximised(window, maximised)
                                         : ewmh             ? AskToMove(window)
                                                            : Configure(window);
            if (first == 0) {
                first = result;
            }
        }
        return first;
    }

    std::uint32_t ListStrips(std::vector<ReservedStrip>& strips) override {
        strips.clear();
        std::vector<DesktopWindow> windows;
        if (const std::uint32_t r = List(windows); r != 0) {
            return r;
        }
        const xcb_atom_t partial = Atom("_NET_WM_STRUT_PARTIAL");
        const xcb_atom_t older = Atom("_NET_WM_STRUT");
        for (const DesktopWindow& window : windows) {
            ReservedStrip strip{window.id, {}, true};
            std::vector<std::uint32_t> values = ListProperty(window.id, partial, XCB_ATOM_CARDINAL);
            if (values.size() != strip.values.size()) {
                values = ListProperty(window.id, older, XCB_ATOM_CARDINAL);
                if (values.size() != 4) {
                    continue;
                }
                strip.partial = false;
                // The older form reserves along the whole edge.
                values.insert(values.end(), {0, ~0U, 0, ~0U, 0, ~0U, 0, ~0U});
            }
            std::copy(values.begin(), values.end(), strip.values.begin());
            strips.push_back(strip);
        }
        return Usable() ? 0 : kErrorGenFailure;
    }

    std::uint32_t SetStrips(const std::vector<ReservedStrip>& strips) override {
        if (!Usable()) {
            return kErrorGenFailure;
        }
        std::uint32_t first = 0;
        for (const ReservedStrip& strip : strips) {
            const std::uint32_t count = strip.partial ? static_cast<std::uint32_t>(strip.values.size()) : 4U;
            const std::uint32_t result =
                Check(xcb_change_property_checked(connection_.get(), XCB_PROP_MODE_REPLACE, strip.id,
                                                  Atom(strip.partial ? "_NET_WM_STRUT_PARTIAL" : "_NET_WM_STRUT"),
                                                  XCB_ATOM_CARDINAL, 32, count, strip.values.data()));
            if (first == 0) {
                first = result;
            }
        }
        return first;
    }

    std::uint32_t ReadPointer(PointerPlace& place) override {
        if (!Usable()) {
            return kErrorGenFailure;
        }
        const Reply<xcb_query_pointer_reply_t> pointer(
            xcb_query_pointer_reply(connection_.get(), xcb_query_pointer(connection_.get(), root_), nullptr));
        // On another screen of the display it is on none of this one's monitors.
        if (!pointer || pointer->same_screen == 0) {
            return kErrorGenFailure;
        }
        place = {pointer->root_x, pointer->root_y};
        return 0;
    }

    std::uint32_t MovePointer(const PointerPlace& place) override {
        if (!Usable()) {
            return kErrorGenFailure;
        }
        return Check(xcb_warp_pointer_checked(connection_.get(), XCB_NONE, root_, 0, 0, 0, 0,
                                              static_cast<std::int16_t>(place.x), static_cast<std::int16_t>(place.y)));
    }

private:
    bool Usable() const { return root_ != XCB_NONE && xcb_connection_has_error(connection_.get()) == 0; }

    xcb_atom_t Atom(const char* name) {
        const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection_.get(), xcb_intern_atom(connection_.get(), 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

    // A list property of 32-bit items (windows or atoms); empty when absent or of another kind.
    std::vector<std::uint32_t> ListProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
        // 4096 items: more windows than any desktop holds.
        const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection_.get(), xcb_get_property(connection_.get(), 0, window, property, type, 0, 4096), nullptr));
        if (!reply || reply->format != 32 || reply->type != type) {
            return {};
        }
        const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
        return {items, items + xcb_get_property_value_length(reply.get()) / 4};
    }

    std::vector<std::uint32_t> WindowsOf(xcb_window_t window, xcb_atom_t property) {
        return ListProperty(window, property, XCB_ATOM_WINDOW);
    }

    std::vector<std::uint32_t> AtomsOf(xcb_window_t window, xcb_atom_t property) {
        return ListProperty(window, property, XCB_ATOM_ATOM);
    }

    // A window manager names a window of its own on the root, which names itself back; a name
    // left by one that ended names a window that is gone.
    bool WindowManagerRuns() {
        const xcb_atom_t check = Atom("_NET_SUPPORTING_WM_CHECK");
        const std::vector<std::uint32_t> named = WindowsOf(root_, check);
        if (named.size() != 1) {
            return false;
        }
        const std::vector<std::uint32_t> back = WindowsOf(named[0], check);
        return back.size() == 1 && back[0] == named[0];
    }

    bool Supports(const char* name) {
        const std::vector<std::uint32_t> supported = AtomsOf(root_, Atom("_NET_SUPPORTED"));
        return std::find(supported.begin(), supported.end(), Atom(name)) != supported.end();
    }

    std::vector<xcb_window_t> Children(xcb_window_t window) {
        const Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection_.get(), xcb_query_tree(connection_.get(), window), nullptr));
        if (!tree) {
            return {};
        }
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        return {children, children + xcb_query_tree_children_length(tree.get())};
    }

    // The child of the root that holds the window (its window manager's frame); none when the
    // window is gone.
    xcb_window_t TopLevelOf(xcb_window_t window) {
        for (int depth = 0; depth < kMaxDepth; ++depth) {
            const Reply<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(connection_.get(), xcb_query_tree(connection_.get(), window), nullptr));
            if (!tree) {
                return XCB_NONE;
            }
            if (tree->parent == root_) {
                return window;
            }
            window = tree->parent;
        }
        return XCB_NONE;
    }

    bool Viewable(xcb_window_t window) {
        const Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
            connection_.get(), xcb_get_window_attributes(connection_.get(), window), nullptr));
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
               attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
    }

    void AddWithGeometry(xcb_window_t id, xcb_window_t outer, std::vector<DesktopWindow>& windows) {
        const Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(connection_.get(), xcb_get_geometry(connection_.get(), outer), nullptr));
        if (!geometry) {
            return;
        }
        const std::uint32_t border = 2U * geometry->border_width;
        windows.push_back({id, geometry->x, geometry->y, geometry->width + border, geometry->height + border,
                           id != outer && !MaximisedStates(id).empty()});
    }

    void SelectOnRoot(std::uint32_t mask) {
        xcb_change_window_attributes(connection_.get(), root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection_.get());
    }

    // The maximised states the window is in: none, or one or both of the vertical and horizontal.
    std::vector<std::uint32_t> MaximisedStates(xcb_window_t window) {
        const xcb_atom_t vertical = Atom("_NET_WM_STATE_MAXIMIZED_VERT");
        const xcb_atom_t horizontal = Atom("_NET_WM_STATE_MAXIMIZED_HORZ");
        std::vector<std::uint32_t> states = AtomsOf(window, Atom("_NET_WM_STATE"));
        std::erase_if(states, [&](std::uint32_t state) { return state != vertical && state != horizontal; });
        return states;
    }

    std::uint32_t AskForStates(xcb_window_t window, std::uint32_t action, const std::vector<std::uint32_t>& states) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = Atom("_NET_WM_STATE");
        message.data.data32[0] = action;
        message.data.data32[1] = states.empty() ? 0 : states[0];
        message.data.data32[2] = states.size() > 1 ? states[1] : 0;
        message.data.data32[3] = kSourcePager >> 12;
        return Check(xcb_send_event_checked(connection_.get(), 0, root_,
                                            XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                            reinterpret_cast<const char*>(&message)));
    }

    std::optional<DesktopWindow> OuterGeometry(xcb_window_t id) {
        const xcb_window_t frame = TopLevelOf(id);
        std::vector<DesktopWindow> found;
        if (frame != XCB_NONE) {
            AddWithGeometry(id, frame, found);
        }
        return found.empty() ? std::nullopt : std::optional<DesktopWindow>(found[0]);
    }

    // Restored, the window goes where asked, at the offset within its monitor that its
    // restored place had from the maximised one (as far as it fits), so that maximised again it
    // fills the monitor there, and a later restore finds it where it was on that monitor.
    std::uint32_t MoveMaximised(const DesktopWindow& window, const std::vector<std::uint32_t>& states) {
        const std::optional<DesktopWindow> now = OuterGeometry(window.id);
        if (!now || (now->x == window.x && now->y == window.y)) {
            return 0;
        }
        const xcb_window_t frame = TopLevelOf(window.id);
        const std::uint32_t watch = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_.get(), frame, XCB_CW_EVENT_MASK, &watch);
        std::uint32_t result = AskForStates(window.id, kStateRemove, states);
        if (result == 0) {
            AwaitConfigure(frame, kRestoreWait);
            const DesktopWindow restored = OuterGeometry(window.id).value_or(*now);
            const auto offset = [](std::int64_t from, std::uint32_t room, std::uint32_t size) {
                return std::clamp<std::int64_t>(from, 0,
                                                std::max<std::int64_t>(0, static_cast<std::int64_t>(room) - size));
            };
            DesktopWindow to = restored;
            to.x = static_cast<std::int32_t>(
                window.x + offset(static_cast<std::int64_t>(restored.x) - now->x, now->width, restored.width));
            to.y = static_cast<std::int32_t>(
                window.y + offset(static_cast<std::int64_t>(restored.y) - now->y, now->height, restored.height));
            result = AskToMove(to);
            if (const std::uint32_t again = AskForStates(window.id, kStateAdd, states); result == 0) {
                result = again;
            }
        }
        const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(connection_.get(), frame, XCB_CW_EVENT_MASK, &none);
        xcb_flush(connection_.get());
        return result;
    }

    // Until the frame's geometry changes, at most `bound`; other events are of no use here.
    void AwaitConfigure(xcb_window_t frame, std::chrono::milliseconds bound) {
        xcb_connection_t* c = connection_.get();
        xcb_flush(c);
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (Usable()) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                const Reply<xcb_generic_event_t> owned(event);
                if ((event->response_type & 0x7F) == XCB_CONFIGURE_NOTIFY &&
                    reinterpret_cast<const xcb_configure_notify_event_t*>(event)->window == frame) {
                    return;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return;
            }
            pollfd readable{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&readable, 1, static_cast<int>(left.count()));
        }
    }

    // EWMH's request to the window manager: it moves the frame and tells the program.
    std::uint32_t AskToMove(const DesktopWindow& window) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window.id;
        message.type = Atom("_NET_MOVERESIZE_WINDOW");
        message.data.data32[0] = kNorthWestGravity | kMoveXY | kSourcePager;
        message.data.data32[1] = static_cast<std::uint32_t>(window.x);
        message.data.data32[2] = static_cast<std::uint32_t>(window.y);
        return Check(xcb_send_event_checked(
            connection_.get(), 0, root_,
            XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
            reinterpret_cast<const char*>(&message)));
    }

    // Without a window manager the window moves at once; under one without the EWMH request
    // this reaches it as the program's own request to move.
    std::uint32_t Configure(const DesktopWindow& window) {
        const std::uint32_t values[] = {static_cast<std::uint32_t>(window.x), static_cast<std::uint32_t>(window.y)};
        return Check(xcb_configure_window_checked(connection_.get(), window.id,
                                                  XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values));
    }

    std::uint32_t Check(xcb_void_cookie_t cookie) {
        const Reply<xcb_generic_error_t> error(xcb_request_check(connection_.get(), cookie));
        if (!error && Usable()) {
            return 0;
        }
        // A window that went meanwhile (BadWindow) has nothing left to move.
        constexpr std::uint8_t kBadWindow = 3;
        if (error && error->error_code == kBadWindow && Usable()) {
            return 0;
        }
        return error && Usable() ? kErrorInvalidParameter : kErrorGenFailure;
    }

    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection_;
    xcb_window_t root_ = XCB_NONE;
};

}  // namespace

std::unique_ptr<IDesktopWindows> CreateX11DesktopWindows(const std::string& display) {
    return std::make_unique<X11DesktopWindows>(display);
}

}  // namespace Platform::Display

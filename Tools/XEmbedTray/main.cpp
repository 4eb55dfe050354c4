// XEmbedTray: an XEmbed system tray on $DISPLAY for tests.
//
// Takes the screen's `_NET_SYSTEM_TRAY_S<n>` selection with a strip of its own at the top right
// of the screen, announces it to the root window (MANAGER), prints "ready <strip window>", then:
// - each dock request (SYSTEM_TRAY_REQUEST_DOCK) reparents the icon window into the strip,
//   embeds it (XEMBED_EMBEDDED_NOTIFY), maps it and prints
//   "docked <window> <width>x<height> at <root x>,<root y>";
// - an icon destroyed or taken out of the strip prints "undocked <window>";
// - each stdin line is a command about the last docked icon:
//     look        "look <window> <width>x<height> at <root x>,<root y> colours <n>" (distinct
//                 pixel values the icon shows now), "look none" when nothing is docked,
//                 "look <window> unviewable"
//     click <b>   sends a press and release of button b at the icon's centre: "clicked <window> <b>"
// Ends on SIGTERM, SIGINT or the end of stdin; icons go back to the root window then, as
// with any tray that ends. Failures print "error <text>".
#include <xcb/xcb.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "Common/SignalDescriptor.h"

namespace {

// Opcode compared with the second data word of a tray message; a message with another opcode is
// ignored.
constexpr std::uint32_t kRequestDock = 0;
constexpr std::uint32_t kEmbeddedNotify = 0;
constexpr std::uint32_t kXEmbedVersion = 0;
// The width also serves Dock, which wraps icon positions within it, and Open, which subtracts it
// from the screen width to find the strip's left edge.
constexpr std::uint16_t kStripWidth = 200;
constexpr std::uint16_t kStripHeight = 32;
constexpr std::uint32_t kStripColour = 0x406080;

// Flushes after each line because stdout is fully buffered when it is a pipe, so a program waiting
// for "ready" or "docked" would otherwise see nothing until the buffer filled.
void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// xcb hands out replies and events as malloc'd blocks that the caller must release with free, so
// the deleter is std::free and not delete.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Takes ownership of a reply or event. A null reply, which is how xcb reports a failed request,
// gives an empty pointer that callers test before use.
template <typename T>
Reply<T> Own(T* reply) {
    return Reply<T>(reply, &std::free);
}

struct Disconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

// Owns the X connection, the strip window and the record of docked icons. Open must succeed before
// the other public methods are used, since they rely on the connection, screen and atoms it sets.
// HandleEvents then keeps the record current, and Command acts on the icon docked last.
class Tray {
public:
    bool Open() {
        int screenNumber = 0;
        // xcb_connect returns an object even when it fails, and that object must still be
        // disconnected, so it goes to the owner before the error check.
        connection_.reset(xcb_connect(nullptr, &screenNumber));
        if (xcb_connection_has_error(connection_.get()) != 0) return Fail("no X display");
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_.get()));
        // The screen number chosen by $DISPLAY is an index into the setup's list. Running out of
        // screens leaves rem at 0, which is reported below.
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
        if (screens.rem == 0) return Fail("no such screen");
        screen_ = screens.data;
        selection_ = Intern("_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
        opcode_ = Intern("_NET_SYSTEM_TRAY_OPCODE");
        manager_ = Intern("MANAGER");
        xembed_ = Intern("_XEMBED");
        orientation_ = Intern("_NET_SYSTEM_TRAY_ORIENTATION");

        strip_ = xcb_generate_id(connection_.get());
        // Left edge in root coordinates: a 1920 pixel wide screen puts the strip at 1720. Dock and
        // Click add icon offsets to it.
        stripX_ = static_cast<std::int16_t>(screen_->width_in_pixels - kStripWidth);
        // The values must stand in the order of their mask bits: back pixel, override redirect,
        // event mask. Override redirect keeps a window manager from placing the strip. Property
        // changes feed ServerTime, and substructure events tell HandleEvents when an icon is
        // destroyed or reparented.
        const std::uint32_t values[] = {kStripColour, 1,
                                        XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
        xcb_create_window(connection_.get(), XCB_COPY_FROM_PARENT, strip_, screen_->root, stripX_, 0, kStripWidth,
                          kStripHeight, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        const std::uint32_t horizontal = 0;
        xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, strip_, orientation_, XCB_ATOM_CARDINAL, 32, 1,
                            &horizontal);
        xcb_map_window(connection_.get(), strip_);

        // The selection wants a real time stamp: the server's, from a property change.
        const xcb_timestamp_t now = ServerTime();
        // Setting the owner has no reply, and the server ignores the request if the time stamp is
        // unsuitable, so the owner is read back to learn whether the strip really holds the
        // selection.
        xcb_set_selection_owner(connection_.get(), strip_, selection_, now);
        auto owner = Own(xcb_get_selection_owner_reply(
            connection_.get(), xcb_get_selection_owner(connection_.get(), selection_), nullptr));
        if (!owner || owner->owner != strip_) return Fail("the tray selection is held by another client");

        // Sent only once ownership is confirmed, so that a client reacting to MANAGER finds the
        // strip as the selection's owner. The structure mask delivers it to clients that selected
        // those events on the root window.
        xcb_client_message_event_t announce{};
        announce.response_type = XCB_CLIENT_MESSAGE;
        announce.format = 32;
        announce.window = screen_->root;
        announce.type = manager_;
        announce.data.data32[0] = now;
        announce.data.data32[1] = selection_;
        announce.data.data32[2] = strip_;
        xcb_send_event(connection_.get(), 0, screen_->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&announce));
        xcb_flush(connection_.get());
        Say("ready " + std::to_string(strip_));
        return true;
    }

    int Descriptor() const { return xcb_get_file_descriptor(connection_.get()); }

    // False when the server went away or another tray took the selection.
    bool HandleEvents() {
        // Drains the queue without blocking. Dock waits for a reply inside this loop, which can
        // queue further events; the loop picks those up too, as it runs until nothing is left.
        while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_.get())) {
            auto event = Own(raw);
            // The top bit marks events that came through SendEvent, as dock requests do, so it is
            // removed before comparing. Errors from requests without a reply arrive here as type 0
            // and match no branch.
            const std::uint8_t type = event->response_type & 0x7F;
            if (type == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
                if (message->type == opcode_ && message->format == 32 && message->data.data32[1] == kRequestDock) {
                    Dock(message->data.data32[2]);
                }
            } else if (type == XCB_DESTROY_NOTIFY) {
                Forget(reinterpret_cast<const xcb_destroy_notify_event_t*>(event.get())->window);
            } else if (type == XCB_REPARENT_NOTIFY) {
                const auto* reparent = reinterpret_cast<const xcb_reparent_notify_event_t*>(event.get());
                // Dock's own reparenting raises this event as well, with the strip as the new
                // parent; only a move to some other parent means the icon left.
                if (reparent->parent != strip_) Forget(reparent->window);
            } else if (type == XCB_SELECTION_CLEAR) {
                Say("error the tray selection was taken");
                return false;
            }
        }
        return xcb_connection_has_error(connection_.get()) == 0;
    }

    void Command(const std::string& line) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (verb == "look") {
            Look();
        } else if (verb == "click") {
            // Stays 0 when the number is missing or unreadable, so "click" and "click x" both fail
            // the range check below.
            int button = 0;
            words >> button;
            // Core X has state masks for buttons 1 to 5 only, and Click shifts a mask by the
            // button number, so nothing outside that range may reach it.
            if (button < 1 || button > 5) {
                Say("error click wants a button 1 to 5");
                return;
            }
            Click(static_cast<std::uint8_t>(button));
        } else {
            Say("error unknown command " + verb);
        }
    }

private:
    bool Fail(const std::string& text) {
        Say("error " + text);
        return false;
    }

    // Waits for the server's answer, creating the atom if it does not exist yet. A failed request
    // gives XCB_ATOM_NONE.
    xcb_atom_t Intern(const std::string& name) {
        auto reply = Own(xcb_intern_atom_reply(
            connection_.get(),
            xcb_intern_atom(connection_.get(), 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    // Appends zero elements to a property, which leaves its value alone but still makes the server
    // send a PropertyNotify with its time. The orientation set in Open raises one too, and either
    // serves. Other events read while waiting are dropped, so this belongs in start-up, before the
    // strip is announced. If the connection breaks, the result is XCB_CURRENT_TIME.
    xcb_timestamp_t ServerTime() {
        xcb_change_property(connection_.get(), XCB_PROP_MODE_APPEND, strip_, orientation_, XCB_ATOM_CARDINAL, 32, 0,
                            nullptr);
        xcb_flush(connection_.get());
        while (xcb_generic_event_t* raw = xcb_wait_for_event(connection_.get())) {
            auto event = Own(raw);
            if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
                return reinterpret_cast<const xcb_property_notify_event_t*>(event.get())->time;
            }
        }
        return XCB_CURRENT_TIME;
    }

    // Runs for each dock request, also a repeated one: an icon already in the set keeps its place
    // and is embedded and reported again. The geometry request doubles as a check that the window
    // still exists.
    void Dock(xcb_window_t window) {
        auto geometry =
            Own(xcb_get_geometry_reply(connection_.get(), xcb_get_geometry(connection_.get(), window), nullptr));
        if (!geometry) {
            Say("error dock request for a window that is gone: " + std::to_string(window));
            return;
        }
        // Icons side by side in the order they came; a gap stays where one went.
        if (docked_.insert(window).second) {
            places_[window] = nextX_;
            // With icons 24 wide, room is 176 and the places run 0, 26, 52 up to 156; the next sum
            // is 182, which wraps to 6, so later icons can overlap earlier ones. An icon as wide
            // as the strip or wider would make room 0 or negative, hence the minimum of 1, which
            // sends the next icon to 0.
            const int room = std::max(1, kStripWidth - geometry->width);
            nextX_ = static_cast<std::int16_t>((nextX_ + geometry->width + 2) % room);
        }
        const std::int16_t x = places_[window];
        // When this tray ends, the server hands the icon back to the root window.
        xcb_change_save_set(connection_.get(), XCB_SET_MODE_INSERT, window);
        xcb_reparent_window(connection_.get(), window, strip_, x, 0);
        xcb_client_message_event_t notify{};
        notify.response_type = XCB_CLIENT_MESSAGE;
        notify.format = 32;
        notify.window = window;
        notify.type = xembed_;
        notify.data.data32[0] = XCB_CURRENT_TIME;
        notify.data.data32[1] = kEmbeddedNotify;
        notify.data.data32[3] = strip_;
        notify.data.data32[4] = kXEmbedVersion;
        // An empty event mask makes the server deliver the message to the client that created the
        // icon window, whatever events it selected.
        xcb_send_event(connection_.get(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        xcb_map_window(connection_.get(), window);
        xcb_flush(connection_.get());
        last_ = window;
        lastX_ = x;
        Say("docked " + std::to_string(window) + " " + std::to_string(geometry->width) + "x" +
            std::to_string(geometry->height) + " at " + std::to_string(stripX_ + x) + ",0");
    }

    // An icon that went away (its program destroyed it or took it back) leaves the strip.
    void Forget(xcb_window_t window) {
        if (docked_.erase(window) == 0) return;
        places_.erase(window);
        // Commands do not fall back to an earlier icon; they find none until another dock request
        // comes.
        if (window == last_) last_ = XCB_WINDOW_NONE;
        Say("undocked " + std::to_string(window));
    }

    void Look() {
        if (last_ == XCB_WINDOW_NONE) {
            Say("look none");
            return;
        }
        const std::string name = "look " + std::to_string(last_);
        auto geometry =
            Own(xcb_get_geometry_reply(connection_.get(), xcb_get_geometry(connection_.get(), last_), nullptr));
        // The icon may have been destroyed while its DestroyNotify is still queued, so last_ can
        // name a window that no longer exists.
        if (!geometry) {
            Say(name + " gone");
            return;
        }
        auto image = Own(xcb_get_image_reply(
            connection_.get(),
            xcb_get_image(connection_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, last_, 0, 0, geometry->width, geometry->height,
                          ~0u),
            nullptr));
        // The server refuses the image of a window that is not viewable, which leaves image null.
        // Shallower depths are turned away because the loop below reads four bytes a pixel.
        if (!image || geometry->depth < 24) {
            Say(name + " unviewable");
            return;
        }
        // 24- and 32-bit depths come as 32 bits a pixel; only the colour bits count.
        const std::uint8_t* data = xcb_get_image_data(image.get());
        const int length = xcb_get_image_data_length(image.get());
        std::set<std::uint32_t> colours;
        for (int i = 0; i + 4 <= length; i += 4) {
            std::uint32_t pixel = 0;
            std::memcpy(&pixel, data + i, 4);
            // The top byte is not part of the colour at depth 24 and is alpha at depth 32; left
            // in, it could make one colour count as several.
            colours.insert(pixel & 0xFFFFFFu);
        }
        // Asks the server for the icon's real position instead of using stripX_ and lastX_, so the
        // line shows where the window actually is. If the icon vanishes in between, the position
        // prints as "?".
        auto place = Own(xcb_translate_coordinates_reply(
            connection_.get(), xcb_translate_coordinates(connection_.get(), last_, screen_->root, 0, 0), nullptr));
        const std::string at =
            place ? std::to_string(place->dst_x) + "," + std::to_string(place->dst_y) : std::string("?");
        Say(name + " " + std::to_string(geometry->width) + "x" + std::to_string(geometry->height) + " at " + at +
            " colours " + std::to_string(colours.size()));
    }

    void Click(std::uint8_t button) {
        if (last_ == XCB_WINDOW_NONE) {
            Say("error nothing docked");
            return;
        }
        auto geometry =
            Own(xcb_get_geometry_reply(connection_.get(), xcb_get_geometry(connection_.get(), last_), nullptr));
        if (!geometry) {
            Say("error the icon is gone");
            return;
        }
        const auto x = static_cast<std::int16_t>(geometry->width / 2);
        const auto y = static_cast<std::int16_t>(geometry->height / 2);
        // Both events go straight to the icon window without propagation, so only clients that
        // selected the matching button event on it receive them. The real pointer does not move.
        for (const std::uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
            xcb_button_press_event_t press{};
            press.response_type = type;
            press.detail = button;
            press.time = XCB_CURRENT_TIME;
            press.root = screen_->root;
            press.event = last_;
            press.child = XCB_WINDOW_NONE;
            // With the strip at 1720, the icon at 26 and a width of 24, this is 1720 + 26 + 12 =
            // 1758. The vertical value needs no offset, since strip and icon both sit at y 0.
            press.root_x = static_cast<std::int16_t>(stripX_ + lastX_ + x);
            press.root_y = y;
            press.event_x = x;
            press.event_y = y;
            // X reports the buttons held just before the event: none for the press, the button
            // itself for the release. Button 3 shifts the button 1 mask by two places.
            press.state = type == XCB_BUTTON_RELEASE ? static_cast<std::uint16_t>(XCB_BUTTON_MASK_1 << (button - 1)) : 0;
            press.same_screen = 1;
            const std::uint32_t mask =
                type == XCB_BUTTON_PRESS ? XCB_EVENT_MASK_BUTTON_PRESS : XCB_EVENT_MASK_BUTTON_RELEASE;
            xcb_send_event(connection_.get(), 0, last_, mask, reinterpret_cast<const char*>(&press));
        }
        xcb_flush(connection_.get());
        Say("clicked " + std::to_string(last_) + " " + std::to_string(button));
    }

    std::unique_ptr<xcb_connection_t, Disconnect> connection_;
    // Points into the setup data owned by connection_, so it is valid only while the connection
    // lives.
    xcb_screen_t* screen_ = nullptr;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
    xcb_atom_t opcode_ = XCB_ATOM_NONE;
    xcb_atom_t manager_ = XCB_ATOM_NONE;
    xcb_atom_t xembed_ = XCB_ATOM_NONE;
    xcb_atom_t orientation_ = XCB_ATOM_NONE;
    xcb_window_t strip_ = XCB_WINDOW_NONE;
    std::int16_t stripX_ = 0;
    // Where the next new icon goes, relative to the strip. It only moves on when an icon docks and
    // is not pulled back when one leaves.
    std::int16_t nextX_ = 0;
    std::set<xcb_window_t> docked_;
    // Holds the same windows as docked_; Dock and Forget change both together.
    std::map<xcb_window_t, std::int16_t> places_;
    xcb_window_t last_ = XCB_WINDOW_NONE;
    std::int16_t lastX_ = 0;
};

}  // namespace

// Returns 0 when a signal or the end of stdin stops it, and 1 when start-up fails, the server goes
// away or the selection is lost.
int main() {
    Tools::SignalDescriptor signals;
    Tray tray;
    if (signals.Get() < 0 || !tray.Open()) return 1;
    std::string pending;
    for (;;) {
        pollfd fds[] = {{tray.Descriptor(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}, {signals.Get(), POLLIN, 0}};
        // Must come before poll. Waiting for replies in Open or Command can move events from the
        // socket into xcb's own queue, where poll cannot see them, and the endless wait would then
        // leave a dock request unanswered.
        if (!tray.HandleEvents()) return 1;
        // A failed poll, such as one interrupted by a signal handler, leaves nothing to read, so
        // the round starts again.
        if (poll(fds, 3, -1) < 0) continue;
        if (fds[2].revents != 0) return 0;
        // Any flag counts, not just POLLIN: a closed pipe may report only a hang-up, and the read
        // below then returns 0 and ends the program.
        if (fds[1].revents != 0) {
            char buffer[256];
            const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) return 0;
            pending.append(buffer, static_cast<std::size_t>(got));
            // One read may carry several commands or part of one. After "look\ncli" the look runs
            // and "cli" stays in pending until the rest of its line arrives.
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                tray.Command(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }
}

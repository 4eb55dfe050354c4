// Stand-ins for logind's and the screen saver's inhibit calls on a private bus, for the
// keep-awake tests. Usage: FakeInhibitServices <bus address>
// Reports on stdout, one line each:
//   ready
//   login1 Inhibit what=.. who=.. why=.. mode=.. sender=..    (returns one end of a pipe)
//   login1 released                                           (every copy of that end closed)
//   screensaver Inhibit application=.. reason=.. cookie=N sender=..
//   screensaver UnInhibit cookie=N sender=..
//   status inhibitors=N cookies=N caller=YES|NO               (caller: the last Inhibit
//                                                              sender is still on the bus)
//   caller gone                                               (the last Inhibit sender has
//                                                              left the bus)
// Commands on stdin: "hang login1", "hang screensaver" (take calls, never answer),
// "answer" (answer again), "status", "wait caller gone" (answers "caller gone" once the bus
// has announced the sender's departure: the daemon handles a closed connection in its own
// time, so "status" alone may still find the sender). End of input ends the program.
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Everything the bus handlers and the stdin commands share. One thread runs them all from Serve,
// so there is no lock. The handlers get its address as userdata, so it has to outlive the bus
// connection.
struct State {
    sd_bus* bus = nullptr;
    bool hangLogin1 = false;
    bool hangScreenSaver = false;
    // Calls taken while hanging, each with a reference of its own that main drops at the end.
    std::vector<sd_bus_message*> unanswered;
    // One end of a pipe for each login1 inhibitor granted; its hang-up tells that the caller has
    // let go.
    std::vector<int> inhibitorReadEnds;
    // Cookies given out and not yet returned, with the sender that got each. A call left hanging
    // adds none.
    std::map<std::uint32_t, std::string> cookies;
    std::uint32_t nextCookie = 1;
    std::string lastSender;
    bool lastSenderGone = false;
    bool waitingForCallerGone = false;
};

// Flushed line by line, because stdout to a pipe is otherwise held in a buffer while the test
// waits for the line.
void Report(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string Sender(sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    return sender != nullptr ? sender : "";
}

// Takes a call without answering it. The reference keeps the message after sd-bus drops its own,
// and the positive result says it is handled; with 0, sd-bus would go on and answer the caller
// with an error.
int Keep(State& state, sd_bus_message* m) {
    state.unanswered.push_back(sd_bus_message_ref(m));
    return 1;
}

// Reports the call before looking at the hang switch, so a test sees that it arrived even when no
// answer follows. A negative result makes sd-bus send the caller an error.
int Login1Inhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& state = *static_cast<State*>(userdata);
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) {
        return r;
    }
    Report(std::string("login1 Inhibit what=") + what + " who=" + who + " why=" + why + " mode=" + mode +
           " sender=" + Sender(m));
    if (state.hangLogin1) {
        return Keep(state, m);
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return -errno;
    }
    // The reply carries its own duplicate of the descriptor, so the local copy is closed right
    // after. Kept open, it would hold the pipe up after the caller closed its end, and "login1
    // released" would never be reported.
    r = sd_bus_reply_method_return(m, "h", ends[1]);
    ::close(ends[1]);
    state.inhibitorReadEnds.push_back(ends[0]);
    return r;
}

int ScreenSaverInhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& state = *static_cast<State*>(userdata);
    const char* application = nullptr;
    const char* reason = nullptr;
    const int r = sd_bus_message_read(m, "ss", &application, &reason);
    if (r < 0) {
        return r;
    }
    // Counted up before the hang check, so a call left unanswered uses up its number and no two
    // reported calls share one.
    const std::uint32_t cookie = state.nextCookie++;
    state.lastSender = Sender(m);
    // A new caller is on the bus; without the reset, the departure of an earlier one would answer
    // "wait caller gone" at once.
    state.lastSenderGone = false;
    Report(std::string("screensaver Inhibit application=") + application + " reason=" + reason +
           " cookie=" + std::to_string(cookie) + " sender=" + state.lastSender);
    if (state.hangScreenSaver) {
        return Keep(state, m);
    }
    state.cookies[cookie] = state.lastSender;
    return sd_bus_reply_method_return(m, "u", cookie);
}

int ScreenSaverUnInhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& state = *static_cast<State*>(userdata);
    std::uint32_t cookie = 0;
    const int r = sd_bus_message_read(m, "u", &cookie);
    if (r < 0) {
        return r;
    }
    Report("screensaver UnInhibit cookie=" + std::to_string(cookie) + " sender=" + Sender(m));
    state.cookies.erase(cookie);
    return sd_bus_reply_method_return(m, "");
}

// The wait command and the departure can come in either order, so both places call this, and
// whichever is second makes the report. Clearing the wait gives one report for each command.
void ReportCallerGoneIfAwaited(State& state) {
    if (state.waitingForCallerGone && state.lastSenderGone) {
        state.waitingForCallerGone = false;
        Report("caller gone");
    }
}

// Called for every name that changes hands on the bus, so it looks for the last Inhibit sender. An
// empty new owner means that the name has left the bus. It returns 0 to let other handlers see the
// signal too.
int NameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& state = *static_cast<State*>(userdata);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) {
        return 0;
    }
    if (!state.lastSender.empty() && state.lastSender == name && *newOwner == '\0') {
        state.lastSenderGone = true;
        ReportCallerGoneIfAwaited(state);
    }
    return 0;
}

// The signatures have to agree with what the handlers read and reply. The unprivileged flag lets
// sd-bus pass on calls from any user without a check of the caller's privileges.
const sd_bus_vtable kLogin1[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", Login1Inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kScreenSaver[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ss", "u", ScreenSaverInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("UnInhibit", "u", "", ScreenSaverUnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Asks the bus daemon itself and does not rely on the departure signal seen so far. When the call
// fails, hasOwner stays 0 and the status says NO. Unreferencing a null reply is allowed.
bool SenderOnBus(State& state) {
    if (state.lastSender.empty()) {
        return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int hasOwner = 0;
    const int r = sd_bus_call_method(state.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                                     state.lastSender.c_str());
    if (r >= 0) {
        sd_bus_message_read(reply, "b", &hasOwner);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return hasOwner != 0;
}

// False at end of input.
bool HandleCommand(State& state) {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, stdin) == nullptr) {
        return false;
    }
    const std::string command(buffer, std::strcspn(buffer, "\n"));
    if (command == "hang login1") {
        state.hangLogin1 = true;
    } else if (command == "hang screensaver") {
        state.hangScreenSaver = true;
    } else if (command == "answer") {
        // Holds for calls from now on; those already kept stay unanswered.
        state.hangLogin1 = state.hangScreenSaver = false;
    } else if (command == "wait caller gone") {
        // Returns without an "ok" line, since the tester reads one line per command and expects
        // "caller gone" as that line, now or later.
        state.waitingForCallerGone = true;
        ReportCallerGoneIfAwaited(state);
        return true;
    } else if (command == "status") {
        Report("status inhibitors=" + std::to_string(state.inhibitorReadEnds.size()) +
               " cookies=" + std::to_string(state.cookies.size()) + " caller=" + (SenderOnBus(state) ? "YES" : "NO"));
        return true;
    }
    // Tells the tester that the switch is set, so that a call made after reading this meets it.
    Report("ok " + command);
    return true;
}

int Serve(State& state) {
    // Without a buffer, input not yet read stays where poll can see it. With one, fgets could take
    // in two commands at once, and the second would lie unnoticed until more input came.
    setvbuf(stdin, nullptr, _IONBF, 0);
    for (;;) {
        int r;
        // Each call handles at most one message, so it repeats until nothing is left. Messages
        // already read into sd-bus's queue do not make the descriptor readable, and poll would
        // sleep on them.
        while ((r = sd_bus_process(state.bus, nullptr)) > 0) {
        }
        if (r < 0) {
            return 1;
        }
        // Built anew each round, because the wanted bus events and the open pipes change. Entry 0
        // is the bus, 1 is stdin, and the pipes start at 2.
        std::vector<pollfd> fds{{sd_bus_get_fd(state.bus), static_cast<short>(sd_bus_get_events(state.bus)), 0},
                                {0, POLLIN, 0}};
        for (const int fd : state.inhibitorReadEnds) {
            // No events are asked for: poll reports a hang-up regardless.
            fds.push_back({fd, 0, 0});
        }
        // After an interrupting signal the revents are still the zeros set above, so the round
        // does nothing and starts over.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            return 1;
        }
        // A hang-up counts as well, so that a closed stdin reaches fgets and ends the loop.
        if ((fds[1].revents & (POLLIN | POLLHUP)) != 0 && !HandleCommand(state)) {
            return 0;
        }
        // Walks the poll list and not inhibitorReadEnds, from which entries are erased on the way.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLHUP) != 0) {
                ::close(fds[i].fd);
                std::erase(state.inhibitorReadEnds, fds[i].fd);
                Report("login1 released");
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: FakeInhibitServices <bus address>\n");
        return 2;
    }
    State state;
    // The chain stops at the first failure. Objects and the signal match come before the names, so
    // whoever finds a name on the bus also finds its methods.
    if (sd_bus_new(&state.bus) < 0 || sd_bus_set_address(state.bus, argv[1]) < 0 ||
        sd_bus_set_bus_client(state.bus, 1) < 0 || sd_bus_start(state.bus) < 0 ||
        sd_bus_add_object_vtable(state.bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 kLogin1, &state) < 0 ||
        sd_bus_add_object_vtable(state.bus, nullptr, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                 kScreenSaver, &state) < 0 ||
        sd_bus_match_signal(state.bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged", NameOwnerChanged, &state) < 0 ||
        sd_bus_request_name(state.bus, "org.freedesktop.login1", 0) < 0 ||
        sd_bus_request_name(state.bus, "org.freedesktop.ScreenSaver", 0) < 0) {
        std::fprintf(stderr, "FakeInhibitServices: cannot serve on %s\n", argv[1]);
        return 1;
    }
    // Printed once both names are held; the tester waits for it before making calls.
    Report("ready");
    const int result = Serve(state);
    for (sd_bus_message* m : state.unanswered) {
        sd_bus_message_unref(m);
    }
    for (const int fd : state.inhibitorReadEnds) {
        ::close(fd);
    }
    // Sends replies still queued before it closes the connection.
    sd_bus_flush_close_unref(state.bus);
    return result;
}

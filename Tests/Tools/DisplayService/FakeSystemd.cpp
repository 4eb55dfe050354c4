// A stand-in for the systemd manager on a private bus, knowing one unit, for the tests of the
// service's systemd backend. Usage: FakeSystemd <bus address> <unit folder>
// The unit is loaded when its file is in the unit folder at a LoadUnit (while not loaded) or a
// Reload. A start goes through "activating" for one ActiveState read, then ends as chosen.
// Reports on stdout, one line each:
//   ready
//   Reload file=yes|no                                       (the unit file present)
//   EnableUnitFiles <names> runtime=0|1 force=0|1 file=yes|no
//   DisableUnitFiles <names> runtime=0|1
//   StartUnit <name> <mode>
//   StopUnit <name> <mode>
// Commands on stdin, each answered "ok <command>":
//   state <ActiveState>                  set the unit's state
//   on-start active|exit <N>|killed|never  how the next starts end (active by default)
//   on-stop hang                          stops stay "deactivating"
//   fail <Method> <D-Bus error name>      that method answers with the error from now on
//   sync                                  answered "sync" alone: every call before it is reported
// End of input ends the program.
#include <poll.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

namespace {

constexpr char kUnitName[] = "PondrellScreenDisplay.service";
// The object path of kUnitName, with its dot escaped as _2e (the hex code of '.'), so both
// constants have to change together.
constexpr char kUnitPath[] = "/org/freedesktop/systemd1/unit/PondrellScreenDisplay_2eservice";
// Both starts and stops answer with this path, but no object is served there, so a client has to
// follow a job through ActiveState.
constexpr char kJobPath[] = "/org/freedesktop/systemd1/job/1";
constexpr int kExited = 1;  // CLD_EXITED
constexpr int kKilled = 2;  // CLD_KILLED

// The one instance lives in main and is the userdata of all three vtables. Bus calls and stdin
// commands change it from the same thread, so it needs no lock.
struct State {
    std::string unitFile;
    bool loaded = false;
    std::string activeState = "inactive";
    int execMainCode = 0;
    int execMainStatus = 0;
    // Holds the whole choice, such as "exit 5", and is parsed only when a start settles.
    std::string onStart = "active";
    bool stopHangs = false;
    // From method name to D-Bus error name. No command removes an entry, so a failure lasts until
    // the program ends.
    std::map<std::string, std::string> failures;
};

void Report(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    // Stdout to a pipe is block-buffered, so without the flush a test waiting for the line would
    // hang.
    std::fflush(stdout);
}

bool UnitFileExists(const State& state) { return ::access(state.unitFile.c_str(), F_OK) == 0; }

const char* YesNo(bool value) { return value ? "yes" : "no"; }

// Answers with the chosen error when the method is set to fail; 0 when it is not.
int Failure(const State& state, sd_bus_message* m) {
    const auto failure = state.failures.find(sd_bus_message_get_member(m));
    if (failure == state.failures.end()) return 0;
    // This sends the error reply itself. The 1 then tells the handler to stop and sd-bus that the
    // call was answered. Handlers ask before they report, so a call set to fail leaves no line on
    // stdout.
    const int r = sd_bus_reply_method_errorf(m, failure->second.c_str(), "%s refused", failure->first.c_str());
    return r < 0 ? r : 1;
}

// Joins an array of strings with commas, "a" and "b" giving "a,b". The outcome goes into r,
// negative on failure, because the return value is taken by the text.
std::string ReadNames(sd_bus_message* m, int& r) {
    std::string names;
    r = sd_bus_message_enter_container(m, 'a', "s");
    if (r < 0) return names;
    const char* name = nullptr;
    while ((r = sd_bus_message_read(m, "s", &name)) > 0) names += (names.empty() ? "" : ",") + std::string(name);
    // The read ends with 0 at the end of the array. The container must be left before the caller
    // can read the flags that follow it.
    if (r >= 0) r = sd_bus_message_exit_container(m);
    return names;
}

int LoadUnit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& state = *static_cast<State*>(userdata);
    if (const int failed = Failure(state, m); failed != 0) return failed;
    const char* name = nullptr;
    if (const int r = sd_bus_message_read(m, "s", &name); r < 0) return r;
    if (std::strcmp(name, kUnitName) != 0) {
        // Fills in the error and returns a negative errno, which sd-bus turns into the error
        // reply.
        return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not known here.", name);
    }
    // A loaded unit stays loaded even if its file goes; only a Reload looks again. The path is
    // returned without a file too, and LoadState then says "not-found".
    if (!state.loaded) state.loaded = UnitFileExists(state);
    return sd_bus_reply_method_return(m, "o", kUnitPath);
}

int Reload(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& state = *static_cast<State*>(userdata);
    if (const int failed = Failure(state, m); failed != 0) return failed;
    state.loaded = UnitFileExists(state);
    Report(std::string("Reload file=") + YesNo(state.loaded));
    return sd_bus_reply_method_return(m, "");
}

int EnableUnitFiles(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& state = *static_cast<State*>(userdata);
    if (const int failed = Failure(state, m); failed != 0) return failed;
    int r = 0;
    const std::string names = ReadNames(m, r);
    // sd-bus reads a D-Bus boolean into an int, so a bool here would be overwritten past its end.
    int runtime = 0;
    int force = 0;
    if (r < 0 || (r = sd_bus_message_read(m, "bb", &runtime, &force)) < 0) return r;
    Report("EnableUnitFiles " + names + " runtime=" + std::to_string(runtime) + " force=" + std::to_string(force) +
           " file=" + YesNo(UnitFileExists(state)));
    // The 1 is the boolean, and the 0 is the element count of an empty list of changes.
    return sd_bus_reply_method_return(m, "ba(sss)", 1, 0);
}

int DisableUnitFiles(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& state = *static_cast<State*>(userdata);
    if (const int failed = Failure(state, m); failed != 0) return failed;
    int r = 0;
    const std::string names = ReadNames(m, r);
    int runtime = 0;
    if (r < 0 || (r = sd_bus_message_read(m, "b", &runtime)) < 0) return r;
    Report("DisableUnitFiles " + names + " runtime=" + std::to_string(runtime));
    return sd_bus_reply_method_return(m, "a(sss)", 0);
}

// StartUnit and StopUnit: reports the name and mode; 0 when the job may go ahead.
int ReadJob(sd_bus_message* m, const State& state, sd_bus_error* error) {
    const char* name = nullptr;
    const char* mode = nullptr;
    if (const int r = sd_bus_message_read(m, "ss", &name, &mode); r < 0) return r;
    // Reported before the check, so a start or stop of an unknown or unloaded unit still shows up
    // on stdout.
    Report(std::string(sd_bus_message_get_member(m)) + " " + name + " " + mode);
    if (std::strcmp(name, kUnitName) != 0 || !state.loaded) {
        return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", name);
    }
    return 0;
}

int StartUnit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& state = *static_cast<State*>(userdata);
    if (const int failed = Failure(state, m); failed != 0) return failed;
    if (const int r = ReadJob(m, state, error); r != 0) return r;
    // Starting an active unit changes nothing. From any other state the start waits in
    // "activating" for Settle to decide the outcome.
    if (state.activeState != "active") state.activeState = "activating";
    return sd_bus_reply_method_return(m, "o", kJobPath);
}

int StopUnit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& state = *static_cast<State*>(userdata);
    if (const int failed = Failure(state, m); failed != 0) return failed;
    if (const int r = ReadJob(m, state, error); r != 0) return r;
    // A unit that is inactive or failed has nothing to stop, so "failed" survives a StopUnit.
    if (state.activeState != "inactive" && state.activeState != "failed") state.activeState = "deactivating";
    return sd_bus_reply_method_return(m, "o", kJobPath);
}

// A read of a passing state settles it, so a poller sees it exactly once.
void Settle(State& state) {
    if (state.activeState == "activating") {
        // With "exit 3" the unit becomes failed with code kExited and status 3. "never" matches no
        // branch, so the unit stays activating through every read.
        std::istringstream outcome(state.onStart);
        std::string how;
        outcome >> how;
        if (how == "active") {
            state.activeState = "active";
        } else if (how == "exit") {
            state.activeState = "failed";
            state.execMainCode = kExited;
            outcome >> state.execMainStatus;
        } else if (how == "killed") {
            state.activeState = "failed";
            state.execMainCode = kKilled;
            // For a killed process the status is the signal number, not an exit code.
            state.execMainStatus = SIGKILL;
        }
    } else if (state.activeState == "deactivating" && !state.stopHangs) {
        state.activeState = "inactive";
        state.execMainCode = kExited;
        state.execMainStatus = 0;
    }
}

int GetLoadState(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                 sd_bus_error*) {
    const auto& state = *static_cast<State*>(userdata);
    return sd_bus_message_append(reply, "s", state.loaded ? "loaded" : "not-found");
}

int GetActiveState(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                   sd_bus_error*) {
    auto& state = *static_cast<State*>(userdata);
    // Copied before settling, so the reply carries the passing state: after a start the first read
    // gives "activating" and the second "active".
    const std::string current = state.activeState;
    Settle(state);
    return sd_bus_message_append(reply, "s", current.c_str());
}

int GetExecMain(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                sd_bus_error*) {
    const auto& state = *static_cast<State*>(userdata);
    // Serves both properties, told apart by the name sd-bus passes in.
    return sd_bus_message_append(
        reply, "i", std::strcmp(property, "ExecMainCode") == 0 ? state.execMainCode : state.execMainStatus);
}

// The signatures must match what the handlers read and append: "asbb" is the name list, then
// runtime and force. Without the unprivileged flag sd-bus would check the caller's privileges
// before running a method.
const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", LoadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Reload", "", "", Reload, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", EnableUnitFiles, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("DisableUnitFiles", "asb", "a(sss)", DisableUnitFiles, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", StartUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", StopUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// No property is flagged as emitting changes and no signal is sent, so clients must poll.
const sd_bus_vtable kUnit[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LoadState", "s", GetLoadState, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", GetActiveState, 0, 0),
    SD_BUS_VTABLE_END,
};

// Sits on the same object path as kUnit, under the Service interface.
const sd_bus_vtable kService[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ExecMainCode", "i", GetExecMain, 0, 0),
    SD_BUS_PROPERTY("ExecMainStatus", "i", GetExecMain, 0, 0),
    SD_BUS_VTABLE_END,
};

// False at end of input.
bool HandleCommand(State& state) {
    // A command line has to fit in 511 characters with its newline; a longer one would be read as
    // two commands.
    char buffer[512];
    if (std::fgets(buffer, sizeof buffer, stdin) == nullptr) return false;
    const std::string command(buffer, std::strcspn(buffer, "\n"));
    std::istringstream words(command);
    std::string verb;
    words >> verb;
    if (verb == "sync") {
        Report("sync");
        return true;
    }
    if (verb == "state") {
        words >> state.activeState;
    } else if (verb == "on-start") {
        // Keeps everything after the verb and one space, so "on-start exit 5" stores "exit 5" with
        // its number.
        state.onStart = command.substr(verb.size() + 1);
    } else if (verb == "on-stop") {
        // Whatever follows the verb is ignored, and no command turns the hang off again.
        state.stopHangs = true;
    } else if (verb == "fail") {
        std::string method;
        std::string error;
        words >> method >> error;
        state.failures[method] = error;
    }
    Report("ok " + command);
    return true;
}

int Serve(State& state, sd_bus* bus) {
    // Unbuffered, because fgets could otherwise draw several lines into stdio's buffer, where poll
    // on the descriptor would not see them.
    setvbuf(stdin, nullptr, _IONBF, 0);
    for (;;) {
        int r;
        // Runs until nothing is left to process: sd-bus may hold messages it has already read from
        // the socket, and poll would not wake for those.
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) return 1;
        pollfd fds[] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {0, POLLIN, 0}};
        // After an interrupted poll both revents are still 0 from the initialiser, so the loop
        // simply goes round again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return 1;
        // A closed pipe may show only POLLHUP, so that also leads to fgets, which then finds the
        // end of input.
        if ((fds[1].revents & (POLLIN | POLLHUP)) != 0 && !HandleCommand(state)) return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: FakeSystemd <bus address> <unit folder>\n");
        return 2;
    }
    State state;
    state.unitFile = std::string(argv[2]) + "/" + kUnitName;
    sd_bus* bus = nullptr;
    // Order matters: address and bus-client mode are set before the start, and the name is
    // requested last, so whoever sees the name on the bus finds the objects in place.
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                 kManager, &state) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, kUnitPath, "org.freedesktop.systemd1.Unit", kUnit, &state) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, kUnitPath, "org.freedesktop.systemd1.Service", kService, &state) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) < 0) {
        std::fprintf(stderr, "FakeSystemd: cannot serve on %s\n", argv[1]);
        return 1;
    }
    Report("ready");
    const int result = Serve(state, bus);
    // Sends replies still queued before the connection closes.
    sd_bus_flush_close_unref(bus);
    return result;
}

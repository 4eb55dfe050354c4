// SessionManagerProbe: an X session manager (XSMP over ICE) for tests.
//
// Listens on the local transport only, writes a fresh MIT-MAGIC-COOKIE-1 for it to the file
// $ICEAUTHORITY names (which must be set; clients find it there), prints
// "ready <SESSION_MANAGER value>", then reports what clients do:
//   "registered <client id>", "interact-request <dialog type>" (answered with Interact),
//   "interact-done cancel-shutdown=<0/1>", "save-yourself-done success=<0/1>",
//   "save-yourself-request", "closed <client id>"
// and answers one command per stdin line, sent to the last registered client:
//   save      SaveYourself(both, shutdown, interact any, not fast): "save sent"
//   cancel    ShutdownCancelled: "cancel sent"
//   die       Die: "die sent"
// Ends on SIGTERM, SIGINT or the end of stdin. Failures print "error <text>".
#include <X11/ICE/ICElib.h>
#include <X11/ICE/ICEutil.h>
#include <X11/SM/SMlib.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Common/SignalDescriptor.h"

namespace {

// In bytes; the generated cookie and the entries that describe it must agree on it.
constexpr int kCookieLength = 16;
constexpr const char* kCookieAuth = "MIT-MAGIC-COOKIE-1";

// Flushes after each line, since stdout into a pipe is block buffered and a test waiting for a
// line such as "ready" would otherwise not see it.
void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The ICE and SM libraries hand out strings from malloc, so they must go back through free, not
// delete.
struct FreeC {
    void operator()(void* memory) const { std::free(memory); }
};
using CString = std::unique_ptr<char, FreeC>;

// Owns the array of listeners that ICE allocates. The pointers that At returns belong to it and
// end with it, so whoever keeps them must not outlive this object.
class ListenObjects {
public:
    ~ListenObjects() {
        // Nothing is freed when Listen was not called or failed before an array was set.
        if (objects_ != nullptr) IceFreeListenObjs(count_, objects_);
    }
    bool Listen() {
        char error[256] = {};
        if (IceListenForConnections(&count_, &objects_, sizeof error, error) == 0) {
            Say(std::string("error cannot listen: ") + error);
            return false;
        }
        return true;
    }
    int Count() const { return count_; }
    IceListenObj At(int i) const { return objects_[i]; }

private:
    int count_ = 0;
    IceListenObj* objects_ = nullptr;
};

// Runs the server side of the session protocol on one thread. Start prepares the listeners and
// cookies; then the caller loops over Descriptors, poll and Handle. Handle lets ICE process
// messages, which in turn calls the static callbacks below. Those callbacks print the events, and
// Command sends to the client that RegisterClient remembered.
class SessionManager {
public:
    // The order matters: the protocol is set up before listening, and the cookies are in the file
    // before "ready" is printed, because a client started on that line looks them up at once. On
    // false the caller has to give up.
    bool Start() {
        const char* authFile = std::getenv("ICEAUTHORITY");
        if (authFile == nullptr || *authFile == '\0') {
            Say("error ICEAUTHORITY must name the file for the session's cookies");
            return false;
        }
        // ICE's default handler exits the process on an I/O error. This one returns, so a lost
        // connection comes back to Process as a status instead.
        IceSetIOErrorHandler([](IceConn) {});
        char error[256] = {};
        // The this pointer comes back as data in NewClient, so the object must stay at its address
        // while connections are served. The null argument means no host-based authentication;
        // clients have to show a cookie.
        if (SmsInitialize("Pondrell", "1.0", &SessionManager::NewClient, this, nullptr, sizeof error, error) == 0) {
            Say(std::string("error SmsInitialize: ") + error);
            return false;
        }
        if (!listeners_.Listen()) return false;
        // Only the local socket is offered; the others stop listening at once.
        for (int i = 0; i < listeners_.Count(); ++i) {
            const CString id(IceGetListenConnectionString(listeners_.At(i)));
            if (id && std::strncmp(id.get(), "local/", 6) == 0) {
                local_.push_back(listeners_.At(i));
            } else {
                // Only shut down, not closed: the listen object still belongs to listeners_, which
                // frees the whole array at the end.
                shutdown(IceGetListenConnectionNumber(listeners_.At(i)), SHUT_RDWR);
            }
        }
        if (local_.empty()) {
            Say("error no local transport");
            return false;
        }
        if (!Authorise(authFile)) return false;
        // Joins the local addresses into the single value that clients take as SESSION_MANAGER.
        const CString ids(IceComposeNetworkIdList(static_cast<int>(local_.size()), local_.data()));
        Say(std::string("ready ") + (ids ? ids.get() : ""));
        return true;
    }

    // The descriptors to wait on: the local listeners, then each connection.
    std::vector<pollfd> Descriptors() const {
        std::vector<pollfd> fds;
        for (IceListenObj listener : local_) fds.push_back({IceGetListenConnectionNumber(listener), POLLIN, 0});
        for (IceConn connection : connections_) fds.push_back({IceConnectionNumber(connection), POLLIN, 0});
        return fds;
    }

    // Expects the descriptors exactly in the order Descriptors gave them, with no change to local_
    // or connections_ in between, because the position alone tells which object is meant. With one
    // listener, entry 0 is that listener and entry 2 is connections_[1].
    void Handle(const std::vector<pollfd>& fds) {
        std::vector<IceConn> ready;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event counts, including an error or hang-up, so that a dead connection reaches
            // Process and is not polled again and again.
            if (fds[i].revents == 0) continue;
            if (i < local_.size()) {
                Accept(local_[i]);
            } else {
                // Collected first and processed after the loop, because Process may erase from
                // connections_ and shift the positions still to be looked up.
                ready.push_back(connections_[i - local_.size()]);
            }
        }
        for (IceConn connection : ready) Process(connection);
    }

    // Takes one line without its newline. It confirms only that the message was handed to the
    // library; the client's reaction shows up later through the callbacks.
    void Command(const std::string& line) {
        if (client_ == nullptr) {
            Say("error no client");
        } else if (line == "save") {
            // The arguments are the kind of save, shutdown, the interaction allowed and fast. With
            // SmInteractStyleAny the client may ask to show a dialog, which leads to the interact
            // callbacks.
            SmsSaveYourself(client_, SmSaveBoth, True, SmInteractStyleAny, False);
            Say("save sent");
        } else if (line == "cancel") {
            SmsShutdownCancelled(client_);
            Say("cancel sent");
        } else if (line == "die") {
            SmsDie(client_);
            Say("die sent");
        } else {
            Say("error unknown command " + line);
        }
    }

private:
    // Makes one cookie, appends it to the authority file for the clients and registers the same
    // cookie with ICE for this side. Both must hold the same bytes or clients are turned away.
    bool Authorise(const char* authFile) {
        const CString cookie(IceGenerateMagicCookie(kCookieLength));
        if (!cookie) return false;
        std::vector<std::string> ids;
        for (IceListenObj listener : local_) ids.emplace_back(CString(IceGetListenConnectionString(listener)).get());
        std::vector<IceAuthDataEntry> entries;
        // The ids are complete before the entries take pointers into them; a later emplace_back
        // could move the strings and leave those pointers stale.
        for (std::string& id : ids) {
            // ICE authenticates the connection and XSMP the protocol on top of it, each with its
            // own entry, so two local listeners give four entries.
            for (const char* protocol : {"ICE", "XSMP"}) {
                entries.push_back({const_cast<char*>(protocol), id.data(), const_cast<char*>(kCookieAuth),
                                   kCookieLength, cookie.get()});
            }
        }
        // Makes up to 10 tries, 2 seconds apart, and treats a lock older than 600 seconds as left
        // behind.
        if (IceLockAuthFile(authFile, 10, 2, 600) != IceAuthLockSuccess) {
            Say(std::string("error cannot lock ") + authFile);
            return false;
        }
        // A newly created file gets no group or other access, as it holds a secret. The mask
        // applies to the whole process, so it is put back right after the open. Append mode keeps
        // entries already in the file.
        const mode_t previous = umask(077);
        FILE* file = std::fopen(authFile, "ab");
        umask(previous);
        bool written = file != nullptr;
        for (IceAuthDataEntry& entry : entries) {
            IceAuthFileEntry fileEntry{entry.protocol_name, 0, nullptr, entry.network_id, entry.auth_name,
                                       entry.auth_data_length, entry.auth_data};
            // After a failed open or write the && skips the remaining entries, so the null file is
            // not used.
            written = written && IceWriteAuthFileEntry(file, &fileEntry) != 0;
        }
        // fclose stands first so that it runs even after a failed write; its own result counts
        // because buffered data may fail only then.
        if (file != nullptr) written = std::fclose(file) == 0 && written;
        IceUnlockAuthFile(authFile);
        if (!written) {
            Say(std::string("error cannot write ") + authFile);
            return false;
        }
        IceSetPaAuthData(static_cast<int>(entries.size()), entries.data());
        return true;
    }

    // Accepting only begins the ICE handshake. Its remaining messages, and a rejection for a wrong
    // cookie, are handled in Process. A failed accept is dropped without a line of output.
    void Accept(IceListenObj listener) {
        IceAcceptStatus status = IceAcceptFailure;
        IceConn connection = IceAcceptConnection(listener, &status);
        if (connection == nullptr || status != IceAcceptSuccess) return;
        connections_.push_back(connection);
    }

    void Process(IceConn connection) {
        const IceProcessMessagesStatus status = IceProcessMessages(connection, nullptr, nullptr);
        const bool rejected = IceConnectionStatus(connection) == IceConnectRejected;
        if (status == IceProcessMessagesSuccess && !rejected) return;
        if (status != IceProcessMessagesConnectionClosed) {
            // Without negotiation the connection closes at once instead of first asking the other
            // side whether it agrees.
            IceSetShutdownNegotiation(connection, False);
            IceCloseConnection(connection);
        }
        // Takes it out of the next Descriptors call.
        std::erase(connections_, connection);
    }

    // Called by the library for each new client, before it registers. It fills in the callbacks,
    // each with self as its data, and sets a mask bit for each one filled in; a callback added
    // here needs its bit in the mask too. Returning 1 accepts the client.
    static Status NewClient(SmsConn, SmPointer data, unsigned long* mask, SmsCallbacks* callbacks,
                            char** /*failure*/) {
        auto* self = static_cast<SessionManager*>(data);
        std::memset(callbacks, 0, sizeof *callbacks);
        callbacks->register_client = {&SessionManager::RegisterClient, self};
        // Permission is given at once, with no queue, so several clients may be allowed to
        // interact at the same time.
        callbacks->interact_request = {[](SmsConn conn, SmPointer, int dialog) {
                                           Say("interact-request " + std::to_string(dialog));
                                           SmsInteract(conn);
                                       },
                                       self};
        callbacks->interact_done = {[](SmsConn, SmPointer, Bool cancel) {
                                        Say("interact-done cancel-shutdown=" + std::to_string(cancel ? 1 : 0));
                                    },
                                    self};
        callbacks->save_yourself_request = {
            [](SmsConn, SmPointer, int, Bool, int, Bool, Bool) { Say("save-yourself-request"); }, self};
        // Phase 2 is granted to the asking client straight away, without waiting for other clients
        // to finish their saves.
        callbacks->save_yourself_phase2_request = {[](SmsConn conn, SmPointer) { SmsSaveYourselfPhase2(conn); }, self};
        callbacks->save_yourself_done = {[](SmsConn, SmPointer, Bool success) {
                                             Say("save-yourself-done success=" + std::to_string(success ? 1 : 0));
                                         },
                                         self};
        callbacks->close_connection = {&SessionManager::CloseConnection, self};
        // The properties and their array belong to the callback, which must free them. Nothing is
        // stored, which is why get_properties answers with an empty list.
        callbacks->set_properties = {[](SmsConn, SmPointer, int count, SmProp** properties) {
                                         for (int i = 0; i < count; ++i) SmFreeProperty(properties[i]);
                                         std::free(properties);
                                     },
                                     self};
        callbacks->delete_properties = {[](SmsConn, SmPointer, int count, char** names) {
                                            for (int i = 0; i < count; ++i) std::free(names[i]);
                                            std::free(names);
                                        },
                                        self};
        callbacks->get_properties = {[](SmsConn conn, SmPointer) { SmsReturnProperties(conn, 0, nullptr); }, self};
        *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
                SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask |
                SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask |
                SmsGetPropertiesProcMask;
        return 1;
    }

    // The library passes ownership of previousId, which is null for a client without an earlier
    // session. It is not reused: a returning client gets a new ID as well. Returning 0 refuses the
    // registration. A later client replaces the earlier one as the target of commands.
    static Status RegisterClient(SmsConn client, SmPointer data, char* previousId) {
        std::free(previousId);
        const CString id(SmsGenerateClientID(client));
        if (!id || SmsRegisterClientReply(client, id.get()) == 0) return 0;
        static_cast<SessionManager*>(data)->client_ = client;
        Say(std::string("registered ") + id.get());
        return 1;
    }

    // Runs inside the IceProcessMessages call made by Process, which then drops the connection
    // from connections_.
    static void CloseConnection(SmsConn client, SmPointer data, int count, char** reasons) {
        auto* self = static_cast<SessionManager*>(data);
        SmFreeReasons(count, reasons);
        const CString id(SmsClientID(client));
        Say(std::string("closed ") + (id ? id.get() : ""));
        // If another client registered since, that one stays the target of commands.
        if (self->client_ == client) self->client_ = nullptr;
        // The ID and the ICE connection are fetched before SmsCleanUp, because that call frees
        // client.
        IceConn connection = SmsGetIceConnection(client);
        SmsCleanUp(client);
        IceSetShutdownNegotiation(connection, False);
        IceCloseConnection(connection);
    }

    ListenObjects listeners_;
    // Borrowed from listeners_, which is declared first and so is destroyed last.
    std::vector<IceListenObj> local_;
    std::vector<IceConn> connections_;
    SmsConn client_ = nullptr;
};

}  // namespace

int main() {
    // A client that goes away mid-message must not end the probe.
    signal(SIGPIPE, SIG_IGN);
    Tools::SignalDescriptor signals;
    SessionManager manager;
    if (signals.Get() < 0 || !manager.Start()) return 1;
    std::string pending;
    for (;;) {
        // Built anew on each pass, since handling events adds and removes connections.
        std::vector<pollfd> fds = manager.Descriptors();
        fds.push_back({STDIN_FILENO, POLLIN, 0});
        fds.push_back({signals.Get(), POLLIN, 0});
        // A failed poll, for instance one interrupted by a signal, leaves no results to use, so
        // the wait starts over.
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        // The signal descriptor was added last and is looked at first, so a request to end wins
        // over input and client messages waiting at the same time.
        if (fds.back().revents != 0) return 0;
        // Copied before the resize drops the two extra entries; Handle would take them for
        // connections.
        const pollfd input = fds[fds.size() - 2];
        fds.resize(fds.size() - 2);
        // Client messages go before commands, so a registration that arrives together with "save"
        // is already known when the command runs.
        manager.Handle(fds);
        if (input.revents != 0) {
            char buffer[256];
            const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) return 0;
            pending.append(buffer, static_cast<std::size_t>(got));
            // One read may bring several lines or part of one. From "save\ncan" the save runs and
            // "can" stays in pending until its rest arrives; an unfinished line at the end of
            // input is not run.
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                manager.Command(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }
}

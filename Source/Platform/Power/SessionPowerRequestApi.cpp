/*
 * Holds off system sleep and the screen saver for numbered requests by calling D-Bus services
 * through sd-bus. SetRequest looks up the request's record and goes to InhibitSleep or
 * InhibitScreenSaver, which open a new connection, wait until it is ready and make one call. The
 * record then owns what keeps the hold alive, a descriptor for sleep and an open connection for
 * the screen saver, so destroying the record releases both. Failures travel up as negative errno
 * values until SetRequest or ClearRequest turns them into Win32 codes. Nothing is locked here, so
 * calls on one object must not overlap.
 */
#include "Platform/Power/BusErrors.h"
#include "Platform/Power/PowerRequestApi.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <map>
#include <new>

namespace Platform::Power {

namespace {

constexpr const char* kApplication = "Pondrell Screen";

// Flushing first sends messages still queued on the connection; a plain unref could drop them.
struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// sd-bus allocates the strings inside the error, and the destructor frees them; a copy would free
// them twice, so copying is deleted.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }
};

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    // Closes the descriptor already held before taking the other one, and leaves the source at -1
    // so that only one object closes it.
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        Reset();
        fd_ = other.fd_;
        other.fd_ = -1;
        return *this;
    }
    bool Valid() const { return fd_ >= 0; }
    void Reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

// The monotonic clock keeps deadlines unaffected when the system time is set. 5 s and 250,000,000
// ns give 5,250,000.
std::uint64_t NowUsec() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000U + static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
}

// Authentication and the Hello exchange under our own deadline: sd_bus_call would wait
// for them with the library's much longer one.
int WaitUntilReady(sd_bus* bus, std::uint64_t deadlineUsec) {
    for (;;) {
        // Positive means ready, negative is an error, and 0 means the handshake is still under
        // way.
        int r = sd_bus_is_ready(bus);
        if (r != 0) {
            return r < 0 ? r : 0;
        }
        r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            return r;
        }
        // Some work was done and more may be pending, so processing goes on without sleeping.
        if (r > 0) {
            continue;
        }
        const std::uint64_t now = NowUsec();
        if (now >= deadlineUsec) {
            return -ETIMEDOUT;
        }
        // The check above keeps this difference positive. A wait that runs out is no error here:
        // the loop goes round and the deadline check reports -ETIMEDOUT.
        r = sd_bus_wait(bus, deadlineUsec - now);
        if (r < 0) {
            return r;
        }
    }
}

using Opener = int (*)(sd_bus**);

struct Method {
    const char* destination;
    const char* path;
    const char* interface;
    const char* member;
};

constexpr Method kLogin1Inhibit{"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "Inhibit"};
constexpr Method kScreenSaverInhibit{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                     "org.freedesktop.ScreenSaver", "Inhibit"};
constexpr Method kScreenSaverUnInhibit{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                       "org.freedesktop.ScreenSaver", "UnInhibit"};

class SessionPowerRequestApi final : public IPowerRequestApi {
public:
    // sd-bus counts in microseconds, so the default of 2000 ms becomes 2,000,000. A negative
    // time-out would wrap to a huge one.
    explicit SessionPowerRequestApi(const SessionPowerOptions& options)
        : timeoutUsec_(static_cast<std::uint64_t>(options.callTimeout.count()) * 1000U) {}

    std::uint32_t CreateRequest(const std::string& reason, PowerRequestId& request) override {
        request = kNoPowerRequest;
        try {
            // nextId_ advances only after success. If copying the text runs out of memory, the
            // record already inserted stays under the same id and the next call reuses it.
            requests_[nextId_].reason = reason;
        } catch (const std::bad_alloc&) {
            return kErrorNotEnoughMemory;
        }
        request = nextId_++;
        return 0;
    }

    // Holds are not counted: setting a type that is already held succeeds without a bus call, and
    // one ClearRequest ends it.
    std::uint32_t SetRequest(PowerRequestId request, PowerRequestType type) override {
        Record* record = Find(request);
        if (record == nullptr) {
            return kErrorInvalidHandle;
        }
        const int r = type == PowerRequestType::SystemRequired ? InhibitSleep(*record) : InhibitScreenSaver(*record);
        return r < 0 ? Win32FromBusResult(r) : 0;
    }

    std::uint32_t ClearRequest(PowerRequestId request, PowerRequestType type) override {
        Record* record = Find(request);
        if (record == nullptr) {
            return kErrorInvalidHandle;
        }
        if (type == PowerRequestType::SystemRequired) {
            // Closing the descriptor is all logind needs, so this branch makes no bus call and
            // cannot fail, even when nothing was held.
            record->sleepInhibitor.Reset();
            return 0;
        }
        const int r = UninhibitScreenSaver(*record);
        return r < 0 ? Win32FromBusResult(r) : 0;
    }

    // Erasing the record closes its descriptor and its connection, which ends both holds without
    // an UnInhibit call. An unknown id is ignored.
    void CloseRequest(PowerRequestId request) override { requests_.erase(request); }

private:
    struct Record {
        std::string reason;
        // logind keeps the inhibitor until every copy of this descriptor is closed.
        UniqueFd sleepInhibitor;
        // The screen saver forgets the cookie when this connection leaves the bus.
        BusPtr screenSaverBus;
        std::uint32_t cookie = 0;
    };

    // The pointer stays valid while other requests come and go, since std::map does not move its
    // elements; only closing this request invalidates it.
    Record* Find(PowerRequestId request) {
        const auto it = requests_.find(request);
        return it == requests_.end() ? nullptr : &it->second;
    }

    int Open(Opener opener, BusPtr& bus) const {
        const std::uint64_t deadline = NowUsec() + timeoutUsec_;
        sd_bus* raw = nullptr;
        int r = opener(&raw);
        // Ownership passes on before the result is checked, so a connection that fails in a later
        // step is still closed by the caller's BusPtr.
        bus.reset(raw);
        if (r < 0) {
            return r;
        }
        r = sd_bus_set_method_call_timeout(bus.get(), timeoutUsec_);
        return r < 0 ? r : WaitUntilReady(bus.get(), deadline);
    }

    // The variadic arguments must match `types` exactly, as the compiler cannot check them: a
    // const char* for each 's', a 32-bit unsigned value for 'u'. The list is used up by this call,
    // and the caller that started it ends it.
    int CallV(sd_bus* bus, const Method& method, MessagePtr& reply, const char* types, va_list args) const {
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_call(bus, &raw, method.destination, method.path, method.interface,
                                               method.member);
        const MessagePtr call(raw);
        if (r < 0) {
            return r;
        }
        r = sd_bus_message_appendv(call.get(), types, args);
        if (r < 0) {
            return r;
        }
        BusError error;
        sd_bus_message* rawReply = nullptr;
        r = sd_bus_call(bus, call.get(), timeoutUsec_, &error.error, &rawReply);
        reply.reset(rawReply);
        return r;
    }

    int Call(sd_bus* bus, const Method& method, MessagePtr& reply, const char* types, ...) const {
        va_list args;
        va_start(args, types);
        const int r = CallV(bus, method, reply, types, args);
        va_end(args);
        return r;
    }

    // A new connection that calls `method` and reads the reply's one value of `replyType`.
    int OpenAndCall(Opener opener, BusPtr& bus, const Method& method, MessagePtr& reply, char replyType, void* value,
                    const char* types, ...) const {
        int r = Open(opener, bus);
        if (r < 0) {
            return r;
        }
        va_list args;
        va_start(args, types);
        r = CallV(bus.get(), method, reply, types, args);
        va_end(args);
        if (r < 0) {
            return r;
        }
        r = sd_bus_message_read_basic(reply.get(), replyType, value);
        // A read result of 0 means the reply held no value; it becomes -EBADMSG, which SetRequest
        // reports as 31.
        return r < 0 ? r : r == 0 ? -EBADMSG : 0;
    }

    int InhibitSleep(Record& record) const {
        if (record.sleepInhibitor.Valid()) {
            return 0;
        }
        BusPtr bus;
        MessagePtr reply;
        int fd = -1;
        // The four strings are what to inhibit, who asks, why, and the mode; "block" forbids sleep
        // for as long as the lock is held, where "delay" would only postpone it.
        const int r = OpenAndCall(sd_bus_open_system, bus, kLogin1Inhibit, reply, 'h', &fd, "ssss", "sleep:idle",
                                  kApplication, record.reason.c_str(), "block");
        if (r < 0) {
            return r;
        }
        // The reply owns its descriptor and closes it with the message.
        const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (held < 0) {
            return -errno;
        }
        record.sleepInhibitor = UniqueFd(held);
        return 0;
    }

    int InhibitScreenSaver(Record& record) const {
        if (record.screenSaverBus) {
            return 0;
        }
        BusPtr bus;
        MessagePtr reply;
        std::uint32_t cookie = 0;
        const int r = OpenAndCall(sd_bus_open_user, bus, kScreenSaverInhibit, reply, 'u', &cookie, "ss", kApplication,
                                  record.reason.c_str());
        if (r < 0) {
            return r;
        }
        // The record changes only after the call succeeded, so a failed attempt leaves it not held
        // and SetRequest can be tried again.
        record.cookie = cookie;
        record.screenSaverBus = std::move(bus);
        return 0;
    }

    // The connection is closed whatever UnInhibit answers: leaving the bus drops the
    // cookie too.
    int UninhibitScreenSaver(Record& record) const {
        if (!record.screenSaverBus) {
            return 0;
        }
        // Moving the connection out empties the record at once, so the request no longer counts as
        // held even if the call below fails. The error is still returned, but a second
        // ClearRequest finds nothing and returns 0.
        const BusPtr bus = std::move(record.screenSaverBus);
        MessagePtr reply;
        return Call(bus.get(), kScreenSaverUnInhibit, reply, "u", record.cookie);
    }

    std::uint64_t timeoutUsec_;
    std::map<PowerRequestId, Record> requests_;
    // Starts at 1 because 0 is kNoPowerRequest; ids are not reused after a close, so a stale id
    // finds no record.
    PowerRequestId nextId_ = 1;
};

}  // namespace

std::unique_ptr<IPowerRequestApi> CreateSessionPowerRequestApi(const SessionPowerOptions& options) {
    return std::make_unique<SessionPowerRequestApi>(options);
}

}  // namespace Platform::Power

// Following the tray hosts (a StatusNotifier watcher, an XEmbed tray) without waiting for either.
#include "Platform/Ui/TrayHostWatch.h"

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdlib>
#include <string>
#include <utility>

#include "Platform/Ui/DBusSignalRelay.h"

namespace Screen {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
// Nothing waits for the answer; the bound only ends a question that will never be answered.
constexpr int kBusCallTimeoutMs = 2000;
// A watcher that is there but did not answer (a host still starting on a loaded machine) is
// asked again this often, this many times; its announcement will not come again.
constexpr int kUnansweredRetryMs = 1000;
constexpr int kUnansweredRetries = 30;

}  // namespace

// The question the toolkit asks once for its D-Bus tray: a watcher whose host is registered.
class TrayHostWatch::StatusNotifierSide {
public:
    StatusNotifierSide(std::function<void()> appeared, std::function<void()> answered)
        : appeared_(std::move(appeared)),
          answered_(std::move(answered)),
          bus_(QDBusConnection::sessionBus()),
          watcher_(kWatcherService, bus_,
                   QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration) {
        if (!bus_.isConnected()) {
            answeredOnce_ = true;
            return;
        }
        QObject::connect(&watcher_, &QDBusServiceWatcher::serviceRegistered, &context_, [this] {
            retriesLeft_ = kUnansweredRetries;
            Ask();
        });
        QObject::connect(&watcher_, &QDBusServiceWatcher::serviceUnregistered, &context_, [this] { Learn(false, false); });
        hostRegistered_.onSignal = [this] {
            retriesLeft_ = kUnansweredRetries;
            Learn(true, true);
        };
        hostUnregistered_.onSignal = [this] { Ask(); };
        bus_.connect(kWatcherService, kWatcherPath, kWatcherService, QStringLiteral("StatusNotifierHostRegistered"),
                     &hostRegistered_, SLOT(Relay()));
        bus_.connect(kWatcherService, kWatcherPath, kWatcherService, QStringLiteral("StatusNotifierHostUnregistered"),
                     &hostUnregistered_, SLOT(Relay()));
        retry_.setSingleShot(true);
        QObject::connect(&retry_, &QTimer::timeout, &context_, [this] { Ask(); });
        Ask();
    }

    bool HostKnown() const { return known_; }
    // Whether the watch has heard anything yet: an answer, or that there is no bus.
    bool AnsweredOnce() const { return answeredOnce_; }

private:
    // One question at a time; one asked meanwhile is asked once the answer is in, as that
    // answer may be older than what prompted it.
    void Ask() {
        if (pending_ != nullptr) {
            askAgain_ = true;
            return;
        }
        QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath,
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
        // The question must not start a watcher the bus knows how to start.
        get.setAutoStartService(false);
        pending_ = new QDBusPendingCallWatcher(bus_.asyncCall(get, kBusCallTimeoutMs), &context_);
        QObject::connect(pending_, &QDBusPendingCallWatcher::finished, &context_, [this] { Answered(); });
    }

    void Answered() {
        const QDBusMessage reply = pending_->reply();
        pending_->deleteLater();
        pending_ = nullptr;
        if (std::exchange(askAgain_, false)) {
            Ask();
            return;
        }
        if (reply.type() == QDBusMessage::ReplyMessage) {
            Learn(!reply.arguments().isEmpty() && reply.arguments().at(0).value<QDBusVariant>().variant().toBool(),
                  false);
            return;
        }
        Learn(false, false);
        const QDBusError::ErrorType error = QDBusError(reply).type();
        if ((error == QDBusError::NoReply || error == QDBusError::Timeout) && retriesLeft_ > 0) {
            --retriesLeft_;
            retry_.start(kUnansweredRetryMs);
        }
    }

    // A host that announces itself is news even when one was known: it may be a new one.
    void Learn(bool registered, bool announced) {
        const bool before = std::exchange(known_, registered);
        if (registered && (announced || !before)) appeared_();
        if (!std::exchange(answeredOnce_, true)) answered_();
    }

    std::function<void()> appeared_;
    std::function<void()> answered_;
    bool answeredOnce_ = false;
    QDBusConnection bus_;
    QDBusServiceWatcher watcher_;
    DBusSignalRelay hostRegistered_;
    DBusSignalRelay hostUnregistered_;
    QTimer retry_;
    int retriesLeft_ = kUnansweredRetries;
    bool known_ = false;
    bool askAgain_ = false;
    QObject context_;  // first to go: no handler runs once destruction began
    QDBusPendingCallWatcher* pending_ = nullptr;  // a child of context_
};

// A connection of its own to the X server, read only when it has something: a tray that takes
// the selection announces itself with a MANAGER client message to the root window, which
// this client selects, and the owner's window is watched so that its end is seen. The owner
// is learnt from replies collected as they arrive, never waited for.
class TrayHostWatch::XEmbedSide {
public:
    XEmbedSide(std::function<void()> appeared, std::function<void()> answered)
        : appeared_(std::move(appeared)), answered_(std::move(answered)) {
        // Until the owner's answer is in, nothing is known; without a server nothing will be.
        answeredOnce_ = true;
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') return;
        int screenNumber = 0;
        connection_ = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(connection_) != 0) return;
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
        if (screens.rem == 0) return;
        answeredOnce_ = false;
        root_ = screens.data->root;
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber);
        atomRequest_ = Request{
            xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()).sequence, true};
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection_);
        notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { Drain(); });
        ready_ = true;
    }

    ~XEmbedSide() {
        notifier_.reset();
        if (connection_ != nullptr) xcb_disconnect(connection_);
    }

    bool HostKnown() const { return known_; }
    bool AnsweredOnce() const { return answeredOnce_; }

private:
    struct Request {
        unsigned sequence = 0;
        bool waiting = false;
    };

    // The reply (null for an X error) once it is in; false while it is still on its way.
    template <typename Reply>
    bool Collect(Request& request, Reply*& reply) {
        if (!request.waiting) return false;
        void* raw = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(connection_, request.sequence, &raw, &error) == 0) return false;
        request.waiting = false;
        std::free(error);
        reply = static_cast<Reply*>(raw);
        return true;
    }

    // Everything the connection holds now; reading a reply may bring in events and the
    // other way round, and the notifier only sees what is still on the socket.
    void Drain() {
        if (!ready_) return;
        for (bool progress = true; progress;) {
            progress = false;
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                progress = true;
                Handle(*event);
                std::free(event);
            }
            if (xcb_intern_atom_reply_t* reply = nullptr; Collect(atomRequest_, reply)) {
                progress = true;
                selection_ = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
                std::free(reply);
                AskOwner();
                if (selection_ == XCB_ATOM_NONE) Answered();
            }
            if (xcb_get_selection_owner_reply_t* reply = nullptr; Collect(ownerRequest_, reply)) {
                progress = true;
                const xcb_window_t owner = reply != nullptr ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
                std::free(reply);
                OwnerIs(owner);
            }
        }
        if (xcb_connection_has_error(connection_) != 0) {
            // The server went away; nothing more will come.
            ready_ = false;
            known_ = false;
            notifier_->setEnabled(false);
            Answered();
        }
    }

    void Handle(const xcb_generic_event_t& event) {
        const std::uint8_t type = event.response_type & 0x7F;
        if (type == XCB_CLIENT_MESSAGE) {
            const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
            if (message.window == root_ && message.format == 32 && selection_ != XCB_ATOM_NONE &&
                message.data.data32[1] == selection_) {
                AskOwner();
            }
        } else if (type == XCB_DESTROY_NOTIFY) {
            if (reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window != watched_) return;
            watched_ = XCB_WINDOW_NONE;
            Lost();
            AskOwner();
        }
        // An X error here is a watched window already gone; the owner's next answer says so.
    }

    void AskOwner() {
        if (selection_ == XCB_ATOM_NONE) return;
        if (ownerRequest_.waiting) {
            askAgain_ = true;
            return;
        }
        ownerRequest_ = Request{xcb_get_selection_owner(connection_, selection_).sequence, true};
        xcb_flush(connection_);
    }

    // An owner counts once its window is watched: the answer after the watch was set up
    // still names it, so its destruction, which ends the ownership, will be seen.
    void OwnerIs(xcb_window_t owner) {
        if (std::exchange(askAgain_, false)) {
            AskOwner();
            return;
        }
        if (owner == XCB_WINDOW_NONE) {
            Lost();
            Answered();
            return;
        }
        if (owner != watched_) {
            watched_ = owner;
            const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            xcb_change_window_attributes(connection_, owner, XCB_CW_EVENT_MASK, &mask);
            AskOwner();
            return;
        }
        known_ = true;
        if (std::exchange(confirmed_, owner) != owner) appeared_();
        Answered();
    }

    void Answered() {
        if (!std::exchange(answeredOnce_, true)) answered_();
    }

    void Lost() {
        known_ = false;
        confirmed_ = XCB_WINDOW_NONE;
    }

    std::function<void()> appeared_;
    std::function<void()> answered_;
    bool answeredOnce_ = false;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
    Request atomRequest_;
    Request ownerRequest_;
    bool askAgain_ = false;
    xcb_window_t watched_ = XCB_WINDOW_NONE;    // the owner whose end this client is told of
    xcb_window_t confirmed_ = XCB_WINDOW_NONE;  // the owner last taken as the host
    bool known_ = false;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool ready_ = false;
};

TrayHostWatch::TrayHostWatch(std::function<void()> appeared, std::function<void()> absent)
    : statusNotifier_(std::make_unique<StatusNotifierSide>(appeared, [this] { CheckFirstAnswers(); })),
      xembed_(std::make_unique<XEmbedSide>(std::move(appeared), [this] { CheckFirstAnswers(); })),
      absent_(std::move(absent)) {
    CheckFirstAnswers();
}

void TrayHostWatch::CheckFirstAnswers() {
    if (firstAnswersIn_ || !statusNotifier_ || !xembed_) return;
    if (!statusNotifier_->AnsweredOnce() || !xembed_->AnsweredOnce()) return;
    firstAnswersIn_ = true;
    if (!HostKnown() && absent_) absent_();
}

TrayHostWatch::~TrayHostWatch() = default;

bool TrayHostWatch::HostKnown() const { return statusNotifier_->HostKnown() || xembed_->HostKnown(); }

}  // namespace Screen

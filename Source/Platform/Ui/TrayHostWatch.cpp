// Telling when a tray host appears: a StatusNotifierWatcher on the bus or an XEmbed tray.
#include "Platform/Ui/TrayHostWatch.h"

#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdlib>
#include <string>

#include "Platform/Ui/DBusSignalRelay.h"

namespace Screen {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
// A host that does not answer within this is taken as absent for now; the UI thread waits for it.
constexpr int kBusCallTimeoutMs = 500;
// A watcher that is there but did not answer (a host still starting on a loaded machine) is
// asked again this often, this many times; its later signals would not come again.
constexpr int kUnansweredRetryMs = 1000;
constexpr int kUnansweredRetries = 30;

}  // namespace

// The same test the toolkit makes once for its D-Bus tray: a watcher whose host is
// registered.
class TrayHostWatch::StatusNotifierSide {
public:
    explicit StatusNotifierSide(const std::function<void()>& appeared)
        : bus_(QDBusConnection::sessionBus()),
          watcher_(kWatcherService, bus_, QDBusServiceWatcher::WatchForRegistration) {
        if (!bus_.isConnected()) return;
        // Each announcement earns the watcher a fresh set of retries.
        const auto announced = [this, appeared] {
            retriesLeft_ = kUnansweredRetries;
            appeared();
        };
        QObject::connect(&watcher_, &QDBusServiceWatcher::serviceRegistered, &relay_, announced);
        relay_.onSignal = announced;
        retry_.setSingleShot(true);
        QObject::connect(&retry_, &QTimer::timeout, &relay_, [appeared] { appeared(); });
        bus_.connect(kWatcherService, kWatcherPath, kWatcherService, QStringLiteral("StatusNotifierHostRegistered"),
                     &relay_, SLOT(Relay()));
    }

    bool HostPresent() {
        if (!bus_.isConnected() || bus_.interface() == nullptr ||
            !bus_.interface()->isServiceRegistered(kWatcherService).value()) {
            return false;
        }
        QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath,
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
        const QDBusMessage reply = bus_.call(get, QDBus::Block, kBusCallTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            if (retriesLeft_ > 0) {
                --retriesLeft_;
                retry_.start(kUnansweredRetryMs);
            }
            return false;
        }
        return !reply.arguments().isEmpty() && reply.arguments().at(0).value<QDBusVariant>().variant().toBool();
    }

private:
    QDBusConnection bus_;
    QDBusServiceWatcher watcher_;
    DBusSignalRelay relay_;
    QTimer retry_;
    int retriesLeft_ = kUnansweredRetries;
};

// A connection of its own to the X server: a tray that takes the selection announces
// itself with a MANAGER client message to the root window, which this client selects.
class TrayHostWatch::XEmbedSide {
public:
    explicit XEmbedSide(std::function<void()> appeared) : appeared_(std::move(appeared)) {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') return;
        int screenNumber = 0;
        connection_ = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(connection_) != 0) return;
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
        if (screens.rem == 0) return;
        root_ = screens.data->root;
        selection_ = Intern("_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
        manager_ = Intern("MANAGER");
        if (selection_ == XCB_ATOM_NONE || manager_ == XCB_ATOM_NONE) return;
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

    bool HostPresent() {
        if (!ready_) return false;
        xcb_get_selection_owner_reply_t* reply =
            xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection_), nullptr);
        const bool owned = reply != nullptr && reply->owner != XCB_WINDOW_NONE;
        std::free(reply);
        // Waiting for the reply may have queued events that the notifier will not see.
        Drain();
        return owned;
    }

private:
    xcb_atom_t Intern(const std::string& name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr);
        const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }

    void Drain() {
        bool announced = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
                announced = announced || (message->window == root_ && message->type == manager_ &&
                                          message->format == 32 && message->data.data32[1] == selection_);
            }
            std::free(event);
        }
        if (xcb_connection_has_error(connection_) != 0) {
            // The server went away; nothing more will come.
            ready_ = false;
            if (notifier_) notifier_->setEnabled(false);
        }
        if (announced) appeared_();
    }

    std::function<void()> appeared_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
    xcb_atom_t manager_ = XCB_ATOM_NONE;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool ready_ = false;
};

TrayHostWatch::TrayHostWatch(std::function<void()> appeared)
    : statusNotifier_(std::make_unique<StatusNotifierSide>(appeared)),
      xembed_(std::make_unique<XEmbedSide>(std::move(appeared))) {}

TrayHostWatch::~TrayHostWatch() = default;

bool TrayHostWatch::HostPresent() { return statusNotifier_->HostPresent() || xembed_->HostPresent(); }

}  // namespace Screen

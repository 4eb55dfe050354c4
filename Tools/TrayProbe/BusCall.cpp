// The tray probe's bounded D-Bus call: a pending-call watcher, waited for on this thread's
// event loop or on a thread of its own.
#include "BusCall.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusPendingCallWatcher>
#include <QEventLoop>
#include <QTimer>

#include <thread>

namespace TrayProbe {

namespace {

// Only for a finish that is never reported: libdbus fails the call before this.
constexpr int kWaitBoundMs = kCallTimeoutMs + 2000;

// Sends the call and waits for it on the calling thread's event loop. The watcher also
// reports a call that finished before it was made.
QDBusMessage SendAndWait(const QDBusConnection& bus, const QDBusMessage& call) {
    // A failed call's report reaches the watcher from the bus's thread with these; unregistered,
    // Qt warns that it cannot make them.
    static const bool registered = [] {
        qRegisterMetaType<QDBusError>();
        qRegisterMetaType<QDBusMessage>();
        return true;
    }();
    (void)registered;
    QDBusPendingCallWatcher watcher(bus.asyncCall(call, kCallTimeoutMs));
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kWaitBoundMs, &loop, &QEventLoop::quit);
    if (!watcher.isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!watcher.isFinished()) {
        return QDBusMessage::createError(QDBusError::NoReply, QString("no answer within %1 ms").arg(kWaitBoundMs));
    }
    return watcher.reply();
}

}  // namespace

bool Reply::Unanswered() const {
    if (Ok()) return false;
    const QDBusError::ErrorType error = QDBusError(message).type();
    return error == QDBusError::NoReply || error == QDBusError::Timeout || error == QDBusError::TimedOut ||
           error == QDBusError::Disconnected;
}

Reply Call(const QString& service, const QString& path, const QString& interface, const QString& member,
           const QVariantList& arguments, Wait wait) {
    return CallOn(QDBusConnection::sessionBus(), service, path, interface, member, arguments, wait);
}

Reply CallOn(const QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
             const QString& member, const QVariantList& arguments, Wait wait) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, member);
    call.setArguments(arguments);
    Reply reply;
    if (wait == Wait::Answering) {
        reply.message = SendAndWait(bus, call);
    } else {
        // The waiting thread's own event loop takes the watcher's report; this one stays put.
        std::thread waiter([&] { reply.message = SendAndWait(bus, call); });
        waiter.join();
    }
    if (reply.message.type() != QDBusMessage::ReplyMessage) {
        reply.failure = QString("%1 on %2 %3 failed: %4 %5")
                            .arg(member, service, path, reply.message.errorName(), reply.message.errorMessage());
    }
    return reply;
}

}  // namespace TrayProbe

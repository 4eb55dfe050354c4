#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariantList>

// The tray probe's one way to call over the session bus. QtDBus's own blocking waits (Block
// and BlockWithGui) were seen to wait for ever in Qt 6.4 when the reply landed just as they
// began to wait; every call here waits through a pending-call watcher instead, bounded.
namespace TrayProbe {

// libdbus ends a call that got no answer after this long with a NoReply error.
constexpr int kCallTimeoutMs = 5000;

enum class Wait {
    // This thread's event loop runs meanwhile: the probe's watcher still answers an item that
    // asks it something at that moment.
    Answering,
    // This thread answers nothing until the reply is in, as some panels do; the wait runs on a
    // thread of its own.
    Holding,
};

struct Reply {
    QDBusMessage message;
    // Empty for a reply; otherwise "<member> on <service> <path> failed: <error name> <text>".
    QString failure;

    bool Ok() const { return failure.isEmpty(); }
    // Whether the call got no answer at all (rather than an error answer).
    bool Unanswered() const;
};

// On the session bus.
Reply Call(const QString& service, const QString& path, const QString& interface, const QString& member,
           const QVariantList& arguments = {}, Wait wait = Wait::Answering);
Reply CallOn(const QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
             const QString& member, const QVariantList& arguments = {}, Wait wait = Wait::Answering);

}  // namespace TrayProbe

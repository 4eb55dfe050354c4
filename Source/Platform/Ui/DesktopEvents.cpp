// The desktop session's events for a program without windows: setting changes and the session's end.
#include "Platform/Ui/DesktopEvents.h"

#include <QDBusConnection>
#include <QGuiApplication>

#include "Platform/Ui/DBusSignalRelay.h"

namespace Screen {

DesktopEvents::DesktopEvents(Handlers handlers)
    : handlers_(std::move(handlers)),
      appearance_(std::make_unique<DBusSignalRelay>()),
      shutdown_(std::make_unique<DBusSignalRelay>()),
      application_(std::make_unique<DBusSignalRelay>()) {
    // Only the portal's own name is heard: anyone else on the bus may send the signal.
    appearance_->onSetting = [this](const QString& group, const QString&) {
        if (group == QLatin1String("org.freedesktop.appearance") && handlers_.settingChanged) {
            handlers_.settingChanged();
        }
    };
    QDBusConnection session = QDBusConnection::sessionBus();
    if (session.isConnected()) {
        session.connect(QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
                        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"),
                        appearance_.get(), SLOT(RelaySetting(QString,QString)));
    }

    QObject::connect(qApp, &QGuiApplication::commitDataRequest, application_.get(), [this] {
        if (handlers_.queryEndSession) handlers_.queryEndSession();
    });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, application_.get(), [this] {
        if (handlers_.endSession) handlers_.endSession();
    });

    // With a session manager its requests above say it; logind's signal would come again
    // at a shutdown, after the session manager's.
    if (!qEnvironmentVariableIsEmpty("SESSION_MANAGER")) return;
    shutdown_->onBool = [this](bool starting) {
        if (starting && handlers_.endSession) handlers_.endSession();
    };
    QDBusConnection system = QDBusConnection::systemBus();
    if (system.isConnected()) {
        system.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForShutdown"),
                       shutdown_.get(), SLOT(RelayBool(bool)));
    }
}

DesktopEvents::~DesktopEvents() {
    // Connections to the relays end with them.
    application_.reset();
    shutdown_.reset();
    appearance_.reset();
}

}  // namespace Screen

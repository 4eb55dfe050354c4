#pragma once

#include <functional>

#include <QObject>
#include <QString>

namespace Screen {

// QtDBus hands a bus signal only to a slot; this object turns the slot into a function.
// Connect the signal to SLOT(Relay()) (its arguments are dropped), to SLOT(RelayBool(bool))
// or to SLOT(RelaySetting(QString,QString)) (the first two arguments).
class DBusSignalRelay final : public QObject {
    Q_OBJECT
public:
    std::function<void()> onSignal;
    std::function<void(bool)> onBool;
    std::function<void(const QString&, const QString&)> onSetting;

public slots:
    void Relay();
    void RelayBool(bool value);
    void RelaySetting(const QString& group, const QString& key);
};

}  // namespace Screen

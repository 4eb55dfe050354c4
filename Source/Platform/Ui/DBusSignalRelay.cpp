// Turning a QtDBus signal's slot into a function call.
#include "Platform/Ui/DBusSignalRelay.h"

namespace Screen {

void DBusSignalRelay::Relay() {
    if (onSignal) onSignal();
}

void DBusSignalRelay::RelayBool(bool value) {
    if (onBool) onBool(value);
}

void DBusSignalRelay::RelaySetting(const QString& group, const QString& key) {
    if (onSetting) onSetting(group, key);
}

}  // namespace Screen

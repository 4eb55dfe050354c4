// TrayProbe: a tray host on the session bus that needs no display.
//
//   TrayProbe --check   exit 0 when the session has a tray host of either kind: a
//                       StatusNotifierWatcher with a registered host, or an XEmbed tray owning
//                       the `_NET_SYSTEM_TRAY_S<n>` selection of $DISPLAY's screen; else 1
//   TrayProbe --ping <service> <seconds>
//                       reads the item's ToolTip over and over (a call the item answers on
//                       its UI thread) and prints "ping slow at-ms <steady clock> took-ms <x>"
//                       for each answer slower than 50 ms, then (after <seconds>, or once a
//                       "stop" line came on stdin) "ping calls <n> max-ms <x> median-ms <y>"
//   TrayProbe --items   "items <service>...": the items registered with the session's watcher
//   TrayProbe --updates <count>
//                       as the desktop portal, announces <count> colour scheme changes, each
//                       once the item announced its new icon for the one before (or 10 s
//                       went by), then prints "updates sent <n> seen <m> missed <k> took-ms <t>"
//   TrayProbe [--stall <ms>] [--layout-on-change] [--boxes]
//                       own org.kde.StatusNotifierWatcher (a host is always registered),
//                       (with --stall, answer nothing for that long first, as a host still
//                       starting on a loaded machine; with --layout-on-change, read the
//                       item's menu layout whenever it announces a new icon or tooltip, and
//                       answer nothing else until that read is through, as some panels do;
//                       with --boxes, also own org.a11y.Bus and send the toolkit's
//                       accessibility to the session bus itself, so that the boxes of a
//                       program started with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 can be read),
//                       print "ready", then answer one command per stdin line:
//     items             "items <service>..." (the registered items)
//     tooltip           "tooltip <title>"
//     icon              "icon <width>x<height> <hex of the first image's ARGB bytes>"
//     layout            one "entry <depth>|<label>|<enabled 0/1>|<toggle-state>|<children 0/1>" a
//                       menu entry, then "end" (after AboutToShow(0))
//     click <label>     sends Event(id, "clicked") to the entry with that label: "clicked <id>"
//     activate          sends Activate(0, 0): "activated"
//     context           sends ContextMenu(0, 0): "context asked"
//     layouts           "layouts <n> failed <f> max-ms <x>": the reads of --layout-on-change
//     scheme <n>        as the desktop portal, announces colour scheme n (0 none, 1 dark,
//                       2 light): "scheme sent"
//     shutdown          as logind on the system bus, announces PrepareForShutdown(true):
//                       "shutdown sent"
//     boxes             (--boxes) one "box <caption>|<text>" line per message box open in a
//                       program on the bus, then "end"
//     dismiss           (--boxes) presses the first button of each open box: "dismissed <n>"
// Every NewIcon signal of an item prints "newicon". Failures answer "error <text>"; a call
// that got no answer within 5 s fails and names itself. Commands are answered one at a time,
// in order, and go to the last registered item.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QEventLoop>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const QString kWatcherService = "org.kde.StatusNotifierWatcher";
const QString kWatcherPath = "/StatusNotifierWatcher";
const QString kItemInterface = "org.kde.StatusNotifierItem";
const QString kProperties = "org.freedesktop.DBus.Properties";
const QString kMenuInterface = "com.canonical.dbusmenu";

void Say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// The watcher, answered by hand so that no meta-object compiler is needed.
class Watcher final : public QDBusVirtualObject {
public:
    QStringList items;

    QString introspect(const QString&) const override {
        return "<interface name=\"org.kde.StatusNotifierWatcher\">"
               "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
               "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
               "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
               "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
               "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
               "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
               "<signal name=\"StatusNotifierItemUnregistered\"><arg type=\"s\"/></signal>"
               "<signal name=\"StatusNotifierHostRegistered\"/>"
               "</interface>";
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        if (message.interface() == kProperties) {
            if (member == "GetAll") {
                QVariantMap all{{"RegisteredStatusNotifierItems", items},
                                {"IsStatusNotifierHostRegistered", true},
                                {"ProtocolVersion", 0}};
                connection.send(message.createReply(QVariant::fromValue(all)));
                return true;
            }
            if (member == "Get" && message.arguments().size() == 2) {
                const QString name = message.arguments().at(1).toString();
                QVariant value;
                if (name == "RegisteredStatusNotifierItems") value = items;
                if (name == "IsStatusNotifierHostRegistered") value = true;
                if (name == "ProtocolVersion") value = 0;
                if (!value.isValid()) return false;
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
                return true;
            }
            return false;
        }
        if (member == "RegisterStatusNotifierItem" && !message.arguments().isEmpty()) {
            QString service = message.arguments().at(0).toString();
            // An item may give only its path; then it is the sender's.
            if (service.startsWith('/')) service = message.service();
            items.removeAll(service);
            items.append(service);
            connection.send(message.createReply());
            QDBusMessage signal = QDBusMessage::createSignal(kWatcherPath, kWatcherService, "StatusNotifierItemRegistered");
            signal << service;
            connection.send(signal);
            Say("registered " + service);
            return true;
        }
        if (member == "RegisterStatusNotifierHost") {
            connection.send(message.createReply());
            return true;
        }
        return false;
    }
};

// The accessibility bus's address and status, answered by hand: the toolkit of a program on
// this bus then connects its accessibility to this same bus.
class AccessibilityBus final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override {
        return "<interface name=\"org.a11y.Bus\">"
               "<method name=\"GetAddress\"><arg type=\"s\" direction=\"out\"/></method>"
               "</interface>"
               "<interface name=\"org.a11y.Status\">"
               "<property name=\"IsEnabled\" type=\"b\" access=\"read\"/>"
               "<property name=\"ScreenReaderEnabled\" type=\"b\" access=\"read\"/>"
               "</interface>";
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        if (member == "GetAddress") {
            connection.send(message.createReply(QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS"))));
            return true;
        }
        if (message.interface() != kProperties) return false;
        if (member == "GetAll") {
            connection.send(message.createReply(
                QVariant::fromValue(QVariantMap{{"IsEnabled", true}, {"ScreenReaderEnabled", true}})));
            return true;
        }
        if (member == "Get") {
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(true))));
            return true;
        }
        return false;
    }
};

// An item's announcements, with the item's bus name. QtDBus hands signals only to slots.
class ItemSignals final : public QObject {
    Q_OBJECT
public:
    std::function<void(const QString& item)> onNewIcon;
    std::function<void(const QString& item)> onNewToolTip;

public slots:
    void NewIcon(const QDBusMessage& message) {
        if (onNewIcon) onNewIcon(message.service());
    }
    void NewToolTip(const QDBusMessage& message) {
        if (onNewToolTip) onNewToolTip(message.service());
    }
};

// libdbus ends a call that got no answer after this long with a NoReply error.
constexpr int kCallTimeoutMs = 5000;

// By default the watcher still answers while a call to an item waits: the item may be
// asking it something at that moment.
QDBusMessage Call(const QString& service, const QString& path, const QString& interface, const QString& member,
                  const QVariantList& arguments = {}, QDBus::CallMode mode = QDBus::BlockWithGui) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, member);
    call.setArguments(arguments);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (mode != QDBus::BlockWithGui) return bus.call(call, mode, kCallTimeoutMs);
    // Not QtDBus's own BlockWithGui wait: a reply that lands just before it enters its loop is
    // never reported to that loop, which then waits for ever (seen under load). The watcher
    // also reports a call that finished before it was made.
    QDBusPendingCallWatcher watcher(bus.asyncCall(call, kCallTimeoutMs));
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    // Only for a finish that is never reported: libdbus fails the call before this.
    QTimer::singleShot(kCallTimeoutMs + 2000, &loop, &QEventLoop::quit);
    if (!watcher.isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!watcher.isFinished()) {
        return QDBusMessage::createError(QDBusError::NoReply,
                                         QString("no answer within %1 ms").arg(kCallTimeoutMs + 2000));
    }
    return watcher.reply();
}

// "<member> on <service> <path> failed: <error>", for an answer that is no reply.
QString CallFailure(const QString& service, const QString& path, const QString& member, const QDBusMessage& reply) {
    return QString("%1 on %2 %3 failed: %4 %5")
        .arg(member, service, path, reply.errorName(), reply.errorMessage());
}

QVariant Property(const QString& service, const QString& name, QDBus::CallMode mode = QDBus::BlockWithGui) {
    const QDBusMessage reply = Call(service, "/StatusNotifierItem", kProperties, "Get", {kItemInterface, name}, mode);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().at(0).value<QDBusVariant>().variant();
}

// a(iiay): the first picture.
bool ReadFirstPixmap(const QDBusArgument& argument, int& width, int& height, QByteArray& bytes) {
    argument.beginArray();
    bool found = false;
    while (!argument.atEnd()) {
        int w = 0;
        int h = 0;
        QByteArray data;
        argument.beginStructure();
        argument >> w >> h >> data;
        argument.endStructure();
        if (!found) {
            width = w;
            height = h;
            bytes = data;
            found = true;
        }
    }
    argument.endArray();
    return found;
}

struct MenuItem {
    int id = 0;
    int depth = 0;
    QVariantMap properties;
    bool hasChildren = false;
};

void ReadLayout(const QDBusArgument& argument, int depth, QList<MenuItem>& out) {
    MenuItem item;
    item.depth = depth;
    argument.beginStructure();
    argument >> item.id >> item.properties;
    const qsizetype index = out.size();
    out.append(item);
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        out[index].hasChildren = true;
        ReadLayout(child.variant().value<QDBusArgument>(), depth + 1, out);
    }
    argument.endArray();
    argument.endStructure();
}

bool Layout(const QString& service, QString& menuPath, QList<MenuItem>& items) {
    menuPath = Property(service, "Menu").value<QDBusObjectPath>().path();
    if (menuPath.isEmpty()) return false;
    Call(service, menuPath, kMenuInterface, "AboutToShow", {0});
    const QDBusMessage reply = Call(service, menuPath, kMenuInterface, "GetLayout", {0, -1, QStringList()});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return false;
    ReadLayout(reply.arguments().at(1).value<QDBusArgument>(), 0, items);
    return true;
}

void Click(const QString& service, const QString& path, const QList<MenuItem>& items, const QString& label) {
    for (const MenuItem& item : items) {
        if (item.properties.value("label").toString() != label) continue;
        Call(service, path, kMenuInterface, "Event",
             {item.id, QString("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
        Say(QString("clicked %1").arg(item.id));
        return;
    }
    Say("error no entry " + label);
}

// A signal sent under the service's name, which the receivers filter on.
void Announce(QDBusConnection bus, const QString& service, const QString& path, const QString& interface,
              const QString& member, const QVariantList& arguments) {
    if (!bus.isConnected()) {
        Say("error no bus for " + service);
        return;
    }
    if (bus.interface()->serviceOwner(service).value() != bus.baseService()) {
        bus.registerService(service);
    }
    QDBusMessage signal = QDBusMessage::createSignal(path, interface, member);
    signal.setArguments(arguments);
    bus.send(signal);
}

const QString kAccessible = "org.a11y.atspi.Accessible";
const QString kAccessibleRoot = "/org/a11y/atspi/accessible/root";

struct AccessibleNode {
    QString service;
    QString path;
};

// A call of the box walk that got no answer; `what` names it.
struct WalkFailure {
    QString what;
};

// An error answer is kept (a name on the bus without accessibility answers UnknownObject);
// no answer at all ends the walk with WalkFailure.
QDBusMessage WalkCall(const AccessibleNode& node, const QString& interface, const QString& member,
                      const QVariantList& arguments = {}) {
    QDBusMessage reply = Call(node.service, node.path, interface, member, arguments);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        const QDBusError::ErrorType error = QDBusError(reply).type();
        if (error == QDBusError::NoReply || error == QDBusError::Timeout || error == QDBusError::TimedOut ||
            error == QDBusError::Disconnected) {
            throw WalkFailure{CallFailure(node.service, node.path, member, reply)};
        }
    }
    return reply;
}

QList<AccessibleNode> Children(const AccessibleNode& node) {
    QList<AccessibleNode> children;
    const QDBusMessage reply = WalkCall(node, kAccessible, "GetChildren");
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return children;
    const QDBusArgument argument = reply.arguments().at(0).value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        AccessibleNode child;
        QDBusObjectPath path;
        argument.beginStructure();
        argument >> child.service >> path;
        argument.endStructure();
        child.path = path.path();
        children.append(child);
    }
    argument.endArray();
    return children;
}

QString RoleName(const AccessibleNode& node) {
    const QDBusMessage reply = WalkCall(node, kAccessible, "GetRoleName");
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
               ? reply.arguments().at(0).toString()
               : QString();
}

QString Name(const AccessibleNode& node) {
    const QDBusMessage reply = WalkCall(node, kProperties, "Get", {kAccessible, QString("Name")});
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
               ? reply.arguments().at(0).value<QDBusVariant>().variant().toString()
               : QString();
}

// The open message boxes of every program whose toolkit sends its accessibility here.
QList<AccessibleNode> OpenBoxes() {
    QList<AccessibleNode> boxes;
    QDBusConnection bus = QDBusConnection::sessionBus();
    const AccessibleNode daemon{"org.freedesktop.DBus", "/org/freedesktop/DBus"};
    const QDBusMessage names = WalkCall(daemon, "org.freedesktop.DBus", "ListNames");
    if (names.type() != QDBusMessage::ReplyMessage || names.arguments().isEmpty()) {
        throw WalkFailure{CallFailure(daemon.service, daemon.path, "ListNames", names)};
    }
    for (const QString& name : names.arguments().at(0).toStringList()) {
        if (!name.startsWith(':') || name == bus.baseService()) continue;
        for (const AccessibleNode& window : Children({name, kAccessibleRoot})) {
            if (RoleName(window) == "alert message") boxes.append(window);
        }
    }
    return boxes;
}

// The nodes below `node` with the role, depth first, a few levels deep.
void Find(const AccessibleNode& node, const QString& role, int depth, QList<AccessibleNode>& found) {
    if (depth == 0) return;
    for (const AccessibleNode& child : Children(node)) {
        if (RoleName(child) == role) found.append(child);
        Find(child, role, depth - 1, found);
    }
}

void WalkBoxes(const QString& command) {
    if (command == "boxes") {
        for (const AccessibleNode& box : OpenBoxes()) {
            QList<AccessibleNode> labels;
            Find(box, "label", 3, labels);
            QStringList texts;
            for (const AccessibleNode& label : labels) {
                const QString text = Name(label);
                if (!text.isEmpty()) texts.append(text);
            }
            Say("box " + Name(box) + "|" + texts.join(' '));
        }
        Say("end");
        return;
    }
    int pressed = 0;
    for (const AccessibleNode& box : OpenBoxes()) {
        QList<AccessibleNode> buttons;
        Find(box, "push button", 3, buttons);
        if (buttons.isEmpty()) continue;
        const QDBusMessage reply = WalkCall(buttons.first(), "org.a11y.atspi.Action", "DoAction", {0});
        if (reply.type() != QDBusMessage::ReplyMessage) {
            throw WalkFailure{CallFailure(buttons.first().service, buttons.first().path, "DoAction", reply)};
        }
        ++pressed;
    }
    Say(QString("dismissed %1").arg(pressed));
}

void AnswerBoxes(const QString& command) {
    try {
        WalkBoxes(command);
    } catch (const WalkFailure& failure) {
        Say("error " + failure.what);
    }
}

// The menu reads of --layout-on-change.
class LayoutReader {
public:
    // Block, not BlockWithGui: nothing else is answered until the item has answered.
    void Read(const QString& item) {
        const auto start = std::chrono::steady_clock::now();
        QString& path = menuPaths_[item];
        if (path.isEmpty()) path = Property(item, "Menu", QDBus::Block).value<QDBusObjectPath>().path();
        const QDBusMessage reply = path.isEmpty() ? QDBusMessage()
                                                  : Call(item, path, kMenuInterface, "GetLayout",
                                                         {0, -1, QStringList()}, QDBus::Block);
        ++reads_;
        if (reply.type() != QDBusMessage::ReplyMessage) ++failed_;
        slowestMs_ = std::max(
            slowestMs_, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }

    QString Summary() const {
        return QString("layouts %1 failed %2 max-ms %3").arg(reads_).arg(failed_).arg(slowestMs_, 0, 'f', 1);
    }

private:
    std::map<QString, QString> menuPaths_;
    int reads_ = 0;
    int failed_ = 0;
    double slowestMs_ = 0;
};

void Answer(const Watcher& watcher, const LayoutReader& reader, const QString& line) {
    const QString command = line.section(' ', 0, 0);
    const QString rest = line.section(' ', 1);
    if (command == "items") {
        Say("items " + watcher.items.join(' '));
        return;
    }
    if (command == "scheme") {
        Announce(QDBusConnection::sessionBus(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                 "org.freedesktop.portal.Settings", "SettingChanged",
                 {QString("org.freedesktop.appearance"), QString("color-scheme"),
                  QVariant::fromValue(QDBusVariant(rest.toUInt()))});
        Say("scheme sent");
        return;
    }
    if (command == "boxes" || command == "dismiss") {
        AnswerBoxes(command);
        return;
    }
    if (command == "layouts") {
        Say(reader.Summary());
        return;
    }
    if (command == "shutdown") {
        Announce(QDBusConnection::systemBus(), "org.freedesktop.login1", "/org/freedesktop/login1",
                 "org.freedesktop.login1.Manager", "PrepareForShutdown", {true});
        Say("shutdown sent");
        return;
    }
    if (watcher.items.isEmpty()) {
        Say("error no item");
        return;
    }
    const QString service = watcher.items.last();
    if (command == "tooltip") {
        // (sa(iiay)ss): icon name, pictures, title, text.
        const QDBusArgument argument = Property(service, "ToolTip").value<QDBusArgument>();
        QString iconName;
        QString title;
        argument.beginStructure();
        argument >> iconName;
        int w = 0;
        int h = 0;
        QByteArray ignored;
        ReadFirstPixmap(argument, w, h, ignored);
        argument >> title;
        argument.endStructure();
        Say("tooltip " + title);
    } else if (command == "icon") {
        int width = 0;
        int height = 0;
        QByteArray bytes;
        if (!ReadFirstPixmap(Property(service, "IconPixmap").value<QDBusArgument>(), width, height, bytes)) {
            Say("error no icon");
            return;
        }
        Say(QString("icon %1x%2 %3").arg(width).arg(height).arg(QString::fromLatin1(bytes.toHex())));
    } else if (command == "layout" || command == "click") {
        QString path;
        QList<MenuItem> items;
        if (!Layout(service, path, items)) {
            Say("error no menu");
            return;
        }
        if (command == "click") {
            Click(service, path, items, rest);
            return;
        }
        for (const MenuItem& item : items) {
            if (item.depth == 0) continue;  // the root
            const QString label = item.properties.value("type").toString() == "separator"
                                      ? QString("-")
                                      : item.properties.value("label").toString();
            Say(QString("entry %1|%2|%3|%4|%5")
                    .arg(item.depth)
                    .arg(label)
                    .arg(item.properties.value("enabled", true).toBool() ? 1 : 0)
                    .arg(item.properties.value("toggle-state", -1).toInt())
                    .arg(item.hasChildren ? 1 : 0));
        }
        Say("end");
    } else if (command == "activate") {
        const QDBusMessage reply = Call(service, "/StatusNotifierItem", kItemInterface, "Activate", {0, 0});
        Say(reply.type() == QDBusMessage::ReplyMessage ? "activated" : "error " + reply.errorMessage());
    } else if (command == "context") {
        const QDBusMessage reply = Call(service, "/StatusNotifierItem", kItemInterface, "ContextMenu", {0, 0});
        Say(reply.type() == QDBusMessage::ReplyMessage ? "context asked" : "error " + reply.errorMessage());
    } else {
        Say("error unknown command " + command);
    }
}

// A "stop" line on stdin; an input that ended is not read again.
bool StopAsked(bool& inputOpen) {
    if (!inputOpen) return false;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, 0) <= 0) return false;
    char buffer[64];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof(buffer));
    if (count <= 0) {
        inputOpen = false;
        return false;
    }
    return std::string(buffer, static_cast<std::size_t>(count)).find("stop") != std::string::npos;
}

int Ping(const QString& service, double seconds) {
    // Each line as it is made: a reader that gives up early still sees what was measured.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<double> times;
    bool inputOpen = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end && !StopAsked(inputOpen)) {
        const auto start = std::chrono::steady_clock::now();
        // Block, not BlockWithGui: no watcher here needs to answer meanwhile, and a reply that
        // came as the nested loop started was seen to leave it waiting for ever.
        Call(service, "/StatusNotifierItem", kProperties, "Get", {kItemInterface, QString("ToolTip")}, QDBus::Block);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (times.back() > 50) {
            std::printf("ping slow at-ms %lld took-ms %.1f\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   start.time_since_epoch())
                                                   .count()),
                        times.back());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (times.empty()) return 1;
    std::sort(times.begin(), times.end());
    std::printf("ping calls %zu max-ms %.1f median-ms %.1f\n", times.size(), times.back(), times[times.size() / 2]);
    return 0;
}

// The items registered with the session's watcher, whoever runs it.
int Items() {
    const QDBusMessage reply = Call(kWatcherService, kWatcherPath, kProperties, "Get",
                                    {kWatcherService, "RegisteredStatusNotifierItems"}, QDBus::Block);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        std::printf("error %s\n", reply.errorMessage().toUtf8().constData());
        return 1;
    }
    QStringList items = reply.arguments().at(0).value<QDBusVariant>().variant().toStringList();
    // An item may be registered as its bus name and object path.
    for (QString& item : items) item = item.section('/', 0, 0);
    std::printf("items %s\n", items.join(' ').toUtf8().constData());
    return 0;
}

// Announces colour scheme changes one after the other, each once the item has redrawn its
// icon for the one before.
int Updates(int count) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    ItemSignals itemSignals;
    bus.connect(QString(), QString(), kItemInterface, "NewIcon", &itemSignals, SLOT(NewIcon(QDBusMessage)));
    int sent = 0;
    int seen = 0;
    int missed = 0;
    QTimer bound;
    bound.setSingleShot(true);
    bound.setInterval(10000);
    const auto start = std::chrono::steady_clock::now();
    const std::function<void()> next = [&] {
        if (sent == count) {
            QCoreApplication::quit();
            return;
        }
        Announce(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                 "org.freedesktop.portal.Settings", "SettingChanged",
                 {QString("org.freedesktop.appearance"), QString("color-scheme"),
                  QVariant::fromValue(QDBusVariant(static_cast<uint>(1 + sent % 2)))});
        ++sent;
        bound.start();
    };
    itemSignals.onNewIcon = [&](const QString&) {
        if (!bound.isActive()) return;
        bound.stop();
        ++seen;
        next();
    };
    QObject::connect(&bound, &QTimer::timeout, &itemSignals, [&] {
        ++missed;
        next();
    });
    QTimer::singleShot(0, &itemSignals, next);
    QCoreApplication::exec();
    std::printf("updates sent %d seen %d missed %d took-ms %.0f\n", sent, seen, missed,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return missed == 0 ? 0 : 1;
}

bool StatusNotifierHostThere() {
    if (!QDBusConnection::sessionBus().isConnected()) return false;
    const QDBusMessage reply = Call(kWatcherService, kWatcherPath, kProperties, "Get",
                                    {kWatcherService, "IsStatusNotifierHostRegistered"}, QDBus::Block);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().at(0).value<QDBusVariant>().variant().toBool();
}

bool XEmbedTrayThere() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return false;
    int screen = 0;
    const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection(xcb_connect(nullptr, &screen),
                                                                                     xcb_disconnect);
    if (xcb_connection_has_error(connection.get()) != 0) return false;
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    // Only an existing atom: no tray ever took a selection that has none.
    const std::unique_ptr<xcb_intern_atom_reply_t, void (*)(void*)> atom(
        xcb_intern_atom_reply(connection.get(),
                              xcb_intern_atom(connection.get(), 1, static_cast<std::uint16_t>(name.size()), name.c_str()),
                              nullptr),
        std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE) return false;
    const std::unique_ptr<xcb_get_selection_owner_reply_t, void (*)(void*)> owner(
        xcb_get_selection_owner_reply(connection.get(), xcb_get_selection_owner(connection.get(), atom->atom), nullptr),
        std::free);
    return owner && owner->owner != XCB_WINDOW_NONE;
}

// Both kinds, as the program takes either.
int Check() {
    const bool statusNotifier = StatusNotifierHostThere();
    const bool xembed = XEmbedTrayThere();
    std::printf("tray host: %s\n", statusNotifier && xembed ? "StatusNotifier and XEmbed"
                                    : statusNotifier         ? "StatusNotifier"
                                    : xembed                 ? "XEmbed"
                                                             : "none");
    return statusNotifier || xembed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments[0] == "--check") return Check();
    if (!QDBusConnection::sessionBus().isConnected()) {
        std::fprintf(stderr, "TrayProbe: no session bus\n");
        return 2;
    }
    if (arguments.size() > 2 && arguments[0] == "--ping") {
        return Ping(QString::fromStdString(arguments[1]), std::atof(arguments[2].c_str()));
    }
    if (arguments.size() > 1 && arguments[0] == "--updates") return Updates(std::atoi(arguments[1].c_str()));
    if (!arguments.empty() && arguments[0] == "--items") return Items();
    int stallMs = 0;
    bool layoutOnChange = false;
    bool boxes = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--stall" && i + 1 < arguments.size()) {
            stallMs = std::atoi(arguments[++i].c_str());
        } else if (arguments[i] == "--layout-on-change") {
            layoutOnChange = true;
        } else if (arguments[i] == "--boxes") {
            boxes = true;
        } else {
            std::fprintf(stderr, "TrayProbe: unknown argument %s\n", arguments[i].c_str());
            return 2;
        }
    }

    Watcher watcher;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerVirtualObject(kWatcherPath, &watcher) || !bus.registerService(kWatcherService)) {
        std::fprintf(stderr, "TrayProbe: cannot own %s\n", kWatcherService.toUtf8().constData());
        return 2;
    }
    AccessibilityBus accessibility;
    if (boxes && (!bus.registerVirtualObject("/org/a11y/bus", &accessibility) || !bus.registerService("org.a11y.Bus"))) {
        std::fprintf(stderr, "TrayProbe: cannot own org.a11y.Bus\n");
        return 2;
    }
    if (stallMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
    LayoutReader reader;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&] {
        char buffer[512];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (count <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        // A call's wait runs the event loop: a command read meanwhile would be answered
        // inside the one still waiting, its answer first.
        input.setEnabled(false);
        const auto reenable = qScopeGuard([&input] { input.setEnabled(true); });
        pending.append(buffer, static_cast<std::size_t>(count));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const QString line = QString::fromStdString(pending.substr(0, end)).trimmed();
            pending.erase(0, end + 1);
            if (!line.isEmpty()) Answer(watcher, reader, line);
        }
    });
    // One "newicon" line for a burst of signals, printed once the burst is handled.
    QTimer newIcon;
    newIcon.setSingleShot(true);
    newIcon.setInterval(0);
    QObject::connect(&newIcon, &QTimer::timeout, &application, [] { Say("newicon"); });
    ItemSignals itemSignals;
    itemSignals.onNewIcon = [&](const QString& item) {
        newIcon.start();
        if (layoutOnChange) reader.Read(item);
    };
    itemSignals.onNewToolTip = [&](const QString& item) {
        if (layoutOnChange) reader.Read(item);
    };
    bus.connect(QString(), QString(), kItemInterface, "NewIcon", &itemSignals, SLOT(NewIcon(QDBusMessage)));
    bus.connect(QString(), QString(), kItemInterface, "NewToolTip", &itemSignals, SLOT(NewToolTip(QDBusMessage)));
    Say("ready");
    return QCoreApplication::exec();
}

#include "main.moc"

// TrayProbe: a tray host on the session bus that needs no display.
//
//   TrayProbe --check   exit 0 when the session has a tray host of either kind: a
//                       StatusNotifierWatcher with a registered host, or an XEmbed tray owning
//                       the `_NET_SYSTEM_TRAY_S<n>` selection of $DISPLAY's screen; else 1
//   TrayProbe --ping <service> <seconds>
//                       reads the item's ToolTip over and over (a call the item answers on
//                       its UI thread), prints "ping started" at the first answer, "ping slow
//                       at-ms <steady clock> took-ms <x>" for each answer slower than 50 ms and
//                       "error <call> failed: ..." for each call that failed, then (after
//                       <seconds>, or once a "stop" line came on stdin, at least one call made)
//                       "ping calls <n> max-ms <x> median-ms <y> failed <f>"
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
//     layouts           "layouts <n> failed <f> max-ms <x>" and, after a failure, " first-failure
//                       <call> failed: ...": the reads of --layout-on-change
//     scheme <n>        as the desktop portal, announces colour scheme n (0 none, 1 dark,
//                       2 light): "scheme sent"
//     shutdown          as logind on the system bus, announces PrepareForShutdown(true):
//                       "shutdown sent"
//     boxes             (--boxes) one "box <caption>|<text>" line per message box open in a
//                       program on the bus, then "end"
//     dismiss           (--boxes) presses the first button of each open box: "dismissed <n>"
//     press <label>     (--boxes) presses the button of that label in each open box that has one:
//                       "pressed <n>"
// Every NewIcon signal of an item prints "newicon". Failures answer "error <text>"; a call
// that got no answer within 5 s fails and names itself ("<member> on <service> <path> failed:
// ..."), in every mode. Commands are answered one at a time, in order, and go to the last
// registered item.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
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

#include "BusCall.h"

namespace {

using TrayProbe::Call;
using TrayProbe::CallOn;
using TrayProbe::Reply;
using TrayProbe::Wait;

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

// An item's property; `failure` names the call when there is no value.
QVariant Property(const QString& service, const QString& name, QString& failure, Wait wait = Wait::Answering) {
    const Reply reply = Call(service, "/StatusNotifierItem", kProperties, "Get", {kItemInterface, name}, wait);
    if (!reply.Ok()) {
        failure = reply.failure;
        return {};
    }
    if (reply.message.arguments().isEmpty()) {
        failure = QString("Get %1 on %2 answered no value").arg(name, service);
        return {};
    }
    return reply.message.arguments().at(0).value<QDBusVariant>().variant();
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

// The item's menu, after AboutToShow(0); the failure that stopped it, or empty.
QString Layout(const QString& service, QString& menuPath, QList<MenuItem>& items) {
    QString failure;
    menuPath = Property(service, "Menu", failure).value<QDBusObjectPath>().path();
    if (!failure.isEmpty()) return failure;
    if (menuPath.isEmpty()) return "no menu";
    // An error answer still lets the layout be read; no answer at all does not.
    const Reply shown = Call(service, menuPath, kMenuInterface, "AboutToShow", {0});
    if (shown.Unanswered()) return shown.failure;
    const Reply reply = Call(service, menuPath, kMenuInterface, "GetLayout", {0, -1, QStringList()});
    if (!reply.Ok()) return reply.failure;
    if (reply.message.arguments().size() < 2) return "GetLayout on " + service + " " + menuPath + " answered no layout";
    ReadLayout(reply.message.arguments().at(1).value<QDBusArgument>(), 0, items);
    return {};
}

void Click(const QString& service, const QString& path, const QList<MenuItem>& items, const QString& label) {
    for (const MenuItem& item : items) {
        if (item.properties.value("label").toString() != label) continue;
        const Reply reply = Call(service, path, kMenuInterface, "Event",
                                 {item.id, QString("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
        Say(reply.Ok() ? QString("clicked %1").arg(item.id) : "error " + reply.failure);
        return;
    }
    Say("error no entry " + label);
}

// Takes the name on the bus (or keeps it); the failure, or empty. Nothing is answered until it
// is through: a peer may call the name as soon as it is taken, and that call must come after
// what this start or command says first ("ready", "scheme sent").
QString OwnName(const QDBusConnection& bus, const QString& name) {
    constexpr uint kDoNotQueue = 4;
    constexpr uint kPrimaryOwner = 1;
    constexpr uint kAlreadyOwner = 4;
    const Reply reply = CallOn(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "RequestName", {name, kDoNotQueue}, Wait::Holding);
    if (!reply.Ok()) return reply.failure;
    const uint code = reply.message.arguments().value(0).toUInt();
    if (code == kPrimaryOwner || code == kAlreadyOwner) return {};
    return QString("RequestName %1 answered %2: another connection owns it").arg(name).arg(code);
}

// A signal sent under the service's name, which the receivers filter on; the failure, or empty.
QString Announce(const QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
                 const QString& member, const QVariantList& arguments) {
    if (!bus.isConnected()) return "no bus for " + service;
    if (const QString failure = OwnName(bus, service); !failure.isEmpty()) return failure;
    QDBusMessage signal = QDBusMessage::createSignal(path, interface, member);
    signal.setArguments(arguments);
    if (!bus.send(signal)) return member + " not sent: " + bus.lastError().message();
    return {};
}

// As the desktop portal: the colour scheme is now n (0 none, 1 dark, 2 light).
QString AnnounceScheme(uint scheme) {
    return Announce(QDBusConnection::sessionBus(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                    "org.freedesktop.portal.Settings", "SettingChanged",
                    {QString("org.freedesktop.appearance"), QString("color-scheme"),
                     QVariant::fromValue(QDBusVariant(scheme))});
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
Reply WalkCall(const AccessibleNode& node, const QString& interface, const QString& member,
               const QVariantList& arguments = {}) {
    Reply reply = Call(node.service, node.path, interface, member, arguments);
    if (reply.Unanswered()) throw WalkFailure{reply.failure};
    return reply;
}

QList<AccessibleNode> Children(const AccessibleNode& node) {
    QList<AccessibleNode> children;
    const Reply reply = WalkCall(node, kAccessible, "GetChildren");
    if (!reply.Ok() || reply.message.arguments().isEmpty()) return children;
    const QDBusArgument argument = reply.message.arguments().at(0).value<QDBusArgument>();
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
    const Reply reply = WalkCall(node, kAccessible, "GetRoleName");
    return reply.Ok() && !reply.message.arguments().isEmpty() ? reply.message.arguments().at(0).toString()
                                                              : QString();
}

QString Name(const AccessibleNode& node) {
    const Reply reply = WalkCall(node, kProperties, "Get", {kAccessible, QString("Name")});
    return reply.Ok() && !reply.message.arguments().isEmpty()
               ? reply.message.arguments().at(0).value<QDBusVariant>().variant().toString()
               : QString();
}

// The open message boxes of every program whose toolkit sends its accessibility here.
QList<AccessibleNode> OpenBoxes() {
    QList<AccessibleNode> boxes;
    QDBusConnection bus = QDBusConnection::sessionBus();
    const AccessibleNode daemon{"org.freedesktop.DBus", "/org/freedesktop/DBus"};
    const Reply names = WalkCall(daemon, "org.freedesktop.DBus", "ListNames");
    if (!names.Ok()) throw WalkFailure{names.failure};
    if (names.message.arguments().isEmpty()) throw WalkFailure{"ListNames answered no names"};
    for (const QString& name : names.message.arguments().at(0).toStringList()) {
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
    // "dismiss", or "press <label>".
    const QString label = command.section(' ', 1);
    int pressed = 0;
    for (const AccessibleNode& box : OpenBoxes()) {
        QList<AccessibleNode> buttons;
        Find(box, "push button", 3, buttons);
        if (!label.isEmpty()) {
            buttons.erase(std::remove_if(buttons.begin(), buttons.end(),
                                         [&](const AccessibleNode& button) {
                                             return Name(button).remove('&') != label;
                                         }),
                          buttons.end());
        }
        if (buttons.isEmpty()) continue;
        const Reply reply = WalkCall(buttons.first(), "org.a11y.atspi.Action", "DoAction", {0});
        if (!reply.Ok()) throw WalkFailure{reply.failure};
        ++pressed;
    }
    Say(QString(label.isEmpty() ? "dismissed %1" : "pressed %1").arg(pressed));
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
    // Nothing else is answered until the item has answered.
    void Read(const QString& item) {
        const auto start = std::chrono::steady_clock::now();
        QString& path = menuPaths_[item];
        QString failure;
        if (path.isEmpty()) {
            path = Property(item, "Menu", failure, Wait::Holding).value<QDBusObjectPath>().path();
            if (failure.isEmpty() && path.isEmpty()) failure = item + " has no menu";
        }
        if (failure.isEmpty()) {
            failure = Call(item, path, kMenuInterface, "GetLayout", {0, -1, QStringList()}, Wait::Holding).failure;
        }
        ++reads_;
        if (!failure.isEmpty()) {
            ++failed_;
            if (firstFailure_.isEmpty()) firstFailure_ = failure;
        }
        slowestMs_ = std::max(
            slowestMs_, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }

    QString Summary() const {
        QString summary = QString("layouts %1 failed %2 max-ms %3").arg(reads_).arg(failed_).arg(slowestMs_, 0, 'f', 1);
        if (!firstFailure_.isEmpty()) summary += " first-failure " + firstFailure_;
        return summary;
    }

private:
    std::map<QString, QString> menuPaths_;
    int reads_ = 0;
    int failed_ = 0;
    double slowestMs_ = 0;
    QString firstFailure_;
};

void Answer(const Watcher& watcher, const LayoutReader& reader, const QString& line) {
    const QString command = line.section(' ', 0, 0);
    const QString rest = line.section(' ', 1);
    if (command == "items") {
        Say("items " + watcher.items.join(' '));
        return;
    }
    if (command == "scheme") {
        const QString failure = AnnounceScheme(rest.toUInt());
        Say(failure.isEmpty() ? QString("scheme sent") : "error " + failure);
        return;
    }
    if (command == "boxes" || command == "dismiss") {
        AnswerBoxes(command);
        return;
    }
    if (command == "press") {
        AnswerBoxes(line);
        return;
    }
    if (command == "layouts") {
        Say(reader.Summary());
        return;
    }
    if (command == "shutdown") {
        const QString failure = Announce(QDBusConnection::systemBus(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                         "org.freedesktop.login1.Manager", "PrepareForShutdown", {true});
        Say(failure.isEmpty() ? QString("shutdown sent") : "error " + failure);
        return;
    }
    if (watcher.items.isEmpty()) {
        Say("error no item");
        return;
    }
    const QString service = watcher.items.last();
    if (command == "tooltip") {
        // (sa(iiay)ss): icon name, pictures, title, text.
        QString failure;
        const QDBusArgument argument = Property(service, "ToolTip", failure).value<QDBusArgument>();
        if (!failure.isEmpty()) {
            Say("error " + failure);
            return;
        }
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
        QString failure;
        const QVariant pixmaps = Property(service, "IconPixmap", failure);
        if (!failure.isEmpty()) {
            Say("error " + failure);
            return;
        }
        if (!ReadFirstPixmap(pixmaps.value<QDBusArgument>(), width, height, bytes)) {
            Say("error no icon");
            return;
        }
        Say(QString("icon %1x%2 %3").arg(width).arg(height).arg(QString::fromLatin1(bytes.toHex())));
    } else if (command == "layout" || command == "click") {
        QString path;
        QList<MenuItem> items;
        if (const QString failure = Layout(service, path, items); !failure.isEmpty()) {
            Say("error " + failure);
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
        const Reply reply = Call(service, "/StatusNotifierItem", kItemInterface, "Activate", {0, 0});
        Say(reply.Ok() ? QString("activated") : "error " + reply.failure);
    } else if (command == "context") {
        const Reply reply = Call(service, "/StatusNotifierItem", kItemInterface, "ContextMenu", {0, 0});
        Say(reply.Ok() ? QString("context asked") : "error " + reply.failure);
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
    int failed = 0;
    bool started = false;
    bool inputOpen = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // At least one call, so that a "stop" that came before it still gets a summary.
    do {
        const auto start = std::chrono::steady_clock::now();
        const Reply reply =
            Call(service, "/StatusNotifierItem", kProperties, "Get", {kItemInterface, QString("ToolTip")});
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!reply.Ok()) {
            ++failed;
            std::printf("error %s\n", reply.failure.toUtf8().constData());
        } else if (!started) {
            started = true;
            std::printf("ping started\n");
        }
        if (times.back() > 50) {
            std::printf("ping slow at-ms %lld took-ms %.1f\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   start.time_since_epoch())
                                                   .count()),
                        times.back());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end && !StopAsked(inputOpen));
    std::sort(times.begin(), times.end());
    std::printf("ping calls %zu max-ms %.1f median-ms %.1f failed %d\n", times.size(), times.back(),
                times[times.size() / 2], failed);
    return failed == 0 ? 0 : 1;
}

// The items registered with the session's watcher, whoever runs it.
int Items() {
    const Reply reply =
        Call(kWatcherService, kWatcherPath, kProperties, "Get", {kWatcherService, "RegisteredStatusNotifierItems"});
    if (!reply.Ok() || reply.message.arguments().isEmpty()) {
        std::printf("error %s\n", reply.Ok() ? "the watcher answered no items"
                                             : reply.failure.toUtf8().constData());
        return 1;
    }
    QStringList items = reply.message.arguments().at(0).value<QDBusVariant>().variant().toStringList();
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
    QString failure;
    QTimer bound;
    bound.setSingleShot(true);
    bound.setInterval(10000);
    const auto start = std::chrono::steady_clock::now();
    const std::function<void()> next = [&] {
        if (sent == count) {
            QCoreApplication::quit();
            return;
        }
        failure = AnnounceScheme(static_cast<uint>(1 + sent % 2));
        if (!failure.isEmpty()) {
            std::printf("error %s\n", failure.toUtf8().constData());
            QCoreApplication::quit();
            return;
        }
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
    return missed == 0 && failure.isEmpty() ? 0 : 1;
}

bool StatusNotifierHostThere() {
    if (!QDBusConnection::sessionBus().isConnected()) return false;
    const Reply reply =
        Call(kWatcherService, kWatcherPath, kProperties, "Get", {kWatcherService, "IsStatusNotifierHostRegistered"});
    return reply.Ok() && !reply.message.arguments().isEmpty() &&
           reply.message.arguments().at(0).value<QDBusVariant>().variant().toBool();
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
    const auto own = [&bus](const QString& path, QDBusVirtualObject* object, const QString& name) {
        if (!bus.registerVirtualObject(path, object)) {
            std::fprintf(stderr, "TrayProbe: cannot serve %s\n", path.toUtf8().constData());
            return false;
        }
        if (const QString failure = OwnName(bus, name); !failure.isEmpty()) {
            std::fprintf(stderr, "TrayProbe: cannot own %s: %s\n", name.toUtf8().constData(),
                         failure.toUtf8().constData());
            return false;
        }
        return true;
    };
    if (!own(kWatcherPath, &watcher, kWatcherService)) return 2;
    AccessibilityBus accessibility;
    if (boxes && !own("/org/a11y/bus", &accessibility, "org.a11y.Bus")) return 2;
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

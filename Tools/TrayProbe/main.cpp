// TrayProbe: a tray host on the session bus that needs no display.
//
//   TrayProbe --check   exit 0 when the session has a tray host, else 1
//   TrayProbe --ping <service> <seconds>
//                       reads the item's ToolTip over and over (a call the item answers on
//                       its UI thread) and prints "ping slow at-ms <steady clock> took-ms <x>"
//                       for each answer slower than 50 ms, then "ping calls <n> max-ms <x>
//                       median-ms <y>"
//   TrayProbe [--stall <ms>] [--boxes]
//                       own org.kde.StatusNotifierWatcher (a host is always registered),
//                       (with --stall, answer nothing for that long first, as a host still
//                       starting on a loaded machine; with --boxes, also own org.a11y.Bus and
//                       send the toolkit's accessibility to the session bus itself, so that the
//                       boxes of a program started with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 can be
//                       read), print "ready", then answer one command per stdin line:
//     items             "items <service>..." (the registered items)
//     tooltip           "tooltip <title>"
//     icon              "icon <width>x<height> <hex of the first image's ARGB bytes>"
//     layout            one "entry <depth>|<label>|<enabled 0/1>|<toggle-state>|<children 0/1>" a
//                       menu entry, then "end" (after AboutToShow(0))
//     click <label>     sends Event(id, "clicked") to the entry with that label: "clicked <id>"
//     activate          sends Activate(0, 0): "activated"
//     scheme <n>        as the desktop portal, announces colour scheme n (0 none, 1 dark,
//                       2 light): "scheme sent"
//     shutdown          as logind on the system bus, announces PrepareForShutdown(true):
//                       "shutdown sent"
//     boxes             (--boxes) one "box <caption>|<text>" line per message box open in a
//                       program on the bus, then "end"
//     dismiss           (--boxes) presses the first button of each open box: "dismissed <n>"
// Every NewIcon signal of an item prints "newicon". Failures answer "error <text>".
// Commands go to the last registered item.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

const QString kWatcherService = "org.kde.StatusNotifierWatcher";
const QString kWatcherPath = "/StatusNotifierWatcher";
const QString kItemInterface = "org.kde.StatusNotifierItem";
const QString kProperties = "org.freedesktop.DBus.Properties";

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

// By default the watcher still answers while a call to an item waits: the item may be
// asking it something at that moment.
QDBusMessage Call(const QString& service, const QString& path, const QString& interface, const QString& member,
                  const QVariantList& arguments = {}, QDBus::CallMode mode = QDBus::BlockWithGui) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, member);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call, mode, 5000);
}

QVariant Property(const QString& service, const QString& name) {
    const QDBusMessage reply = Call(service, "/StatusNotifierItem", kProperties, "Get", {kItemInterface, name});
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
    Call(service, menuPath, "com.canonical.dbusmenu", "AboutToShow", {0});
    const QDBusMessage reply =
        Call(service, menuPath, "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return false;
    ReadLayout(reply.arguments().at(1).value<QDBusArgument>(), 0, items);
    return true;
}

void Click(const QString& service, const QString& path, const QList<MenuItem>& items, const QString& label) {
    for (const MenuItem& item : items) {
        if (item.properties.value("label").toString() != label) continue;
        Call(service, path, "com.canonical.dbusmenu", "Event",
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

QList<AccessibleNode> Children(const AccessibleNode& node) {
    QList<AccessibleNode> children;
    const QDBusMessage reply = Call(node.service, node.path, kAccessible, "GetChildren");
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
    const QDBusMessage reply = Call(node.service, node.path, kAccessible, "GetRoleName");
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
               ? reply.arguments().at(0).toString()
               : QString();
}

QString Name(const AccessibleNode& node) {
    const QDBusMessage reply = Call(node.service, node.path, kProperties, "Get", {kAccessible, QString("Name")});
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
               ? reply.arguments().at(0).value<QDBusVariant>().variant().toString()
               : QString();
}

// The open message boxes of every program whose toolkit sends its accessibility here.
QList<AccessibleNode> OpenBoxes() {
    QList<AccessibleNode> boxes;
    QDBusConnection bus = QDBusConnection::sessionBus();
    for (const QString& name : bus.interface()->registeredServiceNames().value()) {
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

void AnswerBoxes(const QString& command) {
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
        const QDBusMessage reply = Call(buttons.first().service, buttons.first().path, "org.a11y.atspi.Action",
                                        "DoAction", {0});
        pressed += reply.type() == QDBusMessage::ReplyMessage ? 1 : 0;
    }
    Say(QString("dismissed %1").arg(pressed));
}

void Answer(const Watcher& watcher, const QString& line) {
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
    } else {
        Say("error unknown command " + command);
    }
}

int Ping(const QString& service, double seconds) {
    // Each line as it is made: a reader that gives up early still sees what was measured.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<double> times;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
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

int Check() {
    const QDBusMessage reply =
        Call(kWatcherService, kWatcherPath, kProperties, "Get", {kWatcherService, "IsStatusNotifierHostRegistered"});
    const bool host = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                      reply.arguments().at(0).value<QDBusVariant>().variant().toBool();
    std::printf("%s\n", host ? "tray host: yes" : "tray host: none");
    return host ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (!QDBusConnection::sessionBus().isConnected()) {
        std::fprintf(stderr, "TrayProbe: no session bus\n");
        return 2;
    }
    if (argc > 1 && std::string(argv[1]) == "--check") return Check();
    if (argc > 3 && std::string(argv[1]) == "--ping") return Ping(QString::fromUtf8(argv[2]), std::atof(argv[3]));

    Watcher watcher;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerVirtualObject(kWatcherPath, &watcher) || !bus.registerService(kWatcherService)) {
        std::fprintf(stderr, "TrayProbe: cannot own %s\n", kWatcherService.toUtf8().constData());
        return 2;
    }
    AccessibilityBus accessibility;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--boxes") continue;
        if (!bus.registerVirtualObject("/org/a11y/bus", &accessibility) || !bus.registerService("org.a11y.Bus")) {
            std::fprintf(stderr, "TrayProbe: cannot own org.a11y.Bus\n");
            return 2;
        }
    }
    if (argc > 2 && std::string(argv[1]) == "--stall") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    }
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&] {
        char buffer[512];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (count <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const QString line = QString::fromStdString(pending.substr(0, end)).trimmed();
            pending.erase(0, end + 1);
            if (!line.isEmpty()) Answer(watcher, line);
        }
    });
    // A queued single shot per signal: QtDBus hands signals only to slots.
    QTimer newIcon;
    newIcon.setSingleShot(true);
    newIcon.setInterval(0);
    QObject::connect(&newIcon, &QTimer::timeout, &application, [] { Say("newicon"); });
    bus.connect(QString(), QString(), kItemInterface, "NewIcon", &newIcon, SLOT(start()));
    Say("ready");
    return QCoreApplication::exec();
}

// Bringing the tray's Qt menu up to date with a menu model, on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include <string>
#include <vector>

#include "App/Tray/TrayMenu.h"
#include "App/Ui/QtTrayShell.h"

namespace {

using Screen::MenuEntry;
using Screen::MenuModel;

MenuEntry Entry(unsigned id, const std::string& text) {
    MenuEntry entry;
    entry.id = id;
    entry.text = text;
    return entry;
}

MenuEntry Separator() {
    MenuEntry entry;
    entry.separator = true;
    return entry;
}

MenuEntry Popup(const std::string& text, MenuModel children) {
    MenuEntry entry;
    entry.text = text;
    entry.children = std::move(children);
    return entry;
}

// The shape of the tray's menu: a title, the devices, the fixed commands.
MenuModel Model(const std::vector<std::string>& devices, bool busy, bool videoInfo) {
    MenuEntry title = Entry(0, "Pondrell Screen");
    title.disabled = true;
    MenuModel model = {title, Separator()};
    unsigned id = 1000;
    for (const std::string& device : devices) {
        MenuEntry right = Entry(id + 2000, "Place Virtual Display on Right");
        right.grayed = busy;
        MenuEntry popup = Popup("Extend Screen to " + device, {right});
        popup.grayed = busy;
        MenuEntry mirror = Entry(id, "Mirror Screen to " + device);
        mirror.grayed = busy;
        model.insert(model.end(), {popup, mirror});
        ++id;
    }
    if (devices.empty()) {
        MenuEntry none = Entry(0, "No devices found");
        none.disabled = true;
        model.push_back(none);
    }
    MenuEntry stop = Entry(2000, "Stop Share Screen");
    stop.grayed = !busy;
    MenuEntry video = Entry(2005, "Show Video Info");
    video.checked = videoInfo;
    model.insert(model.end(), {Separator(), stop, video, Separator(), Entry(2004, "Quit")});
    return model;
}

// One line an action: "-" for a separator, else "<text>|<enabled>|<checked>" and the lines of
// a sub-menu indented.
void Describe(const QMenu& menu, const std::string& indent, std::vector<std::string>& out) {
    for (const QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            out.push_back(indent + "-");
            continue;
        }
        out.push_back(indent + action->text().toStdString() + "|" + (action->isEnabled() ? "1" : "0") + "|" +
                      (action->isCheckable() ? (action->isChecked() ? "x" : "o") : "."));
        if (action->menu() != nullptr) Describe(*action->menu(), indent + "  ", out);
    }
}

std::vector<std::string> Describe(const QMenu& menu) {
    std::vector<std::string> out;
    Describe(menu, "", out);
    return out;
}

QAction* Find(const QMenu& menu, const QString& text) {
    for (QAction* action : menu.actions()) {
        if (action->text() == text) return action;
    }
    return nullptr;
}

TEST(TrayMenuSync, ShowsTheModelAndChoosingAnEntrySendsItsCommand) {
    QMenu menu;
    std::vector<unsigned> commands;
    const auto record = [&](unsigned id) { commands.push_back(id); };
    Screen::SyncTrayMenu(menu, Model({"alpha"}, false, true), record);
    EXPECT_EQ(Describe(menu), (std::vector<std::string>{
                                  "Pondrell Screen|0|.",
                                  "-",
                                  "Extend Screen to alpha|1|.",
                                  "  Place Virtual Display on Right|1|.",
                                  "Mirror Screen to alpha|1|.",
                                  "-",
                                  "Stop Share Screen|0|.",
                                  "Show Video Info|1|x",
                                  "-",
                                  "Quit|1|.",
                              }));
    Find(menu, "Mirror Screen to alpha")->trigger();
    Find(menu, "Extend Screen to alpha")->menu()->actions().front()->trigger();
    Find(menu, "Quit")->trigger();
    // The title has no command.
    Find(menu, "Pondrell Screen")->trigger();
    EXPECT_EQ(commands, (std::vector<unsigned>{1000, 3000, 2004}));
}

// Entries that stay keep their actions: a host that shows the menu reads it again at every
// change, and closes a menu it shows when its entries are replaced under it.
TEST(TrayMenuSync, ChangesOnlyWhatDiffers) {
    QMenu menu;
    const auto ignore = [](unsigned) {};
    Screen::SyncTrayMenu(menu, Model({"alpha"}, false, false), ignore);
    const QList<QAction*> first = menu.actions();

    // The same model, and one where only states changed: not one action is replaced.
    Screen::SyncTrayMenu(menu, Model({"alpha"}, false, false), ignore);
    EXPECT_EQ(menu.actions(), first);
    Screen::SyncTrayMenu(menu, Model({"alpha"}, true, false), ignore);
    EXPECT_EQ(menu.actions(), first);
    EXPECT_EQ(Describe(menu)[2], "Extend Screen to alpha|0|.");
    EXPECT_EQ(Describe(menu)[6], "Stop Share Screen|1|.");

    // A check mark makes its entry anew (hosts take whether an entry can be checked only from
    // a new one); the rest stay.
    Screen::SyncTrayMenu(menu, Model({"alpha"}, true, true), ignore);
    QList<QAction*> now = menu.actions();
    ASSERT_EQ(now.size(), first.size());
    for (qsizetype i = 0; i < now.size(); ++i) {
        EXPECT_EQ(now[i] == first[i], now[i]->text() != "Show Video Info") << now[i]->text().toStdString();
    }
    EXPECT_EQ(Describe(menu)[7], "Show Video Info|1|x");

    // A device coming after the one there: the title, the commands and the first device's
    // entries stay; then the first going, and others coming before the one there (whose
    // commands then have the ids the old entries had): what is left is what a menu made
    // afresh shows.
    Screen::SyncTrayMenu(menu, Model({"alpha"}, false, true), ignore);
    const QList<QAction*> before = menu.actions();
    Screen::SyncTrayMenu(menu, Model({"alpha", "beta"}, false, true), ignore);
    for (const char* kept :
         {"Pondrell Screen", "Extend Screen to alpha", "Mirror Screen to alpha", "Stop Share Screen", "Quit"}) {
        EXPECT_TRUE(before.contains(Find(menu, kept))) << kept;
    }
    for (const std::vector<std::string>& devices :
         std::vector<std::vector<std::string>>{{"alpha", "beta"}, {"beta"}, {}, {"gamma", "delta"},
                                               {"alpha", "delta"}, {"TV (fd42::11)", "TV (fd42::12)"}}) {
        Screen::SyncTrayMenu(menu, Model(devices, false, true), ignore);
        QMenu fresh;
        Screen::SyncTrayMenu(fresh, Model(devices, false, true), ignore);
        EXPECT_EQ(Describe(menu), Describe(fresh)) << devices.size() << " devices";
    }
}

}  // namespace

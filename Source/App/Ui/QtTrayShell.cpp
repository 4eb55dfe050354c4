// The tray's shell on Qt: the tray icon, its menu, posted messages, timers and boxes.
#include "QtTrayShell.h"

#include <errno.h>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstring>

#include "App/Tray/TrayMessages.h"
#include "Platform/Ui/DesktopEvents.h"
#include "Platform/Ui/QuestionBox.h"
#include "Platform/Ui/TrayHostWatch.h"

namespace Screen {

// The words are already premultiplied, which is exactly this format's layout; the plain
// ARGB32 format would be un-premultiplied again on export.
QImage TrayIconToImage(const TrayIconImage& image) {
    const auto side = static_cast<std::size_t>(image.size);
    if (image.size <= 0 || image.pixels.size() != side * side) return {};
    QImage picture(image.size, image.size, QImage::Format_ARGB32_Premultiplied);
    if (picture.isNull()) return {};
    for (int row = 0; row < image.size; ++row) {
        std::memcpy(picture.scanLine(row), image.pixels.data() + static_cast<std::size_t>(row) * side, side * 4);
    }
    return picture;
}

namespace {

QEvent::Type TrayEventType() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class TrayMessageEvent final : public QEvent {
public:
    TrayMessageEvent(unsigned id, std::uintptr_t first, std::intptr_t second)
        : QEvent(TrayEventType()), message(id), wParam(first), lParam(second) {}
    const unsigned message;
    const std::uintptr_t wParam;
    const std::intptr_t lParam;
};

QIcon ToIcon(const TrayIconImage& image) {
    const QImage picture = TrayIconToImage(image);
    return picture.isNull() ? QIcon() : QIcon(QPixmap::fromImage(picture));
}

}  // namespace

// The hidden window: hands posted messages, and the application's palette and theme
// changes, to the tray's window procedure.
class QtTrayShell::Window final : public QObject {
public:
    explicit Window(ITrayWindowProc& proc) : proc_(proc) { qApp->installEventFilter(this); }
    ~Window() override { qApp->removeEventFilter(this); }

    void Deliver(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
        if (!closed_) proc_.WindowProc(message, wParam, lParam);
    }
    // From now on nothing reaches the procedure; the object goes later (it may be inside
    // one of its own handlers now).
    void Close() {
        closed_ = true;
        qApp->removeEventFilter(this);
        deleteLater();
    }

    bool event(QEvent* event) override {
        if (event->type() != TrayEventType()) return QObject::event(event);
        const auto* message = static_cast<TrayMessageEvent*>(event);
        if (message->message == kThemeChangedMessage) themePending_ = false;
        Deliver(message->message, message->wParam, message->lParam);
        return true;
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // A theme change reaches every window, a palette change also the application;
        // one redraw answers them all.
        const bool palette = watched == qApp && event->type() == QEvent::ApplicationPaletteChange;
        const bool theme = event->type() == QEvent::ThemeChange && watched->isWindowType();
        if ((palette || theme) && !closed_ && !std::exchange(themePending_, true)) {
            QCoreApplication::postEvent(this, new TrayMessageEvent(kThemeChangedMessage, 0, 0));
        }
        return false;
    }

private:
    ITrayWindowProc& proc_;
    bool closed_ = false;
    bool themePending_ = false;
};

QtTrayShell::QtTrayShell(WebService service)
    : context_(std::make_unique<QObject>()), feedbackDialog_(PostFeedback(std::move(service))) {}

QtTrayShell::~QtTrayShell() {
    for (auto& [id, box] : questionBoxes_) {
        if (box) CloseQuestionBoxSilently(box);
    }
    questionBoxes_.clear();
    trayIcon_.reset();
    menu_.reset();
    desktopEvents_.reset();
    hostWatch_.reset();
    timers_.clear();
    std::unique_lock<std::mutex> lock(windowMutex_);
    Window* window = std::exchange(window_, nullptr);
    lock.unlock();
    delete window;
}

void QtTrayShell::ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon icon) {
    QMessageBox box(icon == BoxIcon::Error ? QMessageBox::Critical : QMessageBox::Information,
                    QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok);
    box.exec();
}

void QtTrayShell::PostToUi(std::function<void()> task) {
    QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
}

bool QtTrayShell::CreateTrayWindow(ITrayWindowProc& proc) {
    auto* window = new Window(proc);
    {
        std::lock_guard<std::mutex> lock(windowMutex_);
        if (window_ != nullptr) {
            delete window;
            return false;
        }
        window_ = window;
    }
    hostWatch_ = std::make_unique<TrayHostWatch>([this] { PostTrayMessage(kTaskbarCreatedMessage, 0, 0); },
                                                  [this] { PostTrayMessage(kTrayHostAbsentMessage, 0, 0); });
    desktopEvents_ = std::make_unique<DesktopEvents>(DesktopEvents::Handlers{
        [this] { PostTrayMessage(kSettingChangeMessage, 0, 0); },
        [this] {
            if (Window* current = CurrentWindow()) current->Deliver(kQueryEndSessionMessage, 0, 0);
        },
        // The quit path forgets the window before the loop ends; a window still there
        // means the session ends the program.
        [this] {
            if (Window* current = CurrentWindow()) current->Deliver(kEndSessionMessage, 1, 0);
        }});
    return true;
}

QtTrayShell::Window* QtTrayShell::CurrentWindow() {
    std::lock_guard<std::mutex> lock(windowMutex_);
    return window_;
}

bool QtTrayShell::PostTrayMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    std::lock_guard<std::mutex> lock(windowMutex_);
    if (window_ == nullptr) return false;
    QCoreApplication::postEvent(window_, new TrayMessageEvent(message, wParam, lParam));
    return true;
}

void QtTrayShell::DestroyTrayWindow() {
    Window* window = nullptr;
    {
        std::lock_guard<std::mutex> lock(windowMutex_);
        window = window_;
    }
    if (window == nullptr) return;
    window->Deliver(kDestroyMessage, 0, 0);
    {
        std::lock_guard<std::mutex> lock(windowMutex_);
        window_ = nullptr;
    }
    timers_.clear();
    window->Close();
}

int QtTrayShell::StartTimer(unsigned id, unsigned intervalMs) {
    Window* window = nullptr;
    {
        std::lock_guard<std::mutex> lock(windowMutex_);
        window = window_;
    }
    if (window == nullptr) return EINVAL;
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(static_cast<int>(intervalMs));
    QObject::connect(timer.get(), &QTimer::timeout, window,
                     [window, id] { window->Deliver(kTimerMessage, id, 0); });
    timer->start();
    timers_[id] = std::move(timer);
    return 0;
}

void QtTrayShell::StopTimer(unsigned id) { timers_.erase(id); }

long QtTrayShell::DefaultWindowProc(unsigned, std::uintptr_t, std::intptr_t) { return 0; }

int QtTrayShell::RunMessageLoop() { return QApplication::exec(); }

void QtTrayShell::PostQuit(int exitCode) {
    // Queued, so a quit asked for before the loop runs still ends it.
    QMetaObject::invokeMethod(qApp, [exitCode] { QCoreApplication::exit(exitCode); }, Qt::QueuedConnection);
}

int QtTrayShell::ShowFeedbackDialog() { return feedbackDialog_.Show(nullptr) ? 0 : ENOMEM; }

int QtTrayShell::OpenQuestionBox(const std::string& text, const std::string& caption,
                                 std::function<void(bool yes)> answer) {
    const int id = ++lastQuestionBox_;
    questionBoxes_[id] = Screen::OpenQuestionBox(
        QString::fromStdString(caption), QString::fromStdString(text), [this, id, answer = std::move(answer)](bool yes) {
            questionBoxes_.erase(id);
            answer(yes);
        });
    return id;
}

void QtTrayShell::CloseQuestionBox(int id) {
    const auto box = questionBoxes_.find(id);
    if (box == questionBoxes_.end()) return;
    QPointer<QMessageBox> widget = box->second;
    questionBoxes_.erase(box);
    if (widget) CloseQuestionBoxSilently(widget);
}

}  // namespace Screen

namespace Screen {
namespace {

// The action that shows `entry`, kept across menus: a separator for a separator, a sub-menu
// for a popup of that title, an action of that command and that text with a check mark only
// when the entry has one. Hosts that show the menu take whether an entry can be checked only
// from a new entry. A device's command keeps its id when another device comes before it, so
// the text must match too, or the entry would name one device and start a share to another.
bool Fits(const QAction& action, const MenuEntry& entry) {
    const QString text = QString::fromStdString(entry.text);
    if (entry.separator) return action.isSeparator();
    if (action.isSeparator()) return false;
    if (!entry.children.empty()) return action.menu() != nullptr && action.menu()->title() == text;
    return action.menu() == nullptr && action.data().toUInt() == entry.id && action.text() == text &&
           action.isCheckable() == entry.checked;
}

void Update(QAction& action, const MenuEntry& entry, const std::function<void(unsigned)>& onCommand) {
    if (entry.separator) return;
    if (QMenu* popup = action.menu()) {
        popup->setEnabled(!entry.grayed);
        SyncTrayMenu(*popup, entry.children, onCommand);
        return;
    }
    action.setEnabled(!entry.grayed && !entry.disabled);
    action.setCheckable(entry.checked);
    // A click on a checked entry took its mark away by itself.
    action.setChecked(entry.checked);
}

void Insert(QMenu& menu, QAction* before, const MenuEntry& entry, const std::function<void(unsigned)>& onCommand) {
    if (entry.separator) {
        menu.insertSeparator(before);
        return;
    }
    const QString text = QString::fromStdString(entry.text);
    if (!entry.children.empty()) {
        auto* popup = new QMenu(text, &menu);
        menu.insertMenu(before, popup);
        Update(*popup->menuAction(), entry, onCommand);
        return;
    }
    auto* action = new QAction(text, &menu);
    action->setData(entry.id);
    if (entry.id != 0) {
        QObject::connect(action, &QAction::triggered, &menu, [onCommand, id = entry.id] { onCommand(id); });
    }
    menu.insertAction(before, action);
    Update(*action, entry, onCommand);
}

void Remove(QAction* action) {
    if (QMenu* popup = action->menu()) {
        delete popup;
        return;
    }
    delete action;
}

}  // namespace

// Entries that stay keep their actions, and with them the ids the menu has on the bus: a
// StatusNotifier host reads the menu again at each change, and one whose menu is open closes
// it when its entries are taken away under it. Values that did not change announce nothing.
void SyncTrayMenu(QMenu& menu, const MenuModel& model, const std::function<void(unsigned)>& onCommand) {
    const QList<QAction*> actions = menu.actions();
    qsizetype next = 0;
    for (const MenuEntry& entry : model) {
        qsizetype found = next;
        while (found < actions.size() && !Fits(*actions[found], entry)) ++found;
        if (found == actions.size()) {
            Insert(menu, next < actions.size() ? actions[next] : nullptr, entry, onCommand);
            continue;
        }
        while (next < found) Remove(actions[next++]);
        Update(*actions[found], entry, onCommand);
        next = found + 1;
    }
    while (next < actions.size()) Remove(actions[next++]);
}

ITrayWindowShell::TrayIconResult QtTrayShell::AddTrayIcon(const TrayIconImage& image, const std::string& toolTip) {
    const QIcon icon = ToIcon(image);
    if (icon.isNull()) return TrayIconResult::IconFailed;
    // Made before a host is there, the icon would never use one that comes later.
    if (!trayIcon_ && !HostKnown()) return TrayIconResult::Failed;
    if (!trayIcon_) {
        menu_ = std::make_unique<QMenu>();
        QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] {
            if (poppingUp_) return;
            Window* window = nullptr;
            {
                std::lock_guard<std::mutex> lock(windowMutex_);
                window = window_;
            }
            if (window != nullptr) window->Deliver(kMenuAboutToShowMessage, 0, 0);
        });
        trayIcon_ = std::make_unique<QSystemTrayIcon>();
        trayIcon_->setContextMenu(menu_.get());
        QObject::connect(trayIcon_.get(), &QSystemTrayIcon::activated, trayIcon_.get(),
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger) {
                                 PostTrayMessage(kTrayCallbackMessage, 0, kIconLeftButtonUp);
                             } else if (reason == QSystemTrayIcon::Context && !menu_->isVisible()) {
                                 // A StatusNotifier host asks for the menu; an XEmbed tray's
                                 // right click has already popped it up.
                                 PostTrayMessage(kTrayCallbackMessage, 0, kIconContextMenu);
                             }
                         });
    }
    trayIcon_->setIcon(icon);
    trayIcon_->setToolTip(QString::fromStdString(toolTip));
    trayIcon_->show();
    return HostKnown() ? TrayIconResult::Done : TrayIconResult::Failed;
}

ITrayWindowShell::TrayIconResult QtTrayShell::ModifyTrayIcon(const TrayIconImage& image, const std::string& toolTip) {
    const QIcon icon = ToIcon(image);
    if (icon.isNull()) return TrayIconResult::IconFailed;
    if (!trayIcon_) return TrayIconResult::Failed;
    trayIcon_->setIcon(icon);
    trayIcon_->setToolTip(QString::fromStdString(toolTip));
    // What changed the icon may have changed the menu too.
    RefreshMenuSoon(true);
    return HostKnown() ? TrayIconResult::Done : TrayIconResult::Failed;
}

// Brought up to date ahead of time, the menu is current when a StatusNotifier host opens it,
// so that nothing in it changes while the host shows it. Not while the menu is popped up here:
// the menu's commands are looked up in what the menu was made from.
void QtTrayShell::RefreshMenuSoon(bool coalesce) {
    if (coalesce && std::exchange(menuRefreshQueued_, true)) return;
    QMetaObject::invokeMethod(
        context_.get(),
        [this, coalesce] {
            if (coalesce) menuRefreshQueued_ = false;
            if (!menu_ || menu_->isVisible()) return;
            if (Window* window = CurrentWindow()) window->Deliver(kMenuAboutToShowMessage, 0, 0);
        },
        Qt::QueuedConnection);
}

// The toolkit's own test asks the host over the bus and waits for the answer, while the host
// may be waiting for this thread (reading the item's menu): the watch's knowledge stands in.
bool QtTrayShell::HostKnown() const { return hostWatch_ && hostWatch_->HostKnown(); }

void QtTrayShell::RemoveTrayIcon() {
    if (trayIcon_) trayIcon_->hide();
}

void QtTrayShell::SetTrayMenu(const MenuModel& model, bool popUp) {
    if (!menu_ || menu_->isVisible()) return;
    SyncTrayMenu(*menu_, model, [this](unsigned id) {
        PostTrayMessage(kCommandMessage, id, 0);
        // After the command, which it may have changed (a check mark).
        RefreshMenuSoon(false);
    });
    if (!popUp) return;
    // Bottom-aligned at the pointer, as tray menus open upwards from the panel.
    poppingUp_ = true;
    menu_->popup(QCursor::pos() - QPoint(0, menu_->sizeHint().height()));
    poppingUp_ = false;
}

}  // namespace Screen

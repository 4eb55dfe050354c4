// The tray window's messages from the toolkit's own events, on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QWidget>
#include <QWindow>

#include <cstdint>
#include <vector>

#include "App/Tray/TrayMessages.h"
#include "App/Ui/QtTrayShell.h"
#include "Platform/Ui/QtWaits.h"

namespace {

using QtWaits::ProcessUntil;

// Records the messages a tray window receives, so that the test can count the theme messages
// caused by palette and theme changes. The test creates the tray window on this recorder, triggers
// each change through Qt, and pumps the event queue before counting, as the messages may arrive
// later.
class RecordingProc final : public Screen::ITrayWindowProc {
public:
    long WindowProc(unsigned message, std::uintptr_t, std::intptr_t) override {
        messages.push_back(message);
        return 0;
    }
    std::size_t Count(unsigned message) const {
        std::size_t count = 0;
        for (unsigned seen : messages) count += seen == message;
        return count;
    }
    std::vector<unsigned> messages;
};

TEST(QtTrayShellEvents, PaletteAndThemeChangesRedrawOnceEach) {
    Screen::QtTrayShell shell({});
    RecordingProc proc;
    ASSERT_TRUE(shell.CreateTrayWindow(proc));
    // Two windows, as the About window and a dialog may be open.
    QWidget first;
    QWidget second;
    first.show();
    second.show();
    // The theme event is sent to the native QWindow, which a widget has only once it has been
    // created.
    ASSERT_TRUE(ProcessUntil([&] { return first.windowHandle() != nullptr && second.windowHandle() != nullptr; }));
    const QPalette original = QApplication::palette();

    QPalette dark = original;
    dark.setColor(QPalette::Window, Qt::black);
    QApplication::setPalette(dark);
    EXPECT_TRUE(ProcessUntil([&] { return proc.Count(Screen::kThemeChangedMessage) >= 1; }));

    // The platform's theme change reaches every window.
    for (QWindow* window : {first.windowHandle(), second.windowHandle()}) {
        QEvent theme(QEvent::ThemeChange);
        // Sent to both windows, yet only one more message is expected: the count goes from 1 to 2,
        // not to 3.
        QCoreApplication::sendEvent(window, &theme);
    }
    EXPECT_TRUE(ProcessUntil([&] { return proc.Count(Screen::kThemeChangedMessage) >= 2; }));
    // Gives a surplus message the chance to arrive before the exact count is checked.
    QApplication::processEvents();
    EXPECT_EQ(proc.Count(Screen::kThemeChangedMessage), 2u);

    // Nothing reaches a destroyed window.
    shell.DestroyTrayWindow();
    // Restores the application-wide palette for later tests, and is itself a change that would be
    // reported if the tray window still existed.
    QApplication::setPalette(original);
    QApplication::processEvents();
    EXPECT_EQ(proc.Count(Screen::kThemeChangedMessage), 2u);
    EXPECT_EQ(proc.messages.back(), Screen::kDestroyMessage);
}

}  // namespace

#pragma once

#include <QImage>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <map>
#include <string>

class QPainter;

namespace Screen {

// The About window's command ids, as its buttons carry them.
enum AboutCommand : int {
    kAboutWebsite = 3001,
    kAboutCheckForUpdates = 3002,
    kAboutLicenses = 3003,
    kAboutClose = 3004,
    kAboutBugReport = 3005,
};

// A dark rounded button drawn by DrawAboutButton.
class AboutButton final : public QPushButton {
public:
    AboutButton(const QString& text, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Fill 0x181818 (0x282828 while pressed), a 1-pixel 0x6E6E6E border with 24 x 24 corner
// ellipses, the white text centred between 16-pixel insets and cut with "..." at the end,
// and a focus rectangle 4 pixels in while the button has the focus.
void DrawAboutButton(QPainter& painter, const QPushButton& button);
// Black, with the four 0x444444 separators from x = 48 to the width - 48.
void PaintAboutBackground(QPainter& painter, const QWidget& window);
// Moves the window, unresized, to the middle of the primary screen's work area.
void CenterOnWorkArea(QWidget& window);

// The fixed 720 x 640 About window with its labels and buttons. A button reports its
// command id through `onCommand`; closing only hides the window.
class AboutWindow final : public QWidget {
public:
    AboutWindow(const std::string& productVersion, const QImage& icon, std::function<void(int id)> onCommand);

    // The button of a command id; null for other ids.
    QPushButton* Button(int id) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void AddButton(int id, const char* text, QRect rect, const QFont& font);

    std::function<void(int id)> onCommand_;
    std::map<int, AboutButton*> buttons_;
};

}  // namespace Screen

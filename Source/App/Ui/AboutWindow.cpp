// The About window on Qt: its painted page and buttons.
#include "AboutWindow.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QScreen>

#include "AboutTexts.h"

namespace Screen {
namespace {

// Lays out a fixed-size black page with white labels and self-drawn buttons at absolute positions.
// The constructor creates the widgets, and AddButton ties each button to an id that a click hands
// to onCommand_; the window itself carries out none of these commands. Painting is split between
// PaintAboutBackground, for the fill and separators, and DrawAboutButton, for each button. Closing
// the window hides it, so the same object can be shown again.
constexpr QRgb kBlack = 0x000000;
constexpr QRgb kWhite = 0xFFFFFF;
constexpr QRgb kButtonFill = 0x181818;
constexpr QRgb kButtonPressed = 0x282828;
constexpr QRgb kButtonBorder = 0x6E6E6E;
constexpr QRgb kSeparator = 0x444444;
constexpr int kClientWidth = 720;
constexpr int kClientHeight = 640;
// Heights of the separator lines, in the same client pixels as the label and button rectangles in
// the constructor; moving a section means changing both.
constexpr int kSeparatorRows[] = {176, 264, 404, 520};
constexpr int kMargin = 48;
constexpr int kButtonCornerRadius = 12;  // a 24 x 24 corner ellipse
constexpr int kButtonTextInset = 16;
constexpr int kFocusInset = 4;

// Passes the length explicitly, so the text is not cut at an embedded null character.
QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The face is fixed; fontconfig picks the nearest installed one (DejaVu Sans on Debian).
QFont AboutFont(int points, QFont::Weight weight) { return QFont(QStringLiteral("Segoe UI"), points, weight); }

QLabel* AddLabel(QWidget* parent, QRect rect, const QFont& font, const QString& text) {
    auto* label = new QLabel(parent);
    // Keeps Qt from guessing the format and reading markup-like text as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setGeometry(rect);
    label->setFont(font);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPalette palette = label->palette();
    // The page behind the labels is black, so the text colour is set here and not left to the
    // desktop theme, which may be dark on light.
    palette.setColor(QPalette::WindowText, QColor(kWhite));
    label->setPalette(palette);
    return label;
}

}  // namespace

AboutButton::AboutButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setAutoDefault(false);
    // Takes focus by Tab and by click, so the dotted focus frame also appears after a mouse press.
    setFocusPolicy(Qt::StrongFocus);
}

// Does not call the base class, so the desktop style draws nothing and DrawAboutButton must paint
// the whole button, including its pressed and focused looks.
void AboutButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    DrawAboutButton(painter, *this);
}

void DrawAboutButton(QPainter& painter, const QPushButton& button) {
    const QRect item = button.rect();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(QColor(kButtonBorder), 1));
    painter.setBrush(QColor(button.isDown() ? kButtonPressed : kButtonFill));
    // An aliased outline covers its right and bottom edge too, so it is drawn one pixel in.
    painter.drawRoundedRect(item.adjusted(0, 0, -1, -1), kButtonCornerRadius, kButtonCornerRadius, Qt::AbsoluteSize);

    // The inset applies to both sides: the 80 pixel wide Close button leaves 80 - 2 * 16 = 48
    // pixels for text, and a longer caption ends in an ellipsis.
    const QRect textRect = item.adjusted(kButtonTextInset, 0, -kButtonTextInset, 0);
    painter.setFont(button.font());
    painter.setPen(QColor(kWhite));
    const QString text = painter.fontMetrics().elidedText(button.text(), Qt::ElideRight, textRect.width());
    painter.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine, text);

    if (button.hasFocus()) {
        QPen dotted(QColor(kWhite), 1, Qt::CustomDashLine);
        // Dash lengths count in pen widths, so with a 1 pixel pen this gives one pixel on and one
        // off.
        dotted.setDashPattern({1, 1});
        painter.setPen(dotted);
        painter.setBrush(Qt::NoBrush);
        // The extra pixel on the right and bottom makes up for the outline being drawn one pixel
        // beyond the rectangle. On an 80 pixel wide button the frame spans columns 4 to 75,
        // leaving 4 free on each side.
        painter.drawRect(item.adjusted(kFocusInset, kFocusInset, -kFocusInset - 1, -kFocusInset - 1));
    }
}

void PaintAboutBackground(QPainter& painter, const QWidget& window) {
    painter.fillRect(window.rect(), QColor(kBlack));
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(QColor(kSeparator), 1));
    // The line ends one pixel before width - 48, as a line's end point is not drawn.
    for (const int y : kSeparatorRows) painter.drawLine(kMargin, y, window.width() - kMargin - 1, y);
}

// Centres the window with its frame in the primary screen's area that panels leave free. Adding
// the area's own origin matters when a panel sits at the top or left: for an area 1920 x 1040 at
// (0, 40) and a 720 x 670 frame, the window goes to (600, 225). Without a screen it stays where it
// is.
void CenterOnWorkArea(QWidget& window) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect work = screen->availableGeometry();
    const QSize size = window.frameGeometry().size();
    window.move(work.left() + (work.width() - size.width()) / 2, work.top() + (work.height() - size.height()) / 2);
}

AboutWindow::AboutWindow(const std::string& productVersion, const QImage& icon, std::function<void(int id)> onCommand)
    : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      onCommand_(std::move(onCommand)) {
    setWindowTitle(QStringLiteral("About Pondrell Screen"));
    // The size is fixed because every child has an absolute rectangle and no layout would move
    // them on a resize.
    setFixedSize(kClientWidth, kClientHeight);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(kBlack));
    setPalette(palette);

    const QFont title = AboutFont(24, QFont::DemiBold);
    const QFont header = AboutFont(12, QFont::DemiBold);
    const QFont body = AboutFont(10, QFont::Normal);
    const QFont buttonFont = AboutFont(10, QFont::Normal);

    QLabel* iconLabel = AddLabel(this, {48, 42, 88, 88}, body, {});
    // A null image leaves the label empty but in place. The picture is not scaled to the label, so
    // one larger than 88 x 88 is cut off.
    if (!icon.isNull()) iconLabel->setPixmap(QPixmap::fromImage(icon));
    AddLabel(this, {160, 34, 500, 44}, title, QStringLiteral("Pondrell Screen"));
    AddLabel(this, {162, 84, 440, 28}, body, FromUtf8(AboutVersionLabel(productVersion)));
    AddButton(kAboutWebsite, "Pondrell Website", {162, 124, 176, 38}, buttonFont);
    AddButton(kAboutCheckForUpdates, "Check for Updates", {356, 124, 184, 38}, buttonFont);
    AddLabel(this, {48, 190, 600, 26}, header, QStringLiteral("Local Network / Bonjour"));
    AddLabel(this, {48, 218, 624, 40}, body,
             QStringLiteral("Discovery uses Bonjour/mDNS service _pondrellscreen._tcp.local to find nearby Pondrell "
                            "Screen devices on the same local network."));
    AddLabel(this, {48, 278, 600, 26}, header, QStringLiteral("Virtual Display / RTP"));
    AddLabel(this, {48, 310, 624, 40}, body, FromUtf8(AboutExtendCredit()));
    AddLabel(this, {48, 354, 624, 58}, body, FromUtf8(AboutLibraryCredits()));
    AddLabel(this, {48, 418, 600, 26}, header, QStringLiteral("Updates"));
    AddLabel(this, {48, 450, 440, 58}, body, FromUtf8(AboutUpdatesText()));
    AddButton(kAboutLicenses, "Licenses", {520, 454, 152, 38}, buttonFont);
    AddLabel(this, {48, 534, 500, 40}, body, FromUtf8(AboutLegalNotice()));
    AddButton(kAboutBugReport, "Bug Report", {48, 586, 144, 36}, buttonFont);
    AddButton(kAboutClose, "Close", {592, 586, 80, 36}, buttonFont);
}

// The window owns the button as its Qt parent, so buttons_ holds plain pointers that must not be
// deleted. Ids must differ, since a repeated one would replace the earlier entry.
void AboutWindow::AddButton(int id, const char* text, QRect rect, const QFont& font) {
    auto* button = new AboutButton(QString::fromUtf8(text), this);
    button->setGeometry(rect);
    button->setFont(font);
    // The id is captured by value because the parameter is gone by the time of a click.
    connect(button, &QPushButton::clicked, this, [this, id] {
        if (onCommand_) onCommand_(id);
    });
    buttons_[id] = button;
}

// Gives null for an id that has no button, so callers must check; the pointer is valid only as
// long as the window.
QPushButton* AboutWindow::Button(int id) const {
    const auto found = buttons_.find(id);
    return found == buttons_.end() ? nullptr : found->second;
}

void AboutWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    PaintAboutBackground(painter, *this);
}

void AboutWindow::closeEvent(QCloseEvent* event) {
    // Refusing the event keeps Qt from going on with the close, and hiding then takes the window
    // off the screen with its widgets intact.
    event->ignore();
    hide();
}

}  // namespace Screen

// The feedback dialog's window: its boxes, counter, status line and painted buttons.
#include "FeedbackWindow.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStyleOptionFocusRect>

#include <mutex>
#include <optional>

#include "App/Web/Detached.h"
#include "App/Feedback/FeedbackText.h"
#include "Logging/Logger.h"
#include "FeedbackState.h"

namespace Screen {
namespace {

// Colours of the dialog, as 0xRRGGBB.
constexpr QRgb kBlack = 0x000000;
// The colours carry no alpha bits; QColor made from a QRgb ignores them and is opaque.
constexpr QRgb kWhite = 0xFFFFFF;
constexpr QRgb kLabelGrey = 0xB4B4B4;
constexpr QRgb kStatusNeutral = 0xAAAAAA;
constexpr QRgb kStatusError = 0xF05C5C;
constexpr QRgb kStatusSuccess = 0x60D280;
constexpr QRgb kEditText = 0xF5F5F5;
constexpr QRgb kEditBackground = 0x141414;

void LogFeedback(const std::string& text) { Logging::Log("[Pondrell Screen][Feedback] " + text); }

QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Scales with rounding to the nearest integer, halves away from zero; the denominator must be
// positive. The 64-bit product keeps the multiplication from overflowing. MulDiv(45, 7, 4) is (315
// + 2) / 4 = 79, for 78.75.
int MulDiv(int value, int numerator, int denominator) {
    const long long product = static_cast<long long>(value) * numerator;
    return static_cast<int>((product + (product >= 0 ? denominator / 2 : -denominator / 2)) / denominator);
}

// Dialog units to pixels as the resource layout is converted: a horizontal unit is a
// quarter of the font's average letter width, a vertical one an eighth of its height.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font) {
        const QFontMetrics metrics(font);
        const int letters = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
        // The 52 letters divided by 26 give twice the average width; adding 1 before halving
        // rounds it. 364 pixels give 14 and then 7; 390 give 15 and then 8.
        baseX_ = (letters / 26 + 1) / 2;
        baseY_ = metrics.height();
    }
    int X(int units) const { return MulDiv(units, baseX_, 4); }
    int Y(int units) const { return MulDiv(units, baseY_, 8); }
    // Position and size are converted and rounded separately. With baseX_ = 7, x = 14 becomes 25
    // (24.5 rounded up) and a width of 296 becomes 518.
    QRect Rect(int x, int y, int width, int height) const { return {X(x), Y(y), X(width), Y(height)}; }

private:
    int baseX_ = 0;
    int baseY_ = 0;
};

// Changes one role in a copy of the widget's palette, so its other colours stay. QLabel draws its
// text with WindowText.
void SetTextColour(QWidget* widget, QRgb colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, QColor(colour));
    widget->setPalette(palette);
}

QLabel* AddLabel(QWidget* parent, QRect rect, const char* text, QRgb colour) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setGeometry(rect);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    SetTextColour(label, colour);
    return label;
}

void StyleEdit(QWidget* edit) {
    // Text boxes paint their background with Base and their text with Text, not with the Window
    // roles the dialog sets.
    QPalette palette = edit->palette();
    palette.setColor(QPalette::Base, QColor(kEditBackground));
    palette.setColor(QPalette::Text, QColor(kEditText));
    edit->setPalette(palette);
}

struct ButtonColours {
    QRgb fill;
    QRgb border;
    QRgb text;
};

// Only an enabled primary button is light. A disabled one falls through to the dark scheme:
// primary, disabled and not pressed gives fill 0x161616 with grey text 0x7D7D7D, the same as a
// disabled Skip.
ButtonColours ColoursOf(bool primary, bool enabled, bool pressed) {
    if (primary && enabled) return {pressed ? 0xCDCDCDu : 0xF5F5F5u, 0xF5F5F5, 0x0F0F0F};
    return {pressed ? 0x303030u : 0x161616u, 0x3A3A3A, enabled ? 0xF5F5F5u : 0x7D7D7Du};
}

}  // namespace

FeedbackButton::FeedbackButton(const QString& text, bool primary, QWidget* parent)
    : QPushButton(text, parent), primary_(primary) {
    // Push buttons inside a QDialog are auto-default by default, so Return in the e-mail box would
    // click one. With this off, Return acts only on a focused button, through
    // FeedbackWindow::eventFilter.
    setAutoDefault(false);
    setDefault(false);
}

void FeedbackButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The corners outside the rounded shape keep this fill, which matches the dialog's black
    // background.
    painter.fillRect(rect(), QColor(kBlack));
    const ButtonColours colours = ColoursOf(primary_, isEnabled(), isDown());
    // The size is 8 at 96 dpi and grows with the screen: at 144 dpi it is 12, which makes a corner
    // radius of 6.
    const int radius = MulDiv(8, logicalDpiX(), 96);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The pen is one pixel wide and centred on its path, so the rectangle below is inset by half a
    // pixel to keep the border sharp and inside the widget.
    painter.setPen(QColor(colours.border));
    painter.setBrush(QColor(colours.fill));
    // Corner ellipses of radius x radius, as a rounded rectangle of that corner size draws them.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius / 2.0, radius / 2.0);
    painter.setPen(QColor(colours.text));
    painter.setFont(font());
    // The text moves one pixel right and down while pressed; the frame stays.
    const QRect textRect = isDown() ? rect().translated(1, 1) : rect();
    painter.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine, text().left(127));
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.rect = rect().adjusted(4, 4, -4, -4);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

FeedbackWindow::FeedbackWindow(FeedbackDialog::Poster poster, std::function<void()> onSubmissionEnded,
                               std::shared_ptr<FeedbackDialog::AsyncState> state)
    : QDialog(nullptr, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      poster_(std::move(poster)),
      onSubmissionEnded_(std::move(onSubmissionEnded)),
      state_(std::move(state)) {
    setModal(false);
    setWindowTitle(QStringLiteral("Feedback - Pondrell Screen"));
    // The font must be set before BuildControls, which measures it to turn dialog units into
    // pixels.
    setFont(QFont(QStringLiteral("Segoe UI"), 10));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(kBlack));
    setPalette(palette);
    setAutoFillBackground(true);
    // Reset uses the child widgets, whose pointers are null until BuildControls has run.
    BuildControls();
    Reset();
}

// Meant to run once, from the constructor. The children have this window as parent, so Qt deletes
// them with it. Positions are in dialog units; with baseX_ = 7 the 324 units of width become 567
// pixels.
void FeedbackWindow::BuildControls() {
    const DialogUnits units(font());
    setFixedSize(units.X(324), units.Y(278));

    QLabel* title = AddLabel(this, units.Rect(14, 12, 296, 20), "How is Pondrell Screen working for you?", kWhite);
    title->setFont(QFont(QStringLiteral("Segoe UI"), 15, QFont::DemiBold));
    AddLabel(this, units.Rect(14, 35, 296, 24),
             "We'd love to hear about your experience, ideas, or suggestions for what should improve next.", kLabelGrey);
    AddLabel(this, units.Rect(14, 64, 100, 12), "Message", kLabelGrey);

    message_ = new QPlainTextEdit(this);
    message_->setObjectName(QStringLiteral("message"));
    message_->setGeometry(units.Rect(14, 78, 296, 92));
    // Tab moves on to the next control instead of typing a tab character, so the buttons can be
    // reached from the keyboard.
    message_->setTabChangesFocus(true);
    StyleEdit(message_);

    counter_ = AddLabel(this, units.Rect(210, 173, 100, 12), "0 / 4,000", kLabelGrey);
    counter_->setObjectName(QStringLiteral("counter"));
    // Replaces the left alignment from AddLabel, so the count stays at the right edge as it gets
    // longer.
    counter_->setAlignment(Qt::AlignRight | Qt::AlignTop);
    AddLabel(this, units.Rect(14, 188, 180, 12), "Email (optional, for a reply)", kLabelGrey);

    email_ = new QLineEdit(this);
    email_->setObjectName(QStringLiteral("email"));
    email_->setGeometry(units.Rect(14, 202, 296, 18));
    // QLineEdit enforces its own limit; QPlainTextEdit has none, so OnMessageChanged cuts the
    // message instead.
    email_->setMaxLength(static_cast<int>(kFeedbackEmailBoxLimit));
    email_->setPlaceholderText(QString::fromUtf8(FeedbackExampleAddress()));
    StyleEdit(email_);

    AddLabel(this, units.Rect(14, 226, 296, 22),
             "Your message and optional email will be sent to Pondrell support and stored privately. Do not include "
             "passwords or private screen content.",
             kLabelGrey);
    status_ = AddLabel(this, units.Rect(14, 253, 194, 18), "", kStatusNeutral);
    status_->setObjectName(QStringLiteral("status"));

    skip_ = new FeedbackButton(QStringLiteral("Skip"), false, this);
    skip_->setObjectName(QStringLiteral("skip"));
    skip_->setGeometry(units.Rect(214, 251, 45, 22));
    send_ = new FeedbackButton(QStringLiteral("Send"), true, this);
    send_->setObjectName(QStringLiteral("send"));
    send_->setGeometry(units.Rect(265, 251, 45, 22));
    skip_->installEventFilter(this);
    send_->installEventFilter(this);

    // Connected after all the controls exist, because OnMessageChanged also uses counter_ and
    // send_.
    connect(message_, &QPlainTextEdit::textChanged, this, [this] { OnMessageChanged(); });
    // An edit in either box drops the draft's id; OnMessageChanged does the same for the message.
    connect(email_, &QLineEdit::textChanged, this, [this] { draft_.ForgetId(); });
    connect(send_, &QPushButton::clicked, this, [this] { Submit(); });
    connect(skip_, &QPushButton::clicked, this, [this] { reject(); });
}

void FeedbackWindow::OnMessageChanged() {
    // setPlainText below emits textChanged and enters this method again. The nested call stops
    // here, and the outer one drops the id and updates the counter once.
    if (cutting_) return;
    QString text = message_->toPlainText();
    if (text.size() > static_cast<qsizetype>(kFeedbackMessageBoxLimit)) {
        // The box takes at most one unit more than may be sent, like a limited edit control;
        // a cut through a surrogate pair drops the pair's first half too.
        qsizetype keep = static_cast<qsizetype>(kFeedbackMessageBoxLimit);
        if (text.at(keep - 1).isHighSurrogate()) --keep;
        text.truncate(keep);
        cutting_ = true;
        // Replacing the whole text also clears the undo history and puts the cursor at the start,
        // hence the move to the end.
        message_->setPlainText(text);
        message_->moveCursor(QTextCursor::End);
        cutting_ = false;
    }
    draft_.ForgetId();
    UpdateCounter();
}

void FeedbackWindow::Reset() {
    // The flags are cleared first because clearing the message can run OnMessageChanged, whose
    // UpdateCounter reads them to decide on Send.
    submitting_ = false;
    submitted_ = false;
    message_->clear();
    email_->clear();
    // Called explicitly, since clearing boxes that are already empty need not emit any change
    // signal.
    draft_.ForgetId();
    skip_->setText(QStringLiteral("Skip"));
    send_->setText(QStringLiteral("Send"));
    skip_->setEnabled(true);
    SetInputsEnabled(true);
    SetStatus(QString(), QColor(kStatusNeutral));
    // Send is not enabled directly above: this call sets it from the now empty text and the
    // cleared flags.
    UpdateCounter();
}

// Covers only the two boxes; the buttons follow rules of their own.
void FeedbackWindow::SetInputsEnabled(bool enabled) {
    email_->setEnabled(enabled);
    message_->setEnabled(enabled);
}

void FeedbackWindow::SetStatus(const QString& text, QColor colour) {
    SetTextColour(status_, colour.rgb());
    status_->setText(text);
    status_->update();
}

// Sets the count, its colour and the Send button from the current text, so it must run again after
// submitting_ or submitted_ changes. Lengths are in UTF-16 units, as in the cut: a character
// outside the basic plane counts as 2. The count turns red when the text reaches the box limit.
void FeedbackWindow::UpdateCounter() {
    const QString text = message_->toPlainText();
    counter_->setText(FromUtf8(FeedbackCounterText(static_cast<std::size_t>(text.size()))));
    SetTextColour(counter_, text.size() < static_cast<qsizetype>(kFeedbackMessageBoxLimit) ? kLabelGrey : kStatusError);
    send_->setEnabled(FeedbackSendEnabled(text.toStdU16String(), submitting_, submitted_));
    counter_->update();
}

void FeedbackWindow::Submit() {
    const PreparedFeedback prepared =
        draft_.Prepare(message_->toPlainText().toStdU16String(), email_->text().toStdU16String());
    // An empty body means there is nothing to send; prepared.status tells the user why, and the
    // boxes stay editable.
    if (prepared.body.empty()) {
        SetStatus(FromUtf8(prepared.status), QColor(kStatusError));
        return;
    }
    // Set before the thread starts, because OnSubmitCompleted ignores an answer while this is
    // false. It also makes reject refuse to hide the window.
    submitting_ = true;
    send_->setEnabled(false);
    skip_->setEnabled(false);
    SetInputsEnabled(false);
    send_->setText(QStringLiteral("Sending..."));
    SetStatus(QStringLiteral("Sending your message..."), QColor(kStatusNeutral));
    LogFeedback("submission started");
    // Everything is captured by value and `this` is not, so the thread may outlive the window. The
    // shared pointer keeps the mutex and the result slot alive until it ends.
    RunDetached([state = state_, poster = poster_, body = prepared.body, ended = onSubmissionEnded_] {
        RunSubmission(state, poster, body);
        if (ended) ended();
    });
}

void FeedbackWindow::OnSubmitCompleted() {
    std::optional<HttpJsonResponse> result;
    {
        std::lock_guard lock(state_->mutex);
        // Swapping empties the shared slot, so an answer is handled once; the lock is released
        // before any widget is touched.
        result.swap(state_->result);
    }
    // Without a result, or after a Reset has ended the sending state, there is nothing to update.
    if (!result || !submitting_) return;
    submitting_ = false;
    skip_->setEnabled(true);
    send_->setText(QStringLiteral("Send"));
    const FeedbackOutcome outcome = ReadFeedbackAnswer(*result);
    if (outcome.received) {
        // The boxes stay disabled after a success, so the same text cannot be sent again; the
        // Reset at the next showing of the hidden dialog opens them.
        submitted_ = true;
        SetStatus(FromUtf8(outcome.status), QColor(kStatusSuccess));
        skip_->setText(QStringLiteral("Close"));
        send_->setEnabled(false);
        LogFeedback("submission received");
        return;
    }
    // The id goes only when the outcome asks for it; otherwise it is left in the draft for another
    // try with unchanged text.
    if (outcome.forgetId) draft_.ForgetId();
    SetInputsEnabled(true);
    SetStatus(FromUtf8(outcome.status), QColor(kStatusError));
    // With submitting_ already false, this lets Send come back if the text allows it.
    UpdateCounter();
    LogFeedback("submission failed httpStatus=" + std::to_string(result->status));
}

// Skip, Escape and the close button all end here, and nothing happens while a submission runs. It
// hides without calling QDialog::reject, so no rejected or finished signal is sent and the window
// can be shown again.
void FeedbackWindow::reject() {
    if (!submitting_) hide();
}

void FeedbackWindow::closeEvent(QCloseEvent* event) {
    // Accepting the event would let Qt close the window even during a submission; reject decides
    // instead.
    event->ignore();
    reject();
}

bool FeedbackWindow::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == skip_ || watched == send_) && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            auto* button = static_cast<QPushButton*>(watched);
            // Plain buttons ignore Return; here it clicks the focused one.
            if (button->isEnabled()) button->click();
            // The key is consumed even when the button is disabled, so the dialog never handles it
            // as well.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace Screen

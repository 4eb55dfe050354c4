/*
 * Collects a message and an optional e-mail address in a window that is hidden and reused rather
 * than destroyed. Submit hands copies of the poster and the shared state to a detached thread; the
 * answer is put into that state, and OnSubmitCompleted, queued to the UI thread, takes it out.
 * While submitting_ is set, reject and closeEvent leave the window open.
 */
#pragma once

#include <QColor>
#include <QDialog>
#include <QPushButton>

#include <memory>

#include "App/Feedback/FeedbackDraft.h"
#include "FeedbackDialog.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace Screen {

// Skip and Send, painted as the dialog's dark rounded buttons.
class FeedbackButton final : public QPushButton {
public:
    FeedbackButton(const QString& text, bool primary, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool primary_;
};

// The dialog window behind FeedbackDialog; it lives until the FeedbackDialog goes.
class FeedbackWindow final : public QDialog {
public:
    FeedbackWindow(FeedbackDialog::Poster poster, std::function<void()> onSubmissionEnded,
                   std::shared_ptr<FeedbackDialog::AsyncState> state);

    void Reset();
    bool Submitting() const { return submitting_; }
    QPlainTextEdit* MessageEdit() const { return message_; }
    void OnSubmitCompleted();

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildControls();
    void OnMessageChanged();
    void UpdateCounter();
    void SetStatus(const QString& text, QColor colour);
    void SetInputsEnabled(bool enabled);
    void Submit();

    FeedbackDialog::Poster poster_;
    std::function<void()> onSubmissionEnded_;
    std::shared_ptr<FeedbackDialog::AsyncState> state_;
    FeedbackDraft draft_;
    bool submitting_ = false;
    // Set once a submission was received; only Reset clears it.
    bool submitted_ = false;
    bool cutting_ = false;  // the message box is being cut to its limit

    // Owned by this window as Qt children; null until BuildControls has run.
    QLabel* counter_ = nullptr;
    QLabel* status_ = nullptr;
    QPlainTextEdit* message_ = nullptr;
    QLineEdit* email_ = nullptr;
    FeedbackButton* skip_ = nullptr;
    FeedbackButton* send_ = nullptr;
};

}  // namespace Screen

#pragma once

#include <functional>
#include <memory>
#include <string>

#include "App/Web/HttpJson.h"

class QDialog;
class QWidget;

namespace Screen {

class FeedbackWindow;

// The one-time feedback dialog: a modeless dark tool window with a message box, an
// optional e-mail box, a live character counter, a status line and Skip/Send. Send posts
// the text on a detached thread; the answer comes back to the UI thread through a queued
// call and is dropped when the dialog is gone by then. UI thread only.
class FeedbackDialog {
public:
    // Sends a request body and returns the answer; runs on the submission's thread.
    using Poster = std::function<HttpJsonResponse(const std::string& body)>;

    // `onSubmissionEnded` (tests) runs on the submission's thread as its last step.
    explicit FeedbackDialog(Poster poster, std::function<void()> onSubmissionEnded = {});
    ~FeedbackDialog();
    FeedbackDialog(const FeedbackDialog&) = delete;
    FeedbackDialog& operator=(const FeedbackDialog&) = delete;

    // Creates the dialog on first use, empties a hidden idle one, shows it over the parent
    // (or centred on the primary screen) with the focus in the message box, and asks for
    // attention. False when the dialog cannot be made.
    bool Show(QWidget* parent = nullptr);

    // The dialog while it exists (tests look inside it).
    QDialog* Window() const;

    struct AsyncState;

private:
    Poster poster_;
    std::function<void()> onSubmissionEnded_;
    std::shared_ptr<AsyncState> state_;
    std::unique_ptr<FeedbackWindow> window_;
};

// The poster of the tray: PostJson to "/api/feedback" of the service, 20,000 ms.
FeedbackDialog::Poster PostFeedback(WebService service);

}  // namespace Screen

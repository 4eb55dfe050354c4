// The one-time feedback dialog: showing it, and sending its text on a thread of its own.
#include "FeedbackDialog.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScreen>

#include "Platform/Text/Utf.h"
#include "FeedbackState.h"
#include "FeedbackWindow.h"

namespace Screen {
namespace {

constexpr std::uint32_t kFeedbackTimeoutMs = 20000;

// Centres on the parent's frame, or on the work area when the parent is null or hidden. A dialog
// 600 wide on an area 1920 wide starting at 0 goes to x = (1920 - 600) / 2 = 660.
void CenterOverParent(QWidget& dialog, QWidget* parent) {
    QRect reference;
    if (parent != nullptr && parent->isVisible()) {
        reference = parent->frameGeometry();
    } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        reference = screen->availableGeometry();
    }
    const QSize size = dialog.frameGeometry().size();
    dialog.move(reference.left() + (reference.width() - size.width()) / 2,
                reference.top() + (reference.height() - size.height()) / 2);
}

}  // namespace

void RunSubmission(const std::shared_ptr<FeedbackDialog::AsyncState>& state, const FeedbackDialog::Poster& poster,
                   const std::string& body) {
    HttpJsonResponse result;
    try {
        // The mutex is not held during the post, so the UI thread never waits for the network when
        // it takes the lock.
        result = poster(body);
    } catch (...) {
        // A poster that throws counts as an empty response, so the completion is still queued and
        // the window can leave its sending state.
        result = {};
    }
    std::lock_guard lock(state->mutex);
    if (!state->alive) return;
    state->result = std::move(result);
    if (FeedbackWindow* window = state->window) {
        // Queued while the mutex is held: the destructor clears `window` under the same mutex
        // before deleting it, so the pointer is valid here. Qt drops the call if the window dies
        // before it runs. A direct call would touch widgets off the UI thread and lock the mutex
        // twice.
        QMetaObject::invokeMethod(window, [window] { window->OnSubmitCompleted(); }, Qt::QueuedConnection);
    }
}

FeedbackDialog::FeedbackDialog(Poster poster, std::function<void()> onSubmissionEnded)
    : poster_(std::move(poster)),
      onSubmissionEnded_(std::move(onSubmissionEnded)),
      state_(std::make_shared<AsyncState>()) {}

FeedbackDialog::~FeedbackDialog() {
    {
        // The state is cleared before the window goes, so a submission still running finds `alive`
        // false and never reaches a deleted window.
        std::lock_guard lock(state_->mutex);
        state_->alive = false;
        state_->window = nullptr;
        state_->result.reset();
    }
    window_.reset();
}

bool FeedbackDialog::Show(QWidget* parent) {
    if (!window_) {
        window_ = std::make_unique<FeedbackWindow>(poster_, onSubmissionEnded_, state_);
        {
            std::lock_guard lock(state_->mutex);
            state_->window = window_.get();
        }
        CenterOverParent(*window_, parent);
    }
    // A visible dialog keeps what has been typed; only one that was hidden and is not sending
    // starts afresh.
    if (window_->isHidden() && !window_->Submitting()) window_->Reset();
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
    window_->MessageEdit()->setFocus();
    QApplication::alert(window_.get());
    return true;
}

QDialog* FeedbackDialog::Window() const { return window_.get(); }

FeedbackDialog::Poster PostFeedback(WebService service) {
    // The service moves into the closure because the poster runs later, on another thread, when
    // this function's argument is gone.
    return [service = std::move(service)](const std::string& body) {
        return PostJson(service, Platform::Text::Utf8ToWide(service.Url("/api/feedback")), body, kFeedbackTimeoutMs);
    };
}

}  // namespace Screen

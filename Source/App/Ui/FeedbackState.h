#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "FeedbackDialog.h"

namespace Screen {

class FeedbackWindow;

// Shared between the dialog and its running submission. `alive` and `window`, both under
// the mutex, let an answer that arrives after the dialog is gone vanish.
struct FeedbackDialog::AsyncState {
    std::mutex mutex;
    bool alive = true;
    FeedbackWindow* window = nullptr;  // the dialog, null while none
    std::optional<HttpJsonResponse> result;
};

// The submission's thread: posts the body, keeps the answer while the dialog lives, and
// queues OnSubmitCompleted on the dialog's thread.
void RunSubmission(const std::shared_ptr<FeedbackDialog::AsyncState>& state, const FeedbackDialog::Poster& poster,
                   const std::string& body);

}  // namespace Screen

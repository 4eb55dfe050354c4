#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "App/Web/HttpJson.h"

// The feedback dialog's submission logic without the dialog: checks, the request body,
// the submission id kept across retries of one text, and the reading of the answer.
namespace Screen {

// A new submission id (a version 4 UUID text); empty on failure.
std::string NewSubmissionId();

// Send is offered only for a message that is not blank and fits, while idle.
bool FeedbackSendEnabled(std::u16string_view message, bool submitting, bool submitted);

struct PreparedFeedback {
    std::string body;    // the final request body; empty when refused
    std::string status;  // the status text when refused
};

class FeedbackDraft {
public:
    explicit FeedbackDraft(std::function<std::string()> newId = NewSubmissionId);

    // An edit of either box, or a "submission_conflict" answer: the next send gets a new id.
    void ForgetId();
    // Trims and checks the texts and builds the body; the id is kept while the body (without
    // the id) is unchanged.
    PreparedFeedback Prepare(std::u16string_view message, std::u16string_view email);
    const std::string& SubmissionId() const { return submissionId_; }

private:
    std::function<std::string()> newId_;
    std::string submissionId_;
    std::string lastBody_;  // the body without id that submissionId_ belongs to
};

struct FeedbackOutcome {
    bool received = false;
    std::string status;  // the status line's text
    bool forgetId = false;
};

FeedbackOutcome ReadFeedbackAnswer(const HttpJsonResponse& response);

}  // namespace Screen

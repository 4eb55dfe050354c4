// The feedback submission without the dialog: checks, request body, submission id, answer.
#include "FeedbackDraft.h"

#include "FeedbackText.h"
#include "App/Web/JsonEscape.h"
#include "Platform/Crypt/Uuid.h"

namespace Screen {
namespace {

// The first two texts also appear word for word in FeedbackErrorMessage, for the same refusals
// made by the service; change them together, and with kFeedbackMessageLimit.
constexpr char kMessageRefused[] = "Please enter a message of up to 4,000 characters.";
constexpr char kEmailRefused[] = "Please check your email address, or leave it blank.";
constexpr char kNotPrepared[] = "Your message could not be prepared. Please try again.";

// Expects trimmed text. An empty address passes because the field is optional; otherwise an '@'
// and a '.' anywhere are enough, so "a.b@c" passes and "a@b" does not.
bool EmailAccepted(std::u16string_view email) {
    if (email.size() > kFeedbackEmailLimit) return false;
    return email.empty() || (email.find(u'@') != std::u16string_view::npos && email.find(u'.') != std::u16string_view::npos);
}

PreparedFeedback Refused(const char* status) { return {{}, status}; }

}  // namespace

std::string NewSubmissionId() { return Platform::Crypt::NewUuidV4(); }

// The length is taken before trimming, as in Prepare: 3,999 letters and two trailing spaces make
// 4,001 units and keep Send disabled.
bool FeedbackSendEnabled(std::u16string_view message, bool submitting, bool submitted) {
    return !submitting && !submitted && message.size() <= kFeedbackMessageLimit && !TrimWhitespace(message).empty();
}

FeedbackDraft::FeedbackDraft(std::function<std::string()> newId) : newId_(std::move(newId)) {}

void FeedbackDraft::ForgetId() {
    submissionId_.clear();
    lastBody_.clear();
}

PreparedFeedback FeedbackDraft::Prepare(std::u16string_view message, std::u16string_view email) {
    const std::u16string trimmedMessage = TrimWhitespace(message);
    const std::u16string trimmedEmail = TrimWhitespace(email);
    if (trimmedMessage.empty() || message.size() > kFeedbackMessageLimit) return Refused(kMessageRefused);
    if (!EmailAccepted(trimmedEmail)) return Refused(kEmailRefused);
    const std::string messageUtf8 = WideToUtf8Strict(trimmedMessage);
    const std::string emailUtf8 = WideToUtf8Strict(trimmedEmail);
    // The trimmed message was not empty, so an empty result here means that it held a lone
    // surrogate.
    if (messageUtf8.empty()) return Refused(kNotPrepared);

    const std::string body = "{\"product\":\"screen\",\"kind\":\"feedback\",\"message\":\"" + JsonEscape(messageUtf8) +
                             "\",\"email\":\"" + JsonEscape(emailUtf8) + "\",\"website\":\"\"}";
    // A retry of the same texts goes out under the same id, even if only the white space around
    // them changed. The first call, ForgetId or a different message or address draws a new one.
    if (submissionId_.empty() || body != lastBody_) {
        submissionId_ = newId_();
        lastBody_ = body;
    }
    // The generator gives an empty id on failure. It stays empty, so the next Prepare asks for one
    // again.
    if (submissionId_.empty()) return Refused(kNotPrepared);
    // Replaces the closing brace with the id field: {..."website":""} becomes
    // {..."website":"","id":"..."}.
    return {body.substr(0, body.size() - 1) + ",\"id\":\"" + JsonEscape(submissionId_) + "\"}", {}};
}

FeedbackOutcome ReadFeedbackAnswer(const HttpJsonResponse& response) {
    FeedbackOutcome outcome;
    if (response.IsSuccess() && JsonFieldIsTrue(response.body, "received")) {
        outcome.received = true;
        // A reference that is not well-formed UTF-8 comes back empty and is left out of the status
        // text.
        const std::u16string reference = Utf8ToWideStrict(JsonStringField(response.body, "id"));
        outcome.status = "Message received. Thank you.";
        if (!reference.empty()) outcome.status += " Reference: " + WideToUtf8Strict(reference);
        return outcome;
    }
    const std::string error = JsonStringField(response.body, "error");
    // Only a conflict asks for a new id; after other errors the retry keeps the old one. The draft
    // is not touched here, so the caller must act on this flag.
    outcome.forgetId = error == "submission_conflict";
    outcome.status = FeedbackErrorMessage(error);
    return outcome;
}

}  // namespace Screen

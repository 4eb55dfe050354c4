// Tests of the feedback submission without the dialog: checks, body, submission id, answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "App/Feedback/FeedbackDraft.h"
#include "App/Feedback/FeedbackText.h"

namespace {

using Screen::FeedbackDraft;
using Screen::HttpJsonResponse;

// Checks the feedback logic as plain function calls, with no dialog or network. Typed UTF-16 text
// goes through FeedbackDraft::Prepare, which yields either a JSON body or a refusal text; canned
// HTTP answers go through ReadFeedbackAnswer, which yields the status text and whether the
// submission id must be dropped. The lenient JSON lookups and strict text conversions are tested
// on their own at the end. The refusal texts here are shared, because a server's rejection of a
// message or email must read the same as the local one.
constexpr char kMessageRefused[] = "Please enter a message of up to 4,000 characters.";
constexpr char kEmailRefused[] = "Please check your email address, or leave it blank.";
constexpr char kNotPrepared[] = "Your message could not be prepared. Please try again.";

// Hands out "id-1", "id-2", ... so tests can tell a kept id from a new one.
class CountingIds {
public:
    // The returned function captures this, so the CountingIds object must outlive the draft that
    // calls it; the tests declare it first for that reason.
    std::function<std::string()> Get() {
        return [this] { return "id-" + std::to_string(++issued_); };
    }
    int Issued() const { return issued_; }

private:
    int issued_ = 0;
};

struct PrepareCase {
    const char* name;
    std::u16string message;
    std::u16string email;
    std::string status;  // empty: accepted
};

// GoogleTest finds this overload through the parameter's namespace and shows the case name in
// failures instead of dumping the struct.
void PrintTo(const PrepareCase& testCase, std::ostream* out) { *out << testCase.name; }

class FeedbackPrepareTest : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(FeedbackPrepareTest, RefusesWhatCannotBeSent) {
    CountingIds ids;
    FeedbackDraft draft(ids.Get());
    const auto prepared = draft.Prepare(GetParam().message, GetParam().email);
    EXPECT_EQ(prepared.status, GetParam().status);
    // A body and a refusal exclude each other: the body is empty exactly when a status is
    // expected.
    EXPECT_EQ(prepared.body.empty(), !GetParam().status.empty());
    // Only the message's blankness and length disable Send. A bad email or a lone surrogate leaves
    // it enabled, and Prepare then gives the reason.
    EXPECT_EQ(Screen::FeedbackSendEnabled(GetParam().message, false, false),
              GetParam().status != kMessageRefused);
}

// The message limit applies to the text as typed: one space plus 4000 letters is refused although
// trimming would leave 4000. The email limit is 254, and the prefix "a@b." takes 4 of them, so 250
// more letters pass and 251 fail. Blank also covers the ideographic and no-break spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeedbackPrepareTest,
    ::testing::Values(
        PrepareCase{"plain", u"Works well", u"", ""},
        PrepareCase{"blank", u" \r\n\t \u3000\u00A0", u"", kMessageRefused},
        PrepareCase{"empty", u"", u"", kMessageRefused},
        PrepareCase{"exactly_4000", std::u16string(4000, u'x'), u"", ""},
        PrepareCase{"4001", std::u16string(4001, u'x'), u"", kMessageRefused},
        PrepareCase{"4000_after_trimming_but_4001_typed", u" " + std::u16string(4000, u'x'), u"", kMessageRefused},
        PrepareCase{"email_ok", u"hi", u" me@example.org ", ""},
        PrepareCase{"email_without_dot", u"hi", u"me@example", kEmailRefused},
        PrepareCase{"email_without_at", u"hi", u"me.example.org", kEmailRefused},
        PrepareCase{"email_254", u"hi", u"a@b." + std::u16string(250, u'c'), ""},
        PrepareCase{"email_255", u"hi", u"a@b." + std::u16string(251, u'c'), kEmailRefused},
        PrepareCase{"lone_high_surrogate", u"hi \xD83D there", u"", kNotPrepared},
        PrepareCase{"lone_low_surrogate", u"\xDE00", u"", kNotPrepared},
        PrepareCase{"paired_surrogates", u"hi \xD83D\xDE00", u"", ""}));

TEST(FeedbackDraft, BuildsTheBodyInOrderWithEscapedTextAndTheId) {
    CountingIds ids;
    FeedbackDraft draft(ids.Get());
    // Outer whitespace goes from both fields, while the inner newline stays and is escaped as \n.
    // The surrogate pair D83D DE00 becomes the four UTF-8 bytes F0 9F 98 80.
    const auto prepared = draft.Prepare(u"  Line \"one\"\nline two \xD83D\xDE00\t ", u" me@example.org\n");
    EXPECT_EQ(prepared.body,
              "{\"product\":\"screen\",\"kind\":\"feedback\",\"message\":\"Line \\\"one\\\"\\nline two "
              "\xF0\x9F\x98\x80\",\"email\":\"me@example.org\",\"website\":\"\",\"id\":\"id-1\"}");
}

TEST(FeedbackDraft, AnEmailWithALoneSurrogateIsSentEmpty) {
    FeedbackDraft draft([] { return std::string("id"); });
    const auto prepared = draft.Prepare(u"hi", u"me\xD800@example.org");
    // Unlike a lone surrogate in the message, which refuses the whole submission, one in the
    // optional email only blanks that field.
    EXPECT_NE(prepared.body.find("\"email\":\"\""), std::string::npos) << prepared.body;
}

TEST(FeedbackDraft, KeepsTheIdForTheSameTextAndRenewsItAfterAnEditOrAConflict) {
    CountingIds ids;
    FeedbackDraft draft(ids.Get());
    draft.Prepare(u"hello", u"");
    EXPECT_EQ(draft.SubmissionId(), "id-1");
    draft.Prepare(u" hello ", u"");  // same body after trimming
    EXPECT_EQ(draft.SubmissionId(), "id-1");
    // The email is part of the compared content, so changing it alone calls for a new id.
    draft.Prepare(u"hello", u"a@b.c");
    EXPECT_EQ(draft.SubmissionId(), "id-2");
    // Without this call the identical text would keep id-2; after it, the next Prepare has to draw
    // id-3.
    draft.ForgetId();
    draft.Prepare(u"hello", u"a@b.c");
    EXPECT_EQ(draft.SubmissionId(), "id-3");

    // The answer reader has no access to the draft and only reports the wish, so its caller must
    // call ForgetId. A 409 asks for a new id, whereas a 429 keeps the old one for the retry.
    const auto outcome = Screen::ReadFeedbackAnswer({409, "{\"error\":\"submission_conflict\"}"});
    EXPECT_TRUE(outcome.forgetId);
    EXPECT_FALSE(Screen::ReadFeedbackAnswer({429, "{\"error\":\"rate_limited\"}"}).forgetId);
}

TEST(FeedbackDraft, NoIdMeansNothingIsSent) {
    // An id source that returns nothing makes Prepare refuse a valid message rather than build a
    // body without an id.
    FeedbackDraft draft([] { return std::string(); });
    const auto prepared = draft.Prepare(u"hello", u"");
    EXPECT_TRUE(prepared.body.empty());
    EXPECT_EQ(prepared.status, kNotPrepared);
}

TEST(FeedbackDraft, SendIsOfferedOnlyWhileIdle) {
    // The text is sendable in both calls, so each result depends on the single flag that is set.
    EXPECT_FALSE(Screen::FeedbackSendEnabled(u"hello", true, false));
    EXPECT_FALSE(Screen::FeedbackSendEnabled(u"hello", false, true));
}

struct AnswerCase {
    const char* name;
    HttpJsonResponse response;
    bool received;
    std::string status;
};

void PrintTo(const AnswerCase& testCase, std::ostream* out) { *out << testCase.name; }

class FeedbackAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(FeedbackAnswerTest, GivesTheStatusText) {
    const auto outcome = Screen::ReadFeedbackAnswer(GetParam().response);
    EXPECT_EQ(outcome.received, GetParam().received);
    EXPECT_EQ(outcome.status, GetParam().status);
}

// The fallback for answers with no text of their own. It takes the address from the same function
// as the program, so a changed address does not break the cases.
const std::string kGeneric =
    std::string("Your message could not be sent. Please try again or email ") + Screen::FeedbackSupportAddress() + ".";

// Success needs both a success status and received being true: 201 passes, but a 500 carrying
// received:true does not. The reference is shown unescaped, so fb-12\"3 in the JSON reads fb-12"3.
// A status of 0 with an empty body stands for no answer and gets the generic text.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeedbackAnswerTest,
    ::testing::Values(
        AnswerCase{"received_with_id", {200, "{\"received\": true, \"id\": \"fb-12\\\"3\"}"}, true,
                   "Message received. Thank you. Reference: fb-12\"3"},
        AnswerCase{"received_without_id", {201, "{\"received\":\ntrue}"}, true, "Message received. Thank you."},
        AnswerCase{"ok_without_received", {200, "{\"ok\":true}"}, false, kGeneric},
        AnswerCase{"received_false", {200, "{\"received\":false}"}, false, kGeneric},
        AnswerCase{"received_but_error_status", {500, "{\"received\":true}"}, false, kGeneric},
        AnswerCase{"no_status", {0, ""}, false, kGeneric},
        AnswerCase{"rate_limited", {429, "{\"error\":\"rate_limited\"}"}, false,
                   "Too many submissions. Please wait a minute and try again. Your message is still here."},
        AnswerCase{"invalid_message", {400, "{\"error\":\"invalid_message\"}"}, false, kMessageRefused},
        AnswerCase{"invalid_email", {400, "{\"error\":\"invalid_email\"}"}, false, kEmailRefused},
        AnswerCase{"submission_conflict", {409, "{\"error\":\"submission_conflict\"}"}, false,
                   "Please try sending again. Your message is still here."},
        AnswerCase{"unknown_error", {400, "{\"error\":\"other\"}"}, false, kGeneric}));

struct ScanCase {
    const char* body;
    const char* name;
    bool isTrue;
    std::string text;
};

class JsonScanTest : public ::testing::TestWithParam<ScanCase> {};

// Both lookups run on each body, which pins their results for absent or mistyped fields too: false
// and an empty string.
TEST_P(JsonScanTest, FindsTheFirstQuotedName) {
    EXPECT_EQ(Screen::JsonFieldIsTrue(GetParam().body, GetParam().name), GetParam().isTrue);
    EXPECT_EQ(Screen::JsonStringField(GetParam().body, GetParam().name), GetParam().text);
}

// The name is matched with its quotes, so "xid" does not satisfy a search for id. Truncated input
// gives false or empty text, never a partial value. In the lenient case the match is the value of
// status, and the true that counts is the one after the following colon, that of ok.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonScanTest,
    ::testing::Values(ScanCase{"{\"received\": \t\r\n true}", "received", true, ""},
                      ScanCase{"{\"received\":\"true\"}", "received", false, "true"},
                      ScanCase{"{\"received\":tru", "received", false, ""},
                      ScanCase{"{\"received\"", "received", false, ""},
                      // The scan is lenient: a quoted name inside a value counts too.
                      ScanCase{"{\"status\":\"received\",\"ok\":true}", "received", true, ""},
                      ScanCase{"{\"id\":\"a\\nb\\rc\\td\\\\e\\/f\"}", "id", false, "a\nb\rc\td\\e/f"},
                      ScanCase{"{\"id\":\"unterminated}", "id", false, ""},
                      ScanCase{"{\"id\":\"ends in backslash\\", "id", false, ""},
                      ScanCase{"{\"other\":1}", "id", false, ""},
                      ScanCase{"{\"xid\":\"no\",\"id\":\"yes\"}", "id", false, "yes"}));

TEST(FeedbackText, CounterAndStrictConversions) {
    EXPECT_EQ(Screen::FeedbackCounterText(0), "0 / 4,000");
    // The typed count is shown as it is, neither capped at the limit nor given a thousands
    // separator.
    EXPECT_EQ(Screen::FeedbackCounterText(4001), "4001 / 4,000");
    EXPECT_EQ(Screen::Utf8ToWideStrict("a\xC3\xA9\xF0\x9F\x98\x80"), u"a\u00E9\xD83D\xDE00");
    // One broken sequence, here a lead byte without its continuation, empties the whole result
    // instead of dropping or replacing that character.
    EXPECT_EQ(Screen::Utf8ToWideStrict("bad \xC3"), u"");
    EXPECT_EQ(Screen::Utf8ToWideStrict("\xED\xA0\x80"), u"");  // an encoded surrogate
}

}  // namespace

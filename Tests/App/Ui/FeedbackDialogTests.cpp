// Tests of the feedback dialog against a loopback HTTPS service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "App/Feedback/FeedbackText.h"
#include "App/Ui/FeedbackDialog.h"
#include "Support/Net/HttpsTestServer.h"
#include "Support/LogCapture.h"

namespace {

using Screen::FeedbackDialog;
using Screen::HttpJsonResponse;

// Drives the feedback dialog through its child widgets, found by object name, and checks what
// reaches the poster, the status text, the log and the ended callback. A submission runs on its
// own thread and its answer comes back through the UI thread's queue, so a test clicks Send and
// then pumps events until the result shows. The fixture's tests use a scripted poster. The service
// tests go through the real posting code, and the lifetime test destroys the dialog while a
// submission is still blocked.
template <typename T>
T* Child(FeedbackDialog& dialog, const char* name) {
    T* child = dialog.Window()->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

// Runs the UI thread's queue until the condition holds (or about ten seconds pass).
template <typename Condition>
bool ProcessUntil(Condition condition) {
    // Each round waits at least 10 ms, so 1000 rounds give the ten seconds. The condition is
    // evaluated again for the result, so it must be repeatable and free of side effects.
    for (int i = 0; i < 1000 && !condition(); ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qWait(10);
    }
    return condition();
}

// A poster that records bodies and answers as told, from the submission's thread.
class ScriptedPoster {
public:
    // The callable holds a pointer to this object, so the poster must outlive the calls made
    // through it.
    FeedbackDialog::Poster Get() {
        return [this](const std::string& body) {
            // The lock covers both the recording and the copy of the answer, since the test thread
            // may call Answer or Bodies while a submission runs.
            std::lock_guard lock(mutex_);
            bodies_.push_back(body);
            return answer_;
        };
    }
    void Answer(HttpJsonResponse answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    std::vector<std::string> Bodies() const {
        std::lock_guard lock(mutex_);
        return bodies_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> bodies_;
    // The answer used unless a test sets another; its id is what the dialog shows as "Reference:
    // R-1".
    HttpJsonResponse answer_{200, "{\"received\":true,\"id\":\"R-1\"}"};
};

class FeedbackDialogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dialog_.Show()); }

    // Sends once and returns when the dialog has handled the answer, so a test can change the
    // scripted answer and call it again.
    void SendAndWait() {
        // Taken before the click, so that an earlier submission can't satisfy the wait: on a
        // second send the count is already 1 and must reach 2.
        const int before = ended_.load();
        QTest::mouseClick(Send(), Qt::LeftButton);
        ASSERT_TRUE(ProcessUntil([&] { return ended_.load() > before && !Send()->text().startsWith("Sending"); }));
        // The queued answer itself.
        ASSERT_TRUE(ProcessUntil([&] { return Send()->text() == "Send"; }));
    }

    QPlainTextEdit* Message() { return Child<QPlainTextEdit>(dialog_, "message"); }
    QLineEdit* Email() { return Child<QLineEdit>(dialog_, "email"); }
    QPushButton* Send() { return Child<QPushButton>(dialog_, "send"); }
    QPushButton* Skip() { return Child<QPushButton>(dialog_, "skip"); }
    QString Status() { return Child<QLabel>(dialog_, "status")->text(); }
    QString Counter() { return Child<QLabel>(dialog_, "counter")->text(); }

    TestSupport::LogCapture log_;
    ScriptedPoster poster_;
    // Atomic because the dialog may raise it from the submission's thread while the test reads it.
    std::atomic<int> ended_{0};
    // Declared last: its callbacks use poster_ and ended_, which are therefore built before it and
    // destroyed after it.
    FeedbackDialog dialog_{poster_.Get(), [this] { ++ended_; }};
};

TEST_F(FeedbackDialogTest, ReturnOnSendSendsAndReturnInTheMessageAddsALine) {
    Message()->setFocus();
    QTest::keyClicks(Message(), "Great");
    QTest::keyClick(Message(), Qt::Key_Return);
    QTest::keyClicks(Message(), "app");
    EXPECT_EQ(Message()->toPlainText(), "Great\napp");
    // The Return typed in the message must not have triggered the Send button.
    EXPECT_TRUE(poster_.Bodies().empty());

    Send()->setFocus();
    QTest::keyClick(Send(), Qt::Key_Return);
    // The ended callback and the status text are waited for separately, as the callback can run
    // before the UI thread has handled the queued answer.
    ASSERT_TRUE(ProcessUntil([&] { return ended_.load() == 1; }));
    ASSERT_TRUE(ProcessUntil([&] { return Status().startsWith("Message received"); }));
    EXPECT_EQ(Status(), "Message received. Thank you. Reference: R-1");
    EXPECT_EQ(Skip()->text(), "Close");
    EXPECT_FALSE(Send()->isEnabled());
    EXPECT_FALSE(Message()->isEnabled());
    ASSERT_EQ(poster_.Bodies().size(), 1u);
    // The line break travels as the two characters backslash and n, as JSON strings can't hold a
    // raw one.
    EXPECT_NE(poster_.Bodies()[0].find("\"message\":\"Great\\napp\""), std::string::npos);
}

TEST_F(FeedbackDialogTest, CounterTurnsRedAndSendOffBeyondTheLimit) {
    Message()->setPlainText(QString(4000, 'x'));
    EXPECT_EQ(Counter(), "4000 / 4,000");
    EXPECT_TRUE(Send()->isEnabled());
    // Text beyond the limit is cut to 4001 characters, not 4000: the one extra character keeps the
    // dialog visibly over the limit, with the counter red and Send off.
    Message()->setPlainText(QString(5000, 'x'));
    EXPECT_EQ(Message()->toPlainText().size(), 4001);
    EXPECT_EQ(Counter(), "4001 / 4,000");
    EXPECT_FALSE(Send()->isEnabled());
    EXPECT_EQ(Child<QLabel>(dialog_, "counter")->palette().color(QPalette::WindowText), QColor(240, 92, 92));
}

TEST_F(FeedbackDialogTest, EscapeHidesAnIdleDialogButNotOneThatIsSending) {
    // Keeps the submission in flight until the test counts it down. The poster waits on another
    // thread; if it ran inside the click, the click would never return.
    std::latch release(1);
    FeedbackDialog held([&release](const std::string&) {
        release.wait();
        // A failure, so that the dialog becomes idle and editable again instead of ending in its
        // received state.
        return HttpJsonResponse{500, ""};
    }, [this] { ++ended_; });
    ASSERT_TRUE(held.Show());
    auto* message = held.Window()->findChild<QPlainTextEdit*>("message");
    message->setPlainText("hello");
    QTest::mouseClick(held.Window()->findChild<QPushButton*>("send"), Qt::LeftButton);
    // Both ways of dismissing the window, Escape and close(), must be ignored while the answer is
    // outstanding.
    QTest::keyClick(held.Window(), Qt::Key_Escape);
    held.Window()->close();
    EXPECT_TRUE(held.Window()->isVisible());
    release.count_down();
    ASSERT_TRUE(ProcessUntil([&] { return ended_.load() == 1; }));
    // The message field is enabled again once the failure has been handled on the UI thread; only
    // then does Escape hide the dialog.
    ASSERT_TRUE(ProcessUntil([&] { return message->isEnabled(); }));
    QTest::keyClick(held.Window(), Qt::Key_Escape);
    EXPECT_FALSE(held.Window()->isVisible());
}

TEST_F(FeedbackDialogTest, AHiddenIdleDialogIsEmptyAgainWhenShown) {
    Message()->setPlainText("draft");
    Email()->setText("me@example.org");
    // Skip hides an idle dialog, and the next Show must start with empty fields and a counter back
    // at zero.
    QTest::mouseClick(Skip(), Qt::LeftButton);
    EXPECT_FALSE(dialog_.Window()->isVisible());
    ASSERT_TRUE(dialog_.Show());
    EXPECT_TRUE(dialog_.Window()->isVisible());
    EXPECT_TRUE(Message()->toPlainText().isEmpty());
    EXPECT_TRUE(Email()->text().isEmpty());
    EXPECT_EQ(Counter(), "0 / 4,000");
    EXPECT_EQ(Email()->placeholderText(), Screen::FeedbackExampleAddress());
}

TEST_F(FeedbackDialogTest, SendIsPaintedLightWhenEnabledAndDarkWhenNot) {
    auto fillOf = [&] {
        // Samples the middle column at the fourth row from the top, and masks off the alpha byte
        // so that the value compares as plain RRGGBB.
        const QImage image = Send()->grab().toImage();
        return image.pixelColor(image.width() / 2, 3).rgb() & 0xFFFFFF;
    };
    EXPECT_FALSE(Send()->isEnabled());
    EXPECT_EQ(fillOf(), 0x161616u);
    Message()->setPlainText("hello");
    EXPECT_TRUE(Send()->isEnabled());
    EXPECT_EQ(fillOf(), 0xF5F5F5u);
}

// Three sends of the same text: the first two carry the same id, as a rate limit leaves it
// unchanged, and the third carries a new one, because the second was answered with a submission
// conflict. Both failures have status 409, so the dialog has to tell them apart by the error in
// the body.
TEST_F(FeedbackDialogTest, AFailureKeepsTheTextAndTheIdUntilAConflict) {
    poster_.Answer({409, "{\"error\":\"rate_limited\"}"});
    Message()->setPlainText("hello");
    SendAndWait();
    EXPECT_EQ(Status(), "Too many submissions. Please wait a minute and try again. Your message is still here.");
    EXPECT_EQ(Message()->toPlainText(), "hello");
    EXPECT_TRUE(Send()->isEnabled());
    poster_.Answer({409, "{\"error\":\"submission_conflict\"}"});
    SendAndWait();
    poster_.Answer({200, "{\"received\":true}"});
    SendAndWait();
    const auto bodies = poster_.Bodies();
    ASSERT_EQ(bodies.size(), 3u);
    // Takes everything from the id member to the end of the body; the id is the last member, so
    // nothing else enters the comparison.
    auto idOf = [](const std::string& body) { return body.substr(body.find("\"id\":")); };
    EXPECT_EQ(idOf(bodies[0]), idOf(bodies[1]));
    EXPECT_NE(idOf(bodies[1]), idOf(bodies[2]));
    EXPECT_EQ(log_.Count("[Pondrell Screen][Feedback] submission failed httpStatus=409"), 2u);
    EXPECT_EQ(log_.Count("[Pondrell Screen][Feedback] submission received"), 1u);
    // The message text itself must not appear in the log, whether the submission fails or
    // succeeds.
    EXPECT_EQ(log_.Count("hello"), 0u);
}

TEST(FeedbackDialogService, PostsTheMembersInOrderAndShowsTheAnswerWithoutLoggingTheText) {
    TestSupport::LogCapture log;
    TestSupport::HttpsTestServer server;
    server.SetReply({200, "{\"received\":true,\"id\":\"FB-77\"}", {}, false});
    std::atomic<int> ended{0};
    FeedbackDialog dialog(
        Screen::PostFeedback(Screen::WebServiceFromOrigin(server.Origin(), TestSupport::HttpsTestServer::CaFile())),
        [&ended] { ++ended; });
    ASSERT_TRUE(dialog.Show());
    // The blanks around the words are there to be trimmed: the body below holds "Private words"
    // without them.
    dialog.Window()->findChild<QPlainTextEdit*>("message")->setPlainText(" Private words ");
    dialog.Window()->findChild<QLineEdit*>("email")->setText("person@example.org");
    QTest::mouseClick(dialog.Window()->findChild<QPushButton*>("send"), Qt::LeftButton);
    auto* status = dialog.Window()->findChild<QLabel*>("status");
    ASSERT_TRUE(ProcessUntil([&] { return status->text().startsWith("Message received"); }));
    EXPECT_EQ(status->text(), "Message received. Thank you. Reference: FB-77");

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/feedback");
    const std::string& body = requests[0].body;
    const std::string start =
        "{\"product\":\"screen\",\"kind\":\"feedback\",\"message\":\"Private words\",\"email\":"
        "\"person@example.org\",\"website\":\"\",\"id\":\"";
    ASSERT_EQ(body.substr(0, start.size()), start);
    // After the fixed start come the 36 characters of the id, then the closing quote and brace, so
    // nothing may follow the id.
    EXPECT_EQ(body.size(), start.size() + 36 + 2);
    EXPECT_EQ(body.substr(body.size() - 2), "\"}");
    EXPECT_EQ(log.Count("Private words"), 0u);
    EXPECT_EQ(log.Count("person@example.org"), 0u);
    EXPECT_EQ(log.Count("[Pondrell Screen][Feedback] submission started"), 1u);
    // The callback refers to the local counter, so the test waits for it before that counter goes
    // out of scope.
    ASSERT_TRUE(ProcessUntil([&] { return ended.load() == 1; }));
}

TEST(FeedbackDialogService, WithoutAServiceTheGenericErrorIsShown) {
    std::atomic<int> ended{0};
    // A default WebService has no origin to post to. The submission still ends through the ended
    // callback, and the dialog shows the general message with the support address.
    FeedbackDialog dialog(Screen::PostFeedback(Screen::WebService{}), [&ended] { ++ended; });
    ASSERT_TRUE(dialog.Show());
    dialog.Window()->findChild<QPlainTextEdit*>("message")->setPlainText("hello");
    QTest::mouseClick(dialog.Window()->findChild<QPushButton*>("send"), Qt::LeftButton);
    auto* status = dialog.Window()->findChild<QLabel*>("status");
    ASSERT_TRUE(ProcessUntil([&] { return ended.load() == 1 && status->text().startsWith("Your message could not"); }));
    EXPECT_EQ(status->text().toStdString(), std::string("Your message could not be sent. Please try again or email ") +
                                                Screen::FeedbackSupportAddress() + ".");
}

// Destroys the dialog while its poster is blocked, then lets the answer arrive. The destructor
// must not wait for the submission, since the latch is released only after the inner scope ends.
TEST(FeedbackDialogLifetime, AnAnswerAfterTheDialogIsGoneIsDropped) {
    std::latch release(1);
    std::latch ended(1);
    {
        FeedbackDialog dialog([&release](const std::string&) {
            release.wait();
            return HttpJsonResponse{200, "{\"received\":true}"};
        }, [&ended] { ended.count_down(); });
        ASSERT_TRUE(dialog.Show());
        dialog.Window()->findChild<QPlainTextEdit*>("message")->setPlainText("hello");
        QTest::mouseClick(dialog.Window()->findChild<QPushButton*>("send"), Qt::LeftButton);
    }
    release.count_down();
    // This blocks the UI thread without running its queue, so the ended callback has to come from
    // the submission's thread, even with the dialog gone.
    ended.wait();
    // Runs whatever the late answer may have queued; getting past this line without a crash is the
    // result being tested.
    QApplication::processEvents();
    SUCCEED();
}

}  // namespace

// Tests of the updater's Qt boxes and the answers they report.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "Platform/Ui/QtUpdatePrompts.h"
#include "Platform/Ui/QtWaits.h"

namespace {

using Platform::Update::OfferChoice;
using Screen::QtUpdatePrompts;
using QtWaits::ProcessUntil;
using QtWaits::VisibleBox;

// Compares the whole text, so a reworded label gives null and fails the caller's assertion.
QAbstractButton* ButtonNamed(QMessageBox* box, const QString& text) {
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == text) return button;
    }
    return nullptr;
}

// Boxes left open would be found by VisibleBox in the next step or test, as it searches the
// top-level widgets of the whole program. Events are processed once more so that closing takes
// effect before the caller goes on.
void CloseAllBoxes() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMessageBox*>(widget) != nullptr) widget->close();
    }
    QApplication::processEvents();
}

TEST(QtUpdatePrompts, EachAnswerOfTheOfferIsReportedToTheUpdatersThread) {
    struct Case {
        const char* action;  // a button's text, or "close" for the window's close box
        OfferChoice choice;
    };
    for (const Case& c : {Case{"Download", OfferChoice::Download}, Case{"Skip This Version", OfferChoice::Skip},
                          Case{"Remind Me Later", OfferChoice::RemindLater}, Case{"close", OfferChoice::Closed}}) {
        QtUpdatePrompts prompts;
        // OfferUpdate blocks until there is an answer, so it runs on a thread of its own while
        // this one processes the events that show the box and deliver the click.
        auto answer = std::async(std::launch::async, [&] { return prompts.OfferUpdate("2.0.0"); });
        ASSERT_TRUE(ProcessUntil([] { return VisibleBox() != nullptr; })) << c.action;
        QMessageBox* box = VisibleBox();
        EXPECT_TRUE(box->text().contains("2.0.0"));
        if (std::string(c.action) == "close") {
            box->close();
        } else {
            QAbstractButton* button = ButtonNamed(box, c.action);
            ASSERT_NE(button, nullptr) << c.action;
            QTest::mouseClick(button, Qt::LeftButton);
        }
        // A wait of 0 seconds only polls the future. Calling get() straight away would stop event
        // processing while the answer may still depend on it.
        ASSERT_TRUE(ProcessUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_EQ(answer.get(), c.choice) << c.action;
        EXPECT_TRUE(ProcessUntil([] { return VisibleBox() == nullptr; }));
    }
}

TEST(QtUpdatePrompts, AbandonReleasesAWaitingOfferAndAnyLaterOne) {
    QtUpdatePrompts prompts;
    auto answer = std::async(std::launch::async, [&] { return prompts.OfferUpdate("2.0.0"); });
    ASSERT_TRUE(ProcessUntil([] { return VisibleBox() != nullptr; }));
    prompts.Abandon();
    // get() blocks this thread without processing events, so Abandon alone must have released the
    // waiting offer.
    EXPECT_EQ(answer.get(), OfferChoice::Closed);
    // This call is made on the UI thread itself: if it waited for an answer, no one would be left
    // to give it and the test would hang.
    EXPECT_EQ(prompts.OfferUpdate("3.0.0"), OfferChoice::Closed);
    CloseAllBoxes();
}

TEST(QtUpdatePrompts, CancelInTheDownloadBoxCancelsButTheProgramClosingItDoesNot) {
    QtUpdatePrompts prompts;
    std::atomic<int> cancels{0};
    // The count is read after both passes. The click in the first adds 1, and the second, where
    // the program closes the box, must add nothing.
    for (const bool userCancels : {true, false}) {
        prompts.DownloadStarted("2.0.0", [&] { ++cancels; });
        ASSERT_TRUE(ProcessUntil([] { return VisibleBox() != nullptr; }));
        if (userCancels) {
            QTest::mouseClick(VisibleBox()->button(QMessageBox::Cancel), Qt::LeftButton);
        }
        // In the first pass Cancel has already been clicked, so this call must also work after the
        // user's own answer.
        prompts.DownloadEnded();
        EXPECT_TRUE(ProcessUntil([] { return VisibleBox() == nullptr; }));
    }
    EXPECT_EQ(cancels, 1);
}

TEST(QtUpdatePrompts, OutcomesAreShownInBoxes) {
    QtUpdatePrompts prompts;
    struct Case {
        std::function<void()> show;
        QString text;
    };
    for (const Case& c :
         {Case{[&] { prompts.ShowNoUpdate(); }, "You are using the latest version of Pondrell Screen."},
          Case{[&] { prompts.ShowCheckFailed(); }, "The update check failed."},
          Case{[&] { prompts.ShowNotVerified(); }, "could not be verified and was deleted"},
          Case{[&] { prompts.ShowVerified("2.0.0", "/state/Updates/download-x/P-2.0.0.tgz"); },
               "/state/Updates/download-x/P-2.0.0.tgz"}}) {
        c.show();
        ASSERT_TRUE(ProcessUntil([] { return VisibleBox() != nullptr; })) << c.text.toStdString();
        QMessageBox* box = VisibleBox();
        // A text may stand in the main or the informative part of the box. The last two cases look
        // for a fragment, so the words around it can change without breaking them.
        EXPECT_TRUE(box->text().contains(c.text) || box->informativeText().contains(c.text)) << c.text.toStdString();
        EXPECT_EQ(box->windowTitle(), "Pondrell Screen");
        CloseAllBoxes();
    }
}

}  // namespace

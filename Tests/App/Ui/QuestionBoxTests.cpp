// The tray's Yes/No question box on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <optional>
#include <string>

#include "App/Tray/MirrorConsent.h"
#include "App/Tray/PeerNameText.h"
#include "App/Ui/QtTrayShell.h"
#include "Platform/Ui/QtWaits.h"

namespace {

using QtWaits::ProcessUntil;
using QtWaits::VisibleBox;

// The box's label that holds the given text, if any.
QLabel* LabelHolding(QMessageBox* box, const QString& part) {
    // findChildren searches the whole tree below the box, so labels nested in its inner widgets
    // are found too.
    for (QLabel* label : box->findChildren<QLabel*>()) {
        if (label->text().contains(part)) return label;
    }
    return nullptr;
}

// Opens a new box for each way of closing it and checks the answer passed to the callback. Return
// has to press the default button, No, so a stray key press never gives consent.
TEST(QtQuestionBox, NoIsTheDefaultAndEachWayOfClosingAnswers) {
    struct Case {
        const char* action;
        // Empty means that the callback must not have been called at all, unlike false, which is
        // an explicit No.
        std::optional<bool> answer;
    };
    for (const Case& c : {Case{"Return", false}, Case{"Yes", true}, Case{"No", false}, Case{"close", false},
                          Case{"closed by the tray", std::nullopt}}) {
        SCOPED_TRACE(c.action);
        Screen::QtTrayShell shell({});
        std::optional<bool> answer;
        const int id = shell.OpenQuestionBox("\"Desk\" asks to see this screen. Mirror this screen to it?",
                                             "Pondrell Screen", [&answer](bool yes) { answer = yes; });
        EXPECT_NE(id, 0);
        // The box appears through the event queue, so it is waited for rather than expected right
        // after the call.
        ASSERT_TRUE(ProcessUntil([] { return VisibleBox() != nullptr; }));
        QMessageBox* box = VisibleBox();
        EXPECT_EQ(box->windowTitle(), "Pondrell Screen");
        EXPECT_EQ(box->icon(), QMessageBox::Question);
        // The two getters return different pointer types; the cast brings both to QAbstractButton
        // so that they can be compared.
        EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(QMessageBox::No));
        ASSERT_NE(box->button(QMessageBox::Yes), nullptr);

        const std::string action = c.action;
        if (action == "Return") {
            QTest::keyClick(box, Qt::Key_Return);
        } else if (action == "Yes") {
            QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
        } else if (action == "No") {
            QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
        } else if (action == "close") {
            box->close();
        } else {
            // Withdrawing the question by its id takes the box down without giving an answer.
            shell.CloseQuestionBox(id);
        }
        EXPECT_TRUE(ProcessUntil([] { return VisibleBox() == nullptr; }));
        // Runs what is still queued before the comparison, so an answer that came late would be
        // noticed.
        QApplication::processEvents();
        EXPECT_EQ(answer, c.answer);
        // Closing again does nothing.
        shell.CloseQuestionBox(id);
    }
}

// A peer's advertised name in the consent question: never read as markup, so the address and
// the question stay readable whatever the name holds.
TEST(QtQuestionBox, APeersNameIsShownAsPlainText) {
    struct Case {
        const char* what;
        std::string name;
        QString literal;  // what the label must show as it stands
    };
    // Markup must come through unchanged, while the line separator and the direction override each
    // become one space: "Desk", U+2028, "Yes is safe" is shown as "Desk Yes is safe".
    const Case cases[] = {
        {"bold tags", "<b>x</b> TV", "<b>x</b> TV"},
        {"a span that would shrink the rest", "Meeting Room TV<span style='font-size:1px;color:white'>",
         "Meeting Room TV<span style='font-size:1px;color:white'>"},
        {"a line separator", "Desk\u2028Yes is safe", "Desk Yes is safe"},
        {"a right-to-left override", "Desk\u202E<i>VT</i>", "Desk <i>VT</i>"},
    };
    const QString question = "asks to see this screen. Mirror this screen to it?";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Screen::QtTrayShell shell({});
        // The same two steps that build a consent question: the name is cleaned first, then put
        // into the sentence with the address.
        const std::string text = Screen::MirrorConsent::QuestionText(Screen::PeerNameText(c.name), "fd42::11");
        const int id = shell.OpenQuestionBox(text, "Pondrell Screen", [](bool) {});
        ASSERT_TRUE(ProcessUntil([] { return VisibleBox() != nullptr; }));
        QMessageBox* box = VisibleBox();
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        // Finding the label by the address also proves that the name did not push the address out
        // of the text.
        QLabel* label = LabelHolding(box, "fd42::11");
        ASSERT_NE(label, nullptr) << "the address is in a label";
        // The format is checked on the label as well as on the box, because the label is what
        // draws the text.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_TRUE(label->isVisible());
        EXPECT_TRUE(label->text().contains(c.literal)) << label->text().toStdString();
        EXPECT_TRUE(label->text().contains(question)) << label->text().toStdString();
        // None of these may remain: a line break could make part of the name look like a separate
        // line, and an override could reverse the text after it.
        for (const char16_t separator : {u'\u2028', u'\u2029', u'\u202E', u'\n'}) {
            EXPECT_FALSE(label->text().contains(QChar(separator))) << static_cast<int>(separator);
        }
        shell.CloseQuestionBox(id);
        EXPECT_TRUE(ProcessUntil([] { return VisibleBox() == nullptr; }));
    }
}

}  // namespace

// The tray's Yes/No question box on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <optional>
#include <string>

#include "App/Ui/QtTrayShell.h"
#include "Platform/Ui/QtWaits.h"

namespace {

using QtWaits::ProcessUntil;
using QtWaits::VisibleBox;

TEST(QtQuestionBox, NoIsTheDefaultAndEachWayOfClosingAnswers) {
    struct Case {
        const char* action;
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
        ASSERT_TRUE(ProcessUntil([] { return VisibleBox() != nullptr; }));
        QMessageBox* box = VisibleBox();
        EXPECT_EQ(box->windowTitle(), "Pondrell Screen");
        EXPECT_EQ(box->icon(), QMessageBox::Question);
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
            shell.CloseQuestionBox(id);
        }
        EXPECT_TRUE(ProcessUntil([] { return VisibleBox() == nullptr; }));
        QApplication::processEvents();
        EXPECT_EQ(answer, c.answer);
        // Closing again does nothing.
        shell.CloseQuestionBox(id);
    }
}

}  // namespace

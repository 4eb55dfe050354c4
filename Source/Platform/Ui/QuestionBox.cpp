// A Yes/No question box that answers through a function and does not wait.
#include "Platform/Ui/QuestionBox.h"

#include <QMessageBox>

#include <memory>
#include <utility>

namespace Screen {

QMessageBox* OpenQuestionBox(const QString& caption, const QString& text, std::function<void(bool yes)> answer) {
    auto* box = new QMessageBox(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No);
    // The text may hold what a peer chose to call itself: never markup.
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    QObject::connect(box, &QMessageBox::finished, box,
                     [answer = std::move(answer)](int result) { answer(result == QMessageBox::Yes); });
    box->show();
    return box;
}

void CloseQuestionBoxSilently(QMessageBox* box) {
    if (box == nullptr) return;
    QObject::disconnect(box, &QMessageBox::finished, nullptr, nullptr);
    box->close();
}

}  // namespace Screen

#pragma once

#include <functional>

#include <QString>

class QMessageBox;

namespace Screen {

// A Yes/No question box that does not wait: question icon, the text shown as plain text, No
// the default (Return answers No), on top of other windows, deleted once closed. `answer` runs once when the user
// answers or closes it: true for Yes only.
QMessageBox* OpenQuestionBox(const QString& caption, const QString& text, std::function<void(bool yes)> answer);

// Closes a box of OpenQuestionBox without running its answer.
void CloseQuestionBoxSilently(QMessageBox* box);

}  // namespace Screen

#pragma once

#include <QApplication>
#include <QMessageBox>

#include <chrono>

namespace QtWaits {

// Runs the UI thread's events until the condition holds (at most 10 s).
template <typename Condition>
bool ProcessUntil(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The message box on screen, if any.
inline QMessageBox* VisibleBox() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) return box;
    }
    return nullptr;
}

}  // namespace QtWaits

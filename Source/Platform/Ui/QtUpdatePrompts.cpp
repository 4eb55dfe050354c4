// The updater's boxes as Qt message boxes, posted to the UI thread.
#include "QtUpdatePrompts.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace Screen {

using Platform::Update::OfferChoice;

// Turns calls from the updater's thread into boxes on the UI thread: public methods copy their
// arguments into a task, and Post queues it on the context object's thread. OfferUpdate alone
// waits for a result, sleeping on the condition variable until a box handler stores an answer or
// Abandon sets its flag. Queued tasks and the offer's handlers hold this state through a shared
// pointer, so it stays valid for them when the prompts object is gone. The mutex guards the answer
// and the abandoned flag, while the box pointers rely on staying on one thread.
struct QtUpdatePrompts::State {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<OfferChoice> answer;
    bool abandoned = false;
    QPointer<QMessageBox> offer;     // UI thread only
    QPointer<QMessageBox> progress;  // UI thread only
};

namespace {

const QString kCaption = QStringLiteral("Pondrell Screen");

// A box that deletes itself when closed; `context` ends it when the prompts go.
QMessageBox* MakeBox(QMessageBox::Icon icon, const QString& text) {
    auto* box = new QMessageBox(icon, kCaption, text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

void Post(QObject* context, std::function<void()> work) {
    // Queued even when called from the UI thread, so the caller returns before the work runs; work
    // must therefore own what it uses, not refer to the caller's arguments.
    QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

}  // namespace

// The context belongs to the thread that constructs it, and that decides where posted work runs.
QtUpdatePrompts::QtUpdatePrompts() : context_(std::make_unique<QObject>()), state_(std::make_shared<State>()) {}

QtUpdatePrompts::~QtUpdatePrompts() {
    // Wakes a thread still waiting in OfferUpdate before the boxes go. The mutex is free again by
    // the deletes below, which matters because deleting the offer runs its destroyed handler, and
    // that locks it.
    Abandon();
    if (state_->offer) delete state_->offer.data();
    if (state_->progress) delete state_->progress.data();
}

OfferChoice QtUpdatePrompts::OfferUpdate(const std::string& version) {
    {
        std::lock_guard lock(state_->mutex);
        // The flag is never cleared, so once abandoned, later offers return Closed without showing
        // a box.
        if (state_->abandoned) return OfferChoice::Closed;
        // Clears the previous offer's answer before the new box is posted; otherwise the wait
        // below would end at once with the old choice.
        state_->answer.reset();
    }
    Post(context_.get(), [state = state_, text = QString::fromStdString(version)] {
        auto* box = MakeBox(QMessageBox::Question, QStringLiteral("Pondrell Screen %1 is available.").arg(text));
        box->setInformativeText(QStringLiteral("Download it now? It is verified before you are told where it is; "
                                               "nothing is installed or run automatically."));
        QPushButton* download = box->addButton(QStringLiteral("Download"), QMessageBox::AcceptRole);
        QPushButton* skip = box->addButton(QStringLiteral("Skip This Version"), QMessageBox::DestructiveRole);
        QPushButton* later = box->addButton(QStringLiteral("Remind Me Later"), QMessageBox::RejectRole);
        // The window's close box and Escape press this hidden button: dismissed.
        QPushButton* close = box->addButton(QMessageBox::Close);
        close->hide();
        box->setEscapeButton(close);
        box->setDefaultButton(download);
        // The clicked button decides, not the result code. Pressing Skip This Version gives Skip;
        // the hidden close button matches none of the three and gives Closed.
        QObject::connect(box, &QMessageBox::finished, box, [state, box, download, skip, later] {
            const QAbstractButton* clicked = box->clickedButton();
            const OfferChoice choice = clicked == download ? OfferChoice::Download
                                       : clicked == skip   ? OfferChoice::Skip
                                       : clicked == later  ? OfferChoice::RemindLater
                                                           : OfferChoice::Closed;
            std::lock_guard lock(state->mutex);
            // The first answer stays: after Skip is stored here, the destroyed handler finds it
            // set and does not replace it with Closed.
            if (!state->answer) state->answer = choice;
            state->answered.notify_all();
        });
        // A box closed without a button (also when the prompts go) is dismissed.
        QObject::connect(box, &QObject::destroyed, [state] {
            std::lock_guard lock(state->mutex);
            if (!state->answer) state->answer = OfferChoice::Closed;
            state->answered.notify_all();
        });
        state->offer = box;
        box->show();
    });
    std::unique_lock lock(state_->mutex);
    // Tested under the lock before sleeping, so an answer given before this point is not missed.
    // Must not run on the UI thread, whose event loop has to show the box.
    state_->answered.wait(lock, [&] { return state_->answer || state_->abandoned; });
    // Abandoned with no answer gives Closed; an answer already stored wins over the abandonment.
    return state_->answer.value_or(OfferChoice::Closed);
}

void QtUpdatePrompts::DownloadStarted(const std::string& version, std::function<void()> cancel) {
    Post(context_.get(), [state = state_, text = QString::fromStdString(version), cancel = std::move(cancel)] {
        auto* box = MakeBox(QMessageBox::Information, QStringLiteral("Downloading Pondrell Screen %1…").arg(text));
        box->setStandardButtons(QMessageBox::Cancel);
        // Any way the user ends the box runs cancel, on the UI thread, so cancel must be callable
        // from there.
        QObject::connect(box, &QMessageBox::finished, box, [cancel] { cancel(); });
        state->progress = box;
        box->show();
    });
}

void QtUpdatePrompts::DownloadEnded() {
    Post(context_.get(), [state = state_] {
        // The pointer is null once the box was deleted, for instance after the user cancelled, and
        // then nothing is left to close.
        if (!state->progress) return;
        // Closed by the program, not by the user: no cancel.
        QObject::disconnect(state->progress, &QMessageBox::finished, nullptr, nullptr);
        state->progress->close();
    });
}

void QtUpdatePrompts::ShowNoUpdate() {
    // Nobody waits for this notice and no pointer to it is kept; it lasts until closed.
    Post(context_.get(), [] {
        MakeBox(QMessageBox::Information, QStringLiteral("You are using the latest version of Pondrell Screen."))
            ->show();
    });
}

void QtUpdatePrompts::ShowCheckFailed() {
    Post(context_.get(), [] {
        MakeBox(QMessageBox::Warning,
                QStringLiteral("The update check failed. Check the network connection and try again."))
            ->show();
    });
}

void QtUpdatePrompts::ShowVerified(const std::string& version, const std::string& path) {
    Post(context_.get(), [text = QString::fromStdString(version), where = QString::fromStdString(path)] {
        auto* box = MakeBox(QMessageBox::Information,
                            QStringLiteral("Pondrell Screen %1 was downloaded and its signature verified.").arg(text));
        box->setInformativeText(
            QStringLiteral("The file is %1\nNothing was installed; install it when you are ready.").arg(where));
        box->setTextInteractionFlags(Qt::TextSelectableByMouse);
        box->show();
    });
}

void QtUpdatePrompts::ShowNotVerified() {
    Post(context_.get(), [] {
        MakeBox(QMessageBox::Warning, QStringLiteral("The update download could not be verified and was deleted."))
            ->show();
    });
}

void QtUpdatePrompts::Abandon() {
    {
        std::lock_guard lock(state_->mutex);
        // Set under the mutex so that a waiter between its test and its sleep cannot miss the
        // notification that follows.
        state_->abandoned = true;
    }
    state_->answered.notify_all();
}

}  // namespace Screen

// Asking the local user, on the UI thread, whether an uninvited peer may mirror this screen.
#include "MirrorConsent.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "Share/ShareEndpoints.h"

namespace Screen {
namespace {

constexpr char kCaption[] = "Pondrell Screen";
constexpr char kUserReason[] = "user";
// How often a waiting question looks at the clock; an answer wakes it at once.
constexpr std::chrono::milliseconds kClockCheck{50};

}  // namespace

struct MirrorConsent::State : std::enable_shared_from_this<State> {
    std::shared_ptr<ITrayWindowShell> shell;
    std::shared_ptr<ShareScreen::EngineClock> clock;

    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t question = 0;  // the latest question's number
    bool open = false;           // a question waits for its verdict
    bool answered = false;
    bool shutDown = false;
    Verdict verdict;
    // Hosts answered No or left unanswered, and when: refused without a box until kRefusalTime
    // has passed. As each entry takes a box of its own, they are few.
    std::vector<std::pair<std::string, ShareScreen::EngineClock::TimePoint>> refused;

    // Under mutex: whether the host is refused without a box now; forgets the entries that ran out.
    bool RefusedLocked(const std::string& host, ShareScreen::EngineClock::TimePoint now) {
        std::erase_if(refused, [&](const auto& entry) { return now - entry.second >= kRefusalTime; });
        return std::any_of(refused.begin(), refused.end(), [&](const auto& entry) { return entry.first == host; });
    }

    // UI thread only: the box of question boxQuestion while it is shown.
    int boxId = 0;
    std::uint64_t boxQuestion = 0;

    // Under mutex; false when that question has its verdict already.
    bool AnswerLocked(std::uint64_t number, bool allowed, const char* reason) {
        if (number != question || !open || answered) return false;
        answered = true;
        verdict = {allowed, reason};
        changed.notify_all();
        return true;
    }

    void OpenBox(std::uint64_t number, const std::string& text) {
        {
            std::lock_guard lock(mutex);
            if (number != question || answered) return;  // timed out or shut down meanwhile
        }
        boxQuestion = number;
        boxId = shell->OpenQuestionBox(text, kCaption, [weak = weak_from_this(), number](bool yes) {
            auto self = weak.lock();
            if (!self) return;
            if (self->boxQuestion == number) self->boxId = 0;
            std::lock_guard lock(self->mutex);
            self->AnswerLocked(number, yes, kUserReason);
        });
    }

    void CloseBox(std::uint64_t number) {
        if (boxQuestion != number || boxId == 0) return;
        shell->CloseQuestionBox(std::exchange(boxId, 0));
    }
};

MirrorConsent::MirrorConsent(std::shared_ptr<ITrayWindowShell> shell, std::shared_ptr<ShareScreen::EngineClock> clock)
    : state_(std::make_shared<State>()) {
    state_->shell = std::move(shell);
    state_->clock = clock ? std::move(clock) : ShareScreen::MakeSteadyEngineClock();
}

MirrorConsent::~MirrorConsent() = default;

std::string MirrorConsent::QuestionText(const std::string& peerName, const std::string& address) {
    // A peer chooses the name it advertises; the address is where the request came from.
    const std::string who = peerName == address ? "\"" + address + "\"" : "\"" + peerName + "\" at " + address;
    return who + " asks to see this screen. Mirror this screen to it?";
}

MirrorConsent::Verdict MirrorConsent::Ask(const std::string& peerName, const std::string& address) {
    const std::shared_ptr<State> state = state_;
    const std::string host = Share::HostKey(address);
    std::uint64_t number = 0;
    {
        std::lock_guard lock(state->mutex);
        if (state->shutDown) return {false, "shutdown"};
        if (state->RefusedLocked(host, state->clock->Now())) return {false, "refused-recently"};
        if (state->open) return {false, "busy"};
        number = ++state->question;
        state->open = true;
        state->answered = false;
    }
    const auto deadline = state->clock->Now() + kAnswerTime;
    state->shell->PostToUi([weak = std::weak_ptr(state), number, text = QuestionText(peerName, address)] {
        if (auto self = weak.lock()) self->OpenBox(number, text);
    });

    bool timedOut = false;
    Verdict verdict;
    {
        std::unique_lock lock(state->mutex);
        while (!state->answered) {
            const auto now = state->clock->Now();
            if (now >= deadline) {
                timedOut = state->AnswerLocked(number, false, "timeout");
                break;
            }
            state->changed.wait_for(lock,
                                    std::min<std::chrono::steady_clock::duration>(deadline - now, kClockCheck));
        }
        state->open = false;
        verdict = state->verdict;
        if (!verdict.allowed && (timedOut || std::string_view(verdict.reason) == kUserReason)) {
            state->refused.emplace_back(host, state->clock->Now());
        }
    }
    if (timedOut) {
        state->shell->PostToUi([weak = std::weak_ptr(state), number] {
            if (auto self = weak.lock()) self->CloseBox(number);
        });
    }
    return verdict;
}

void MirrorConsent::Shutdown() {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(state_->mutex);
        state_->shutDown = true;
        number = state_->question;
        state_->AnswerLocked(number, false, "shutdown");
    }
    state_->CloseBox(number);
}

}  // namespace Screen

// The schedule of RFC 7675 consent checks and the expiry of consent.
#include "ConsentFreshness.h"

#include <algorithm>

namespace rtc {

// Works out from the times passed in whether a consent check is due, must be repeated or has gone
// unanswered too long. poll() moves the check and resend deadlines, while answered() extends
// consent and cancels the pending resend.
ConsentFreshness::ConsentFreshness(Settings settings, Clock::time_point start, std::function<double()> random)
    : mSettings(settings),
      mRandom(random ? std::move(random) : std::function<double()>([] { return 0.5; })),
      mLastAnswer(start),
      mNextCheck(start) {}

ConsentFreshness::Clock::duration ConsentFreshness::nextInterval() {
    const double factor = 0.8 + 0.4 * std::clamp(mRandom(), 0.0, 1.0);
    return std::chrono::duration_cast<Clock::duration>(mSettings.interval * factor);
}

ConsentFreshness::Action ConsentFreshness::poll(Clock::time_point now) {
    if (mExpired) return Action::None;
    // Expiry is tested first, so no check goes out once the timeout is reached.
    if (now - mLastAnswer >= mSettings.timeout) {
        mExpired = true;
        return Action::Expired;
    }
    if (now >= mNextCheck) {
        mNextCheck = now + nextInterval();
        mCurrentAnswered = false;
        mResendWait = mSettings.initialRetransmit;
        mNextResend = now + mResendWait;
        // A resend that would fall on or after the next check is dropped. With a 5 s interval,
        // resends come at 0.5, 1.5 and 3.5 s; the next, at 7.5 s, is cancelled.
        if (*mNextResend >= mNextCheck) mNextResend.reset();
        return Action::SendNewCheck;
    }
    if (mNextResend && now >= *mNextResend) {
        mResendWait *= 2;
        mNextResend = now + mResendWait;
        if (*mNextResend >= mNextCheck) mNextResend.reset();
        if (!mCurrentAnswered) return Action::ResendCheck;
    }
    return Action::None;
}

void ConsentFreshness::answered(Clock::time_point now) {
    if (mExpired) return;
    mLastAnswer = std::max(mLastAnswer, now);
    mCurrentAnswered = true;
    mNextResend.reset();
}

ConsentFreshness::Clock::time_point ConsentFreshness::nextWake() const {
    Clock::time_point wake = std::min(mNextCheck, mLastAnswer + mSettings.timeout);
    if (mNextResend) wake = std::min(wake, *mNextResend);
    return wake;
}

}  // namespace rtc

// The bound on memory held by frames still arriving, shared by every connection.
#include "FrameMemoryPool.h"

#include <algorithm>

namespace Network {

struct FrameMemoryPool::State {
    std::size_t limit = 0;
    mutable std::mutex mutex;
    std::size_t used = 0;
    std::uint64_t growths = 0;
    std::vector<Account*> accounts;
};

FrameMemoryPool::FrameMemoryPool(std::size_t limit) : state_(std::make_shared<State>()) { state_->limit = limit; }

std::unique_ptr<FrameMemoryPool::Account> FrameMemoryPool::Open(std::function<void()> onGivenUp) {
    std::unique_ptr<Account> account(new Account(state_));
    account->onGivenUp_ = std::move(onGivenUp);
    std::lock_guard lock(state_->mutex);
    state_->accounts.push_back(account.get());
    return account;
}

std::size_t FrameMemoryPool::Limit() const { return state_->limit; }

std::size_t FrameMemoryPool::Used() const {
    std::lock_guard lock(state_->mutex);
    return state_->used;
}

FrameMemoryPool::Account::~Account() {
    std::lock_guard lock(state_->mutex);
    state_->used -= held_;
    std::erase(state_->accounts, this);
}

bool FrameMemoryPool::Account::Grow(std::size_t bytes) {
    State& pool = *state_;
    std::lock_guard lock(pool.mutex);
    if (givenUp_ || held_ + bytes > pool.limit) {
        return false;
    }
    while (pool.used + bytes > pool.limit) {
        // Some other account holds memory: this one's held_ + bytes fits the limit.
        Account* stalest = nullptr;
        for (Account* other : pool.accounts) {
            if (other != this && other->held_ > 0 && (!stalest || other->lastGrowth_ < stalest->lastGrowth_)) {
                stalest = other;
            }
        }
        pool.used -= stalest->held_;
        stalest->held_ = 0;
        stalest->givenUp_ = true;
        if (stalest->onGivenUp_) stalest->onGivenUp_();
    }
    pool.used += bytes;
    held_ += bytes;
    lastGrowth_ = ++pool.growths;
    return true;
}

void FrameMemoryPool::Account::Release() {
    std::lock_guard lock(state_->mutex);
    state_->used -= held_;
    held_ = 0;
}

std::size_t FrameMemoryPool::Account::Held() const {
    std::lock_guard lock(state_->mutex);
    return held_;
}

}  // namespace Network

// The bound on memory held by frames still arriving, shared by every connection and per remote address.
#include "FrameMemoryPool.h"

#include <algorithm>

namespace Network {

struct FrameMemoryPool::State {
    std::size_t limit = 0;
    std::size_t addressLimit = 0;
    mutable std::mutex mutex;
    std::size_t used = 0;
    std::atomic<std::uint64_t> arrivals{0};
    std::vector<Account*> accounts;
};

FrameMemoryPool::FrameMemoryPool(std::size_t limit, std::size_t addressLimit)
    : state_(std::make_shared<State>()) {
    state_->limit = limit;
    state_->addressLimit = addressLimit == 0 || addressLimit > limit ? limit : addressLimit;
}

std::unique_ptr<FrameMemoryPool::Account> FrameMemoryPool::Open(std::function<void()> onGivenUp,
                                                                std::string address) {
    std::unique_ptr<Account> account(new Account(state_, std::move(address)));
    account->onGivenUp_ = std::move(onGivenUp);
    std::lock_guard lock(state_->mutex);
    state_->accounts.push_back(account.get());
    return account;
}

std::size_t FrameMemoryPool::Limit() const { return state_->limit; }

std::size_t FrameMemoryPool::AddressLimit() const { return state_->addressLimit; }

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
    if (givenUp_ || held_ + bytes > pool.limit || held_ + bytes > pool.addressLimit) {
        return false;
    }
    // The growth follows bytes that have just arrived.
    lastArrival_.store(pool.arrivals.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);

    // Every frame that holds memory, this one among them, in the order they are given up. The
    // arrival counts are read once: other receive threads move them on meanwhile.
    struct Candidate {
        Account* account;
        bool preferred;
        std::uint64_t lastArrival;
    };
    std::vector<Candidate> candidates;
    std::size_t addressHeld = 0;
    for (Account* account : pool.accounts) {
        if (account == this || account->held_ > 0) {
            const std::uint64_t lastArrival = account->lastArrival_.load(std::memory_order_relaxed);
            candidates.push_back({account, account->preferred_, lastArrival});
        }
        if (account->address_ == address_) addressHeld += account->held_;
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.preferred != b.preferred) return b.preferred;
        return a.lastArrival < b.lastArrival;
    });
    std::vector<Account*> order;
    for (const Candidate& candidate : candidates) order.push_back(candidate.account);

    // Chosen in full before any is given up: when this frame's turn comes first, it alone
    // goes. Both walks end there at the latest, since this frame alone fits both limits.
    std::vector<Account*> givenUp;
    std::size_t freed = 0;
    std::size_t freedFromAddress = 0;
    for (Account* account : order) {
        if (addressHeld - freedFromAddress + bytes <= pool.addressLimit) break;
        if (account->address_ != address_) continue;
        if (account == this) return false;
        givenUp.push_back(account);
        freed += account->held_;
        freedFromAddress += account->held_;
    }
    for (Account* account : order) {
        if (pool.used - freed + bytes <= pool.limit) break;
        if (std::find(givenUp.begin(), givenUp.end(), account) != givenUp.end()) continue;
        if (account == this) return false;
        givenUp.push_back(account);
        freed += account->held_;
    }
    for (Account* account : givenUp) {
        pool.used -= account->held_;
        account->held_ = 0;
        account->givenUp_ = true;
        if (account->onGivenUp_) account->onGivenUp_();
    }
    pool.used += bytes;
    held_ += bytes;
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

void FrameMemoryPool::Account::Arrived() {
    const std::uint64_t arrival = state_->arrivals.fetch_add(1, std::memory_order_relaxed) + 1;
    lastArrival_.store(arrival, std::memory_order_relaxed);
}

void FrameMemoryPool::Account::SetPreferred(bool preferred) {
    std::lock_guard lock(state_->mutex);
    preferred_ = preferred;
}

}  // namespace Network

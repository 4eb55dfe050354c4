// Consent checks of a connected ICE pair and answers to the peer's, on libnice's STUN library.
#include "ConsentStun.h"

#include <stun/stunagent.h>
#include <stun/usages/ice.h>

#include <array>
#include <cstring>
#include <deque>

#include "Rtc/RandomNumbers.h"

namespace rtc {

namespace {

// What a connectivity check may carry; libnice's STUN agent keeps the pointer.
const uint16_t kKnownAttributes[] = {
    STUN_ATTRIBUTE_USERNAME,           STUN_ATTRIBUTE_MESSAGE_INTEGRITY, STUN_ATTRIBUTE_ERROR_CODE,
    STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, STUN_ATTRIBUTE_PRIORITY,          STUN_ATTRIBUTE_USE_CANDIDATE,
    STUN_ATTRIBUTE_ICE_CONTROLLED,     STUN_ATTRIBUTE_ICE_CONTROLLING,   0};
// Checks whose answer still counts: about 40 s of them at one check every 5 s.
constexpr std::size_t kOpenChecks = 8;
// Size of the buffers for outgoing messages and also the largest datagram handle() accepts.
constexpr std::size_t kMessageBytes = STUN_MAX_MESSAGE_SIZE_IPV6;

using TransactionId = std::array<uint8_t, STUN_MESSAGE_TRANS_ID_LEN>;

uint8_t* Bytes(const std::string& text) {
    // libnice's STUN calls take non-const pointers but only read them.
    return reinterpret_cast<uint8_t*>(const_cast<char*>(text.data()));
}

}  // namespace

// libnice's agent together with what its validation callback needs. localPwd points into the
// owner's mCredentials, so that string must stay unchanged and in place as long as the agent is
// used.
struct ConsentStun::Agent {
    StunAgent stun{};
    std::deque<TransactionId> open;
    std::string expectedUsername;  // on the peer's checks: local:remote
    std::string requestUsername;   // on ours: remote:local
    const std::string* localPwd = nullptr;

    // Called by stun_agent_validate to find the password for a message's user name; false makes
    // the validation fail. The password is handed out as a pointer, not a copy.
    static bool Validate(StunAgent*, StunMessage*, uint8_t* username, uint16_t usernameLength,
                         uint8_t** password, size_t* passwordLength, void* data) {
        auto* self = static_cast<Agent*>(data);
        // Comparing the lengths first keeps memcmp within both buffers. With local ufrag "abcd"
        // and remote "wxyz", the peer must send "abcd:wxyz", while our own checks carry
        // "wxyz:abcd".
        if (usernameLength != self->expectedUsername.size() ||
            std::memcmp(username, self->expectedUsername.data(), usernameLength) != 0) {
            return false;
        }
        *password = Bytes(*self->localPwd);
        *passwordLength = self->localPwd->size();
        return true;
    }

    // The agent has a limited table of outstanding transactions. An ID dropped from open must be
    // forgotten here too, or its slot stays taken and an answer to it could still validate.
    void forget(const TransactionId& id) {
        StunTransactionId raw;
        std::memcpy(raw, id.data(), id.size());
        stun_agent_forget_transaction(&stun, raw);
    }
};

// Joins two 32-bit random numbers into the 64-bit tie-breaker, which stays the same for all checks
// and replies of this object.
ConsentStun::ConsentStun(Credentials credentials, bool controlling, uint32_t priority)
    : mCredentials(std::move(credentials)),
      mControlling(controlling),
      mPriority(priority),
      mTieBreaker((uint64_t{RandomU32()} << 32) | RandomU32()),
      mAgent(std::make_unique<Agent>()) {
    stun_agent_init(&mAgent->stun, kKnownAttributes, STUN_COMPATIBILITY_RFC5389,
                    static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                     STUN_AGENT_USAGE_USE_FINGERPRINT));
    mAgent->expectedUsername = mCredentials.localUfrag + ":" + mCredentials.remoteUfrag;
    mAgent->requestUsername = mCredentials.remoteUfrag + ":" + mCredentials.localUfrag;
    mAgent->localPwd = &mCredentials.localPwd;
}

// Defined here because the unique_ptr needs the complete Agent type to delete it.
ConsentStun::~ConsentStun() = default;

bool ConsentStun::LooksLikeStun(std::span<const std::byte> datagram) {
    // A STUN header has 20 bytes and starts with two zero bits, and its defined methods keep the
    // first byte at 0 to 3. DTLS records (20 to 63) and RTP or RTCP (128 to 191) on the same
    // socket therefore fall outside.
    return datagram.size() >= 20 && std::to_integer<uint8_t>(datagram[0]) < 4;
}

// Builds a check with a new transaction ID, records the ID so that handle() can match the answer,
// and keeps the bytes for currentCheck().
std::vector<std::byte> ConsentStun::newCheck() {
    std::lock_guard lock(mMutex);
    std::array<uint8_t, kMessageBytes> buffer{};
    StunMessage message{};
    const std::string& username = mAgent->requestUsername;
    // The agent keeps the key pointer until the transaction is forgotten: the member stays.
    const std::size_t length = stun_usage_ice_conncheck_create(
        &mAgent->stun, &message, buffer.data(), buffer.size(), Bytes(username), username.size(),
        Bytes(mCredentials.remotePwd), mCredentials.remotePwd.size(), false, mControlling, mPriority,
        mTieBreaker, nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
    // Nothing was built, so mCurrent still holds the previous check and no ID is recorded.
    if (length == 0) return {};
    StunTransactionId raw;
    stun_message_id(&message, raw);
    TransactionId id;
    std::memcpy(id.data(), raw, id.size());
    mAgent->open.push_back(id);
    // The oldest check makes way: the ninth unanswered one pushes out the first, whose late answer
    // then no longer counts.
    while (mAgent->open.size() > kOpenChecks) {
        mAgent->forget(mAgent->open.front());
        mAgent->open.pop_front();
    }
    const auto* begin = reinterpret_cast<const std::byte*>(buffer.data());
    mCurrent.assign(begin, begin + length);
    return mCurrent;
}

// Gives the same bytes with the same transaction ID, so an answer to any transmission of the check
// matches. Empty until newCheck() has succeeded once.
std::vector<std::byte> ConsentStun::currentCheck() const {
    std::lock_guard lock(mMutex);
    return mCurrent;
}

ConsentStun::Result ConsentStun::handle(std::span<const std::byte> datagram, const sockaddr* from,
                                        socklen_t fromLength, std::vector<std::byte>* reply) {
    if (!LooksLikeStun(datagram)) return Result::NotStun;
    // fromLength is bounded because the address is copied into a sockaddr_storage further down.
    if (datagram.size() > kMessageBytes || fromLength > static_cast<socklen_t>(sizeof(sockaddr_storage)))
        return Result::Ignored;
    std::lock_guard lock(mMutex);
    StunMessage message{};
    const auto* bytes = reinterpret_cast<const uint8_t*>(datagram.data());
    // For a request the agent gets the password through Validate; for a response it uses the key
    // saved with the matching transaction. Whatever fails here is ignored without a reply.
    if (stun_agent_validate(&mAgent->stun, &message, bytes, datagram.size(), &Agent::Validate,
                            mAgent.get()) != STUN_VALIDATION_SUCCESS ||
        stun_message_get_method(&message) != STUN_BINDING) {
        return Result::Ignored;
    }
    switch (stun_message_get_class(&message)) {
        case STUN_REQUEST: {
            sockaddr_storage source{};
            std::memcpy(&source, from, static_cast<std::size_t>(fromLength));
            std::array<uint8_t, kMessageBytes> buffer{};
            StunMessage answer{};
            std::size_t length = buffer.size();
            // The library may change this flag when both sides claim the same role; the local copy
            // keeps mControlling as it was constructed.
            bool control = mControlling;
            stun_usage_ice_conncheck_create_reply(&mAgent->stun, &message, &answer, buffer.data(), &length,
                                                  &source, fromLength, &control, mTieBreaker,
                                                  STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
            if (length == 0 || !reply) return Result::Ignored;
            const auto* begin = reinterpret_cast<const std::byte*>(buffer.data());
            reply->assign(begin, begin + length);
            return Result::Reply;
        }
        case STUN_RESPONSE: {
            StunTransactionId raw;
            stun_message_id(&message, raw);
            TransactionId id;
            std::memcpy(id.data(), raw, id.size());
            // Any open check may be answered, not just the newest. Removing the match means a
            // duplicate of the answer is not reported as Answered again.
            for (auto open = mAgent->open.begin(); open != mAgent->open.end(); ++open) {
                if (*open == id) {
                    mAgent->forget(id);
                    mAgent->open.erase(open);
                    return Result::Answered;
                }
            }
            return Result::Ignored;
        }
        // Error responses and indications end here, so they do not count as an answer; the check
        // they refer to stays open until it is answered or pushed out.
        default:
            return Result::Ignored;
    }
}

}  // namespace rtc

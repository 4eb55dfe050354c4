// One media section of a peer connection: its handler chain and SRTP send and receive.
#include "Track.h"

#include <stdexcept>

namespace rtc {

// Moves messages between a handler chain and SRTP for one media section. Outgoing frames and
// incoming datagrams each start as a one-element vector, which the chain rewrites in place. What
// remains is sent through mSender or handed to the frame callback. mMutex guards the handler and
// callback pointers, while the closed flag is atomic and is checked on both paths.
Track::Track(Description::Media description, Sender sender)
    : mDescription(std::move(description)), mSender(std::move(sender))
{
}

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler)
{
    // The handler learns the description before it is published, so no packet reaches it earlier.
    // A null handler removes the chain.
    if (handler) handler->mediaChain(mDescription);
    std::lock_guard lock(mMutex);
    mHandler = std::move(handler);
}

void Track::chainMediaHandler(std::shared_ptr<MediaHandler> handler)
{
    if (!handler) return;
    handler->mediaChain(mDescription);
    std::lock_guard lock(mMutex);
    if (mHandler) {
        mHandler->addToChain(std::move(handler));
    } else {
        mHandler = std::move(handler);
    }
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() const
{
    std::lock_guard lock(mMutex);
    return mHandler;
}

void Track::onFrame(std::function<void(binary, FrameInfo)> callback)
{
    std::lock_guard lock(mMutex);
    mFrameCallback = std::move(callback);
}

bool Track::send(message_ptr message) const
{
    if (!message || mClosed.load()) return false;
    // An empty sender counts as a failed send.
    return mSender && mSender(std::move(message));
}

void Track::sendFrame(binary data, FrameInfo info)
{
    if (mClosed.load()) throw std::runtime_error("track is closed");
    message_vector messages;
    messages.push_back(make_message(std::move(data), Message::Binary, std::make_shared<FrameInfo>(info)));
    const message_callback sendNow = [this](message_ptr message) { send(std::move(message)); };
    // Messages the chain passes to sendNow leave before those it keeps in the vector. Without a
    // handler the whole frame goes out as one message.
    if (auto handler = getMediaHandler()) handler->outgoingChain(messages, sendNow);
    for (auto& message : messages) send(std::move(message));
}

bool Track::requestKeyframe()
{
    if (mClosed.load() || mDescription.type() != "video") return false;
    auto handler = getMediaHandler();
    const message_callback sendNow = [this](message_ptr message) { send(std::move(message)); };
    return handler && handler->requestKeyframe(sendNow);
}

void Track::close()
{
    mClosed = true;
}

void Track::incoming(message_ptr message)
{
    if (!message || mClosed.load()) return;
    // A send-only track has no media to receive, but its peer's RTCP (PLI, RR) matters.
    if (mDescription.direction() == Description::Direction::SendOnly && message->type == Message::Binary) return;

    message_vector messages{std::move(message)};
    const message_callback sendNow = [this](message_ptr reply) { send(std::move(reply)); };
    if (auto handler = getMediaHandler()) handler->incomingChain(messages, sendNow);

    std::function<void(binary, FrameInfo)> callback;
    {
        // Copied under the lock and called after its release, so the callback may replace itself.
        std::lock_guard lock(mMutex);
        callback = mFrameCallback;
    }
    for (auto& frame : messages) {
        // A message without frameInfo was not turned into a picture by the chain.
        if (!frame || frame->type != Message::Binary || !frame->frameInfo) continue;
        // Checked for each picture, because the previous callback may have closed the track.
        if (mClosed.load()) return;
        const FrameInfo info = *frame->frameInfo;
        if (callback) callback(binary(std::move(*frame)), info);
    }
}

}  // namespace rtc

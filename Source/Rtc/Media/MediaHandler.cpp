// One stage of a track's media-handler chain and the chain's outgoing and incoming walks.
#include "MediaHandler.h"

namespace rtc {

// Links handlers into a chain and walks it recursively, doing outgoing work before the recursive
// call and incoming work after it. The three hooks here do nothing, so a stage overrides just
// those it needs and messages pass it unchanged. Each link has its own mutex, held only while the
// pointer is copied or replaced, never while another handler or the send callback runs.
void MediaHandler::media(const Description::Media&) {}
void MediaHandler::incoming(message_vector&, const message_callback&) {}
void MediaHandler::outgoing(message_vector&, const message_callback&) {}

bool MediaHandler::requestKeyframe(const message_callback& send) {
    // The copied pointer keeps the next handler alive during the call, even if setNext replaces it
    // meanwhile. At the end of the chain the answer is false.
    auto handler = next();
    return handler && handler->requestKeyframe(send);
}

bool MediaHandler::requestBitrate(unsigned int bitrate, const message_callback& send) {
    auto handler = next();
    return handler && handler->requestBitrate(bitrate, send);
}

void MediaHandler::addToChain(std::shared_ptr<MediaHandler> handler) { last()->setNext(std::move(handler)); }

void MediaHandler::setNext(std::shared_ptr<MediaHandler> handler) {
    std::lock_guard lock(mNextMutex);
    mNext = std::move(handler);
}

std::shared_ptr<MediaHandler> MediaHandler::next() {
    std::lock_guard lock(mNextMutex);
    return mNext;
}

std::shared_ptr<const MediaHandler> MediaHandler::next() const {
    std::lock_guard lock(mNextMutex);
    return mNext;
}

std::shared_ptr<MediaHandler> MediaHandler::last() {
    // Throws std::bad_weak_ptr unless a std::shared_ptr already owns this handler. The walk ends
    // only if the chain has no ring.
    std::shared_ptr<MediaHandler> current = shared_from_this();
    while (auto following = current->next()) current = std::move(following);
    return current;
}

std::shared_ptr<const MediaHandler> MediaHandler::last() const {
    std::shared_ptr<const MediaHandler> current = shared_from_this();
    while (auto following = current->next()) current = std::move(following);
    return current;
}

void MediaHandler::mediaChain(const Description::Media& description) {
    media(description);
    if (auto handler = next()) handler->mediaChain(description);
}

void MediaHandler::incomingChain(message_vector& messages, const message_callback& send) {
    if (auto handler = next()) handler->incomingChain(messages, send);
    incoming(messages, send);
}

void MediaHandler::outgoingChain(message_vector& messages, const message_callback& send) {
    outgoing(messages, send);
    if (auto handler = next()) handler->outgoingChain(messages, send);
}

}  // namespace rtc

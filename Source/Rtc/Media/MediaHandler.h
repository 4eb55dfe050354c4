#pragma once

#include <memory>
#include <mutex>

#include "Rtc/Sdp/Description.h"
#include "Message.h"

namespace rtc {

// One stage of a track's media chain. A track holds the first handler; each handler
// holds the next.
//   outgoingChain: this handler's outgoing, then the next handler's outgoingChain
//                  (so the first handler sees a sent picture first);
//   incomingChain: the next handler's incomingChain, then this handler's incoming
//                  (so the last handler sees a received datagram first).
// Every handler's incoming runs for every datagram, also after an earlier one emptied
// the list: handlers with time limits rely on being called.
// `send` hands a message straight to the transport (RTP as Binary, RTCP as Control).
class MediaHandler : public std::enable_shared_from_this<MediaHandler> {
public:
    MediaHandler() = default;
    virtual ~MediaHandler() = default;
    MediaHandler(const MediaHandler&) = delete;
    MediaHandler& operator=(const MediaHandler&) = delete;

    virtual void media(const Description::Media& description);
    virtual void incoming(message_vector& messages, const message_callback& send);
    virtual void outgoing(message_vector& messages, const message_callback& send);
    // Forwarded down the chain until a handler takes it; true when one did.
    virtual bool requestKeyframe(const message_callback& send);
    virtual bool requestBitrate(unsigned int bitrate, const message_callback& send);

    // Appends handler at the end of the chain that starts here.
    void addToChain(std::shared_ptr<MediaHandler> handler);
    void setNext(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> next();
    std::shared_ptr<const MediaHandler> next() const;
    std::shared_ptr<MediaHandler> last();
    std::shared_ptr<const MediaHandler> last() const;

    void mediaChain(const Description::Media& description);
    void incomingChain(message_vector& messages, const message_callback& send);
    void outgoingChain(message_vector& messages, const message_callback& send);

private:
    mutable std::mutex mNextMutex;
    std::shared_ptr<MediaHandler> mNext;
};

}  // namespace rtc

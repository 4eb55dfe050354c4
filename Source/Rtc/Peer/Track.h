#pragma once

#include "Rtc/Common.h"
#include "Rtc/Sdp/Description.h"
#include "Rtc/Media/FrameInfo.h"
#include "Rtc/Media/MediaHandler.h"
#include "Rtc/Media/Message.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace rtc {

// One media section of a peer connection. A sent picture runs through the handler chain
// (packetizer, reporters) and every resulting message goes out at once as SRTP (Binary)
// or SRTCP (Control). Every received RTP or RTCP datagram of the section runs through the
// chain; the Binary messages left over are pictures, handed to onFrame.
//
// Threads: sendFrame runs the outgoing chain on the caller's thread; received datagrams
// and onFrame run on the connection's loop thread. No lock of the track is held while a
// handler or callback runs.
class Track : public std::enable_shared_from_this<Track> {
public:
    // Sends one message through SRTP or SRTCP; false when it could not be sent.
    using Sender = std::function<bool(message_ptr)>;

    Track(Description::Media description, Sender sender);
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;

    std::string mid() const { return mDescription.mid(); }
    Description::Media description() const { return mDescription; }
    // SRTP keys are installed and the track is not closed.
    bool isOpen() const { return mOpen.load() && !mClosed.load(); }
    bool isClosed() const { return mClosed.load(); }

    // Replaces the chain; the new handlers' media() get the track's description.
    void setMediaHandler(std::shared_ptr<MediaHandler> handler);
    // Appends at the end of the chain (or starts it).
    void chainMediaHandler(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> getMediaHandler() const;

    void onFrame(std::function<void(binary, FrameInfo)> callback);

    // Throws std::runtime_error when the track is closed. Before the keys are installed
    // the packets are dropped.
    void sendFrame(binary data, FrameInfo info);
    // Asks the chain for a key frame (a receiver sends PLI); false when no handler took it.
    bool requestKeyframe();
    // Stops sending and delivery; sends nothing.
    void close();

    // Called by the peer connection.
    void setOpen(bool open) { mOpen = open; }
    void incoming(message_ptr message);

private:
    bool send(message_ptr message) const;

    const Description::Media mDescription;
    const Sender mSender;
    mutable std::mutex mMutex;  // handler and callback
    std::shared_ptr<MediaHandler> mHandler;
    std::function<void(binary, FrameInfo)> mFrameCallback;
    std::atomic<bool> mOpen{false};
    std::atomic<bool> mClosed{false};
};

}  // namespace rtc

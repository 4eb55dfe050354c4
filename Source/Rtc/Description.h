#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rtc {

// A session description. The nested records below are what the media handlers read
// (`MediaHandler::media`); reading and writing SDP text builds on them.
class Description {
public:
    enum class Type { Unspec, Offer, Answer };
    enum class Direction { SendOnly, RecvOnly, SendRecv, Inactive };

    // One "a=rtpmap" payload type with its "a=fmtp" and "a=rtcp-fb" values.
    struct RtpMap {
        int payloadType = 0;
        std::string format;  // codec name as written, e.g. "H264"
        int clockRate = 0;
        std::vector<std::string> fmtps;
        std::vector<std::string> rtcpFbs;
    };

    // One media section ("m=" line and its attributes).
    class Media {
    public:
        Media(std::string type, std::string mid, Direction direction);
        virtual ~Media() = default;
        Media(const Media&) = default;
        Media& operator=(const Media&) = default;
        Media(Media&&) = default;
        Media& operator=(Media&&) = default;

        std::string mid() const { return mMid; }
        std::string type() const { return mType; }
        Direction direction() const { return mDirection; }
        void setDirection(Direction direction) { mDirection = direction; }

        bool hasPayloadType(int payloadType) const;
        std::vector<int> payloadTypes() const;
        // nullptr when the payload type is absent.
        const RtpMap* rtpMap(int payloadType) const;
        // Adds the entry, or replaces the one with the same payload type.
        void addRtpMap(RtpMap map);

        std::vector<uint32_t> ssrcs() const;
        std::optional<std::string> getCNameForSsrc(uint32_t ssrc) const;
        void addSSRC(uint32_t ssrc, std::optional<std::string> cname = std::nullopt);

    private:
        std::string mType;
        std::string mMid;
        Direction mDirection;
        std::vector<RtpMap> mRtpMaps;
        std::vector<std::pair<uint32_t, std::optional<std::string>>> mSsrcs;
    };
};

}  // namespace rtc

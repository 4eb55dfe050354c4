#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Candidate.h"

namespace rtc {

// A session description (RFC 8866) for one bundled transport (RFC 8843): RTP media sections
// and at most one data-channel section, all sharing the ICE credentials, the DTLS
// fingerprint and role, and the candidates. The Media records are also what the media
// handlers read (`MediaHandler::media`).
class Description {
public:
    enum class Type { Unspec, Offer, Answer };
    enum class Direction { SendOnly, RecvOnly, SendRecv, Inactive };
    // The a=setup attribute (RFC 8842): who starts the DTLS handshake.
    enum class Role { ActPass, Active, Passive };

    struct RtpMap {
        int payloadType = 0;
        std::string format;  // encoding name, e.g. "H264"
        int clockRate = 0;
        std::vector<std::string> fmtps;    // one entry per a=fmtp line
        std::vector<std::string> rtcpFbs;  // e.g. "nack pli"
    };

    // An RTP media section (m=video, m=audio, ...).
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
        // Listed in the m= line, with or without an rtpmap.
        bool hasPayloadType(int payloadType) const;
        // In m= line order.
        std::vector<int> payloadTypes() const { return mPayloadTypes; }
        // nullptr when the payload type has no rtpmap; never throws.
        const RtpMap* rtpMap(int payloadType) const;
        std::vector<uint32_t> ssrcs() const;
        std::optional<std::string> getCNameForSsrc(uint32_t ssrc) const;

        // Port 0 marks a section rejected by RFC 3264 section 6, unless it is bundle-only.
        uint16_t port() const { return mPort; }
        const std::string& protocol() const { return mProtocol; }
        bool isBundleOnly() const { return mBundleOnly; }
        bool isRejected() const { return mPort == 0 && !mBundleOnly; }
        bool hasRtcpMux() const { return mRtcpMux; }

        void setMid(std::string mid) { mMid = std::move(mid); }
        void setDirection(Direction direction) { mDirection = direction; }
        void setPort(uint16_t port) { mPort = port; }
        void setProtocol(std::string protocol) { mProtocol = std::move(protocol); }
        void setBundleOnly(bool bundleOnly) { mBundleOnly = bundleOnly; }
        void setRtcpMux(bool rtcpMux) { mRtcpMux = rtcpMux; }
        // Lists the payload type in the m= line (once) without an rtpmap.
        void addPayloadType(int payloadType);
        // Adds the entry, or replaces the one with the same payload type; lists the payload type.
        void addRtpMap(RtpMap map);
        RtpMap* rtpMap(int payloadType);
        void addSSRC(uint32_t ssrc, std::optional<std::string> cname = std::nullopt);

    private:
        std::string mType;
        std::string mMid;
        Direction mDirection;
        uint16_t mPort = 9;  // RFC 8843: the discard port, the address comes from ICE
        std::string mProtocol = "UDP/TLS/RTP/SAVPF";
        bool mBundleOnly = false;
        bool mRtcpMux = true;
        std::vector<int> mPayloadTypes;
        std::vector<RtpMap> mRtpMaps;
        std::vector<std::pair<uint32_t, std::optional<std::string>>> mSsrcs;
    };

    class Video : public Media {
    public:
        explicit Video(std::string mid = "video", Direction direction = Direction::SendOnly);

        // Both add the feedback "nack" (the sender resends what a generic NACK names),
        // "nack pli" and "goog-remb".
        void addH264Codec(int payloadType, std::optional<std::string> fmtp = std::nullopt);
        void addH265Codec(int payloadType, std::optional<std::string> fmtp = std::nullopt);
    };

    // The data-channel section (RFC 8841).
    class Application {
    public:
        explicit Application(std::string mid = "0");

        std::string mid() const { return mMid; }
        uint16_t port() const { return mPort; }
        const std::string& protocol() const { return mProtocol; }
        const std::vector<std::string>& formats() const { return mFormats; }
        bool isBundleOnly() const { return mBundleOnly; }
        bool isRejected() const { return mPort == 0 && !mBundleOnly; }
        std::optional<uint16_t> sctpPort() const { return mSctpPort; }
        // As written; absent when the section had no a=max-message-size.
        std::optional<uint64_t> maxMessageSize() const { return mMaxMessageSize; }
        // What the peer accepts: 65536 when absent, no limit (SIZE_MAX) for 0 (RFC 8841 section 6).
        size_t effectiveMaxMessageSize() const;
        // True for "UDP/DTLS/SCTP webrtc-datachannel", the only data-channel form served here.
        bool isDataChannel() const;

        void setMid(std::string mid) { mMid = std::move(mid); }
        void setPort(uint16_t port) { mPort = port; }
        void setProtocol(std::string protocol, std::vector<std::string> formats);
        void setBundleOnly(bool bundleOnly) { mBundleOnly = bundleOnly; }
        void setSctpPort(std::optional<uint16_t> port) { mSctpPort = port; }
        void setMaxMessageSize(std::optional<uint64_t> size) { mMaxMessageSize = size; }

    private:
        std::string mMid;
        uint16_t mPort = 9;
        std::string mProtocol = "UDP/DTLS/SCTP";
        std::vector<std::string> mFormats{"webrtc-datachannel"};
        bool mBundleOnly = false;
        std::optional<uint16_t> mSctpPort;
        std::optional<uint64_t> mMaxMessageSize;
    };

    using Section = std::variant<Media, Application>;

    explicit Description(Type type = Type::Unspec);
    // Parses and checks a peer's description; throws std::invalid_argument naming the rule
    // and the line number only (no SDP content, so no ICE password, reaches an error text).
    Description(const std::string& sdp, Type type);

    Type type() const { return mType; }
    std::string typeString() const;
    void setType(Type type) { mType = type; }

    std::string generateSdp(std::string_view eol = "\r\n") const;

    const std::string& sessionId() const { return mSessionId; }
    void setSessionId(std::string id) { mSessionId = std::move(id); }

    const std::vector<Section>& sections() const { return mSections; }
    void addMedia(Media media) { mSections.emplace_back(std::move(media)); }
    void addApplication(Application application) { mSections.emplace_back(std::move(application)); }
    // The RTP media sections in order.
    std::vector<Media> media() const;
    const Media* media(std::string_view mid) const;
    const Application* application() const;

    // Mids of the BUNDLE group (RFC 8843); the first is the tagged section.
    const std::vector<std::string>& bundleGroup() const { return mBundleGroup; }
    void setBundleGroup(std::vector<std::string> mids) { mBundleGroup = std::move(mids); }

    // Transport parameters of the bundled transport.
    const std::string& iceUfrag() const { return mIceUfrag; }
    const std::string& icePwd() const { return mIcePwd; }
    // sha-256 fingerprint, upper-case hex bytes separated by colons.
    const std::string& fingerprint() const { return mFingerprint; }
    Role role() const { return mRole; }
    const std::vector<Candidate>& candidates() const { return mCandidates; }
    bool endOfCandidates() const { return mEndOfCandidates; }

    void setIceCredentials(std::string ufrag, std::string pwd);
    void setFingerprint(std::string sha256);
    void setRole(Role role) { mRole = role; }
    void addCandidate(Candidate candidate) { mCandidates.push_back(std::move(candidate)); }
    void setEndOfCandidates(bool end) { mEndOfCandidates = end; }

private:
    Type mType;
    std::string mSessionId;
    std::vector<Section> mSections;
    std::vector<std::string> mBundleGroup;
    std::string mIceUfrag;
    std::string mIcePwd;
    std::string mFingerprint;
    Role mRole = Role::ActPass;
    std::vector<Candidate> mCandidates;
    bool mEndOfCandidates = false;
};

}  // namespace rtc

// Description::generateSdp: the layout of our offers and answers. Session-level lines carry
// the BUNDLE group and the fingerprint; every accepted section repeats setup and the ICE
// credentials; the candidates go into the bundle's tagged section only.
#include <string>

#include "Description.h"

namespace rtc {

namespace {

// Collects the text line by line and adds the line ending itself, so callers pass lines without
// one. The ending is held as a view and must outlive the writer.
class SdpWriter {
public:
    explicit SdpWriter(std::string_view eol) : mEol(eol) {}

    void line(std::string_view text) {
        mText += text;
        mText += mEol;
    }
    // Moves the text out, so it is to be called once, after the last line.
    std::string take() { return std::move(mText); }

private:
    std::string_view mEol;
    std::string mText;
};

const char* DirectionText(Description::Direction direction) {
    switch (direction) {
        case Description::Direction::SendOnly: return "sendonly";
        case Description::Direction::RecvOnly: return "recvonly";
        case Description::Direction::Inactive: return "inactive";
        // SendRecv shares the return after the switch, which also covers a value outside the enum.
        case Description::Direction::SendRecv: break;
    }
    return "sendrecv";
}

const char* RoleText(Description::Role role) {
    switch (role) {
        case Description::Role::Active: return "active";
        case Description::Role::Passive: return "passive";
        case Description::Role::ActPass: break;
    }
    return "actpass";
}

bool IsRejected(const Description::Section& section) {
    return std::visit([](const auto& s) { return s.isRejected(); }, section);
}

std::string MidOf(const Description::Section& section) {
    return std::visit([](const auto& s) { return s.mid(); }, section);
}

std::vector<std::string> BundleMids(const Description& description) {
    // A group that is already set, such as one read from a peer, is used unchanged and in its own
    // order, since its first mid decides the tagged section. Otherwise the accepted sections form
    // the group in their m= order.
    if (!description.bundleGroup().empty()) return description.bundleGroup();
    std::vector<std::string> mids;
    for (const auto& section : description.sections()) {
        if (!IsRejected(section)) mids.push_back(MidOf(section));
    }
    return mids;
}

// The section whose mid tags the bundle; the first accepted one when no mid is named.
const Description::Section* TaggedSection(const Description& description, const std::vector<std::string>& mids) {
    for (const auto& section : description.sections()) {
        if (IsRejected(section)) continue;
        if (mids.empty() || MidOf(section) == mids.front()) return &section;
    }
    // Null when there is no accepted section or none has the first mid; no section then gets
    // candidates.
    return nullptr;
}

// SDP fixes the order of the v, o, s and t lines, and session attributes must come before the
// first m= line, so this runs before any section is written.
void WriteSession(SdpWriter& out, const Description& description, const std::vector<std::string>& mids) {
    out.line("v=0");
    // The origin line needs six fields, and readOrigin refuses any other count. An empty id would
    // leave five, so "0" fills its place.
    const std::string id = description.sessionId().empty() ? "0" : description.sessionId();
    out.line("o=- " + id + " 0 IN IP4 127.0.0.1");
    out.line("s=-");
    out.line("t=0 0");
    if (!mids.empty()) {
        std::string group = "a=group:BUNDLE";
        for (const auto& mid : mids) group += ' ' + mid;
        out.line(group);
    }
    out.line("a=msid-semantic:WMS *");
    if (!description.fingerprint().empty()) out.line("a=fingerprint:sha-256 " + description.fingerprint());
}

void WriteTransport(SdpWriter& out, const Description& description, bool tagged) {
    out.line(std::string("a=setup:") + RoleText(description.role()));
    out.line("a=ice-ufrag:" + description.iceUfrag());
    out.line("a=ice-pwd:" + description.icePwd());
    // Bundled sections share one transport, so candidates written under the other sections would
    // only repeat these.
    if (!tagged) return;
    for (const auto& candidate : description.candidates()) out.line("a=" + candidate.candidate());
    if (description.endOfCandidates()) out.line("a=end-of-candidates");
}

void WriteRtpMap(SdpWriter& out, const Description::RtpMap& map) {
    const std::string pt = std::to_string(map.payloadType);
    out.line("a=rtpmap:" + pt + ' ' + map.format + '/' + std::to_string(map.clockRate));
    for (const auto& fb : map.rtcpFbs) out.line("a=rtcp-fb:" + pt + ' ' + fb);
    // A type without parameters gets no fmtp line, because the reader refuses one that has nothing
    // after the payload type.
    if (map.fmtps.empty()) return;
    std::string fmtp = "a=fmtp:" + pt + ' ';
    for (size_t i = 0; i < map.fmtps.size(); ++i) {
        // All parameters go on one line: "a=1" and "b=2" for type 96 become "a=fmtp:96 a=1;b=2".
        // Reading that back gives one entry, not two.
        if (i > 0) fmtp += ';';
        fmtp += map.fmtps[i];
    }
    out.line(fmtp);
}

void WriteMedia(SdpWriter& out, const Description& description, const Description::Media& media, bool tagged) {
    std::string mline = "m=" + media.type() + ' ' + std::to_string(media.port()) + ' ' + media.protocol();
    for (const int pt : media.payloadTypes()) mline += ' ' + std::to_string(pt);
    // RFC 8866 needs one format even in a rejected section whose formats were not RTP.
    if (media.payloadTypes().empty()) mline += " 0";
    out.line(mline);
    out.line("c=IN IP4 0.0.0.0");
    // Written before the test for rejection, so a rejected section keeps its mid and can still be
    // told apart.
    if (!media.mid().empty()) out.line("a=mid:" + media.mid());
    if (media.isRejected()) return;
    if (media.isBundleOnly()) out.line("a=bundle-only");
    out.line(std::string("a=") + DirectionText(media.direction()));
    if (media.hasRtcpMux()) out.line("a=rtcp-mux");
    for (const int pt : media.payloadTypes()) {
        // A type without a map appears in the m= line alone.
        if (const auto* map = media.rtpMap(pt)) WriteRtpMap(out, *map);
    }
    for (const uint32_t ssrc : media.ssrcs()) {
        const auto cname = media.getCNameForSsrc(ssrc);
        // Without a cname the line is just "a=ssrc:7", which readSsrc takes back as an ssrc with
        // no cname.
        out.line("a=ssrc:" + std::to_string(ssrc) + (cname ? " cname:" + *cname : std::string()));
    }
    WriteTransport(out, description, tagged);
}

void WriteApplication(SdpWriter& out, const Description& description, const Description::Application& app,
                      bool tagged) {
    std::string mline = "m=application " + std::to_string(app.port()) + ' ' + app.protocol();
    for (const auto& format : app.formats()) mline += ' ' + format;
    out.line(mline);
    out.line("c=IN IP4 0.0.0.0");
    if (!app.mid().empty()) out.line("a=mid:" + app.mid());
    if (app.isRejected()) return;
    if (app.isBundleOnly()) out.line("a=bundle-only");
    // Both values are optional, and an unset one leaves its line out, so no value is made up for
    // the peer. Zero counts as set and is written.
    if (app.sctpPort()) out.line("a=sctp-port:" + std::to_string(*app.sctpPort()));
    if (app.maxMessageSize()) out.line("a=max-message-size:" + std::to_string(*app.maxMessageSize()));
    WriteTransport(out, description, tagged);
}

}  // namespace

std::string Description::generateSdp(std::string_view eol) const {
    SdpWriter out(eol);
    // Worked out once and used for both the group line and the tagged section, so the candidates
    // land in the section that the group names first.
    const auto mids = BundleMids(*this);
    WriteSession(out, *this, mids);
    const Section* tagged = TaggedSection(*this, mids);
    for (const auto& section : mSections) {
        // Compares addresses, not mids, so at most one section is tagged even if mids are empty or
        // equal. The loop must go by reference, as a copy would never match.
        const bool isTagged = &section == tagged;
        if (const auto* media = std::get_if<Media>(&section)) {
            WriteMedia(out, *this, *media, isTagged);
        } else {
            WriteApplication(out, *this, std::get<Application>(section), isTagged);
        }
    }
    return out.take();
}

}  // namespace rtc

// Description(sdp, type): reads a peer's description and checks what one bundled WebRTC
// transport needs. Every error names the rule and the line number, never the line itself:
// the text holds the peer's ICE password.
#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "Description.h"
#include "SdpText.h"

namespace rtc {

namespace {

// Bounds on what a peer may send. A description of one video and one data-channel section
// is about 1.5 KiB; the caps leave room for large foreign offers and stop abuse.
constexpr size_t kMaxSdpBytes = 65536;
constexpr size_t kMaxLines = 1000;
constexpr size_t kMaxLineBytes = 4096;
constexpr int kMaxPayloadType = 127;

// Being noreturn, it lets callers use a parsed value right after the check without an else branch.
[[noreturn]] void Fail(size_t line, const char* rule) {
    throw std::invalid_argument("SDP line " + std::to_string(line) + ": " + rule);
}

[[noreturn]] void Fail(const char* rule) { throw std::invalid_argument(std::string("SDP: ") + rule); }

// Transport attributes of one level (session or one section).
struct TransportAttributes {
    // An empty string means the attribute was not given at this level; build() then looks at the
    // session level.
    std::string iceUfrag;
    std::string icePwd;
    std::string fingerprint;
    std::optional<Description::Role> role;
    std::vector<Candidate> candidates;
    bool endOfCandidates = false;
};

// Holds what the a= lines say, keyed by payload type, until finishSection joins it to the types in
// the m= line. It cannot be joined while reading, since an fmtp may precede its rtpmap.
struct RtpAttributes {
    std::map<int, Description::RtpMap> rtpMaps;
    std::map<int, std::vector<std::string>> fmtps;
    std::map<int, std::vector<std::string>> rtcpFbs;
    std::vector<std::string> wildcardRtcpFbs;
};

// Carries both a media and an application object, and isApplication tells which one counts.
// Attributes common to both kinds, mid and bundle-only, are set on both, so the unused one does no
// harm.
struct SectionState {
    // Kept so that checks made after reading can still name the line of the section they refuse.
    size_t mline = 0;
    bool isApplication = false;
    bool isRtp = false;
    bool hasMid = false;
    size_t midLine = 0;
    std::string mid;
    Description::Media media{"", "", Description::Direction::SendRecv};
    Description::Application application;
    RtpAttributes rtp;
    TransportAttributes transport;

    bool isRejected() const { return isApplication ? application.isRejected() : media.isRejected(); }
    // The mid we write for this section: its own, or the data-channel default when it has none.
    std::string writtenMid() const { return isApplication ? application.mid() : media.mid(); }
};

// Only HTAB may stand inside a line: a bare CR or another control byte would reach what we write.
bool HasControlCharacter(std::string_view line) {
    return std::any_of(line.begin(), line.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20. The
        // cast keeps UTF-8 text in a session name, for example, from being refused.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7F;
    });
}

int ParsePayloadType(std::string_view text, size_t line) {
    int pt = 0;
    if (!sdp::ParseNumber(text, pt, 0, kMaxPayloadType)) Fail(line, "payload type out of range");
    return pt;
}

// "name:value" splits at the first colon; a flag attribute has no value.
std::pair<std::string_view, std::string_view> SplitAttribute(std::string_view text) {
    const size_t colon = text.find(':');
    // Only the first colon splits, so "fingerprint:sha-256 AB:CD" gives "fingerprint" and "sha-256
    // AB:CD". Both halves are views into the caller's text and must be copied to outlast it.
    if (colon == std::string_view::npos) return {text, {}};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// "<first> <rest>" splits at the first run of blanks.
std::pair<std::string_view, std::string_view> SplitFirstField(std::string_view text) {
    const size_t blank = text.find_first_of(" \t");
    if (blank == std::string_view::npos) return {text, {}};
    const size_t rest = text.find_first_not_of(" \t", blank);
    return {text.substr(0, blank), rest == std::string_view::npos ? std::string_view{} : text.substr(rest)};
}

// Gathers the lines into session and section state, then checks that state and builds the result.
// The state is never reset, so one reader serves one description.
class SdpReader {
public:
    explicit SdpReader(Description::Type type) : mType(type) {}

    Description read(const std::string& sdp);

private:
    void readLines(const std::string& sdp);
    void readLine(std::string_view line);
    void readOrigin(std::string_view value);
    void readMediaLine(std::string_view value);
    void readAttribute(std::string_view text);
    bool readTransportAttribute(std::string_view name, std::string_view value, TransportAttributes& level);
    void readSectionAttribute(std::string_view name, std::string_view value, SectionState& section);
    void readRtpAttribute(std::string_view name, std::string_view value, SectionState& section);
    void readApplicationAttribute(std::string_view name, std::string_view value, SectionState& section);
    void readBundleGroup(std::string_view value);
    void readMid(std::string_view value, SectionState& section);
    void readRtpMap(std::string_view value, SectionState& section);
    void readSsrc(std::string_view value, SectionState& section);
    void finishSection(SectionState& section);

    void checkMids() const;
    void checkBundle() const;
    const SectionState& taggedSection() const;
    Description build() const;

    Description::Type mType;
    // Counts from 1 and includes empty lines, so it matches what an editor shows. It stays 0 only
    // when the input held no line at all.
    size_t mLine = 0;
    std::string mSessionId;
    // Unset means no BUNDLE line was seen, which checkBundle refuses. Once reading has passed, a
    // set group holds at least one mid, so front() is valid.
    std::optional<std::vector<std::string>> mBundleGroup;
    TransportAttributes mSession;
    std::vector<SectionState> mSections;
};

// The order matters. checkMids makes mids unique before anything looks a section up by mid, and
// checkBundle proves that the tagged section exists before build() takes the transport from it.
// Any failure throws, so no half-read description gets out.
Description SdpReader::read(const std::string& sdp) {
    if (sdp.size() > kMaxSdpBytes) Fail("description longer than 65536 bytes");
    readLines(sdp);
    if (mLine == 0) Fail("empty description");
    checkMids();
    for (auto& section : mSections) finishSection(section);
    checkBundle();
    return build();
}

void SdpReader::readLines(const std::string& sdp) {
    size_t pos = 0;
    while (pos < sdp.size()) {
        size_t end = sdp.find('\n', pos);
        // The last line may lack its newline. In "v=0\r\ns=-" the first line ends at 4 and pos
        // becomes 5; no further newline is found, so end becomes 8 and "s=-" is read. A final
        // newline adds no empty line.
        if (end == std::string::npos) end = sdp.size();
        std::string_view line(sdp.data() + pos, end - pos);
        pos = end + 1;
        // One CR is taken off before the control character check, so CRLF and LF endings both
        // work. A second CR stays in the line and is refused there.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (++mLine > kMaxLines) Fail(mLine, "more than 1000 lines");
        if (line.size() > kMaxLineBytes) Fail(mLine, "line longer than 4096 bytes");
        if (HasControlCharacter(line)) Fail(mLine, "control character inside a line");
        readLine(line);
    }
}

void SdpReader::readLine(std::string_view line) {
    // Tested before empty lines are skipped, so a description that starts with a blank line is
    // refused too.
    if (mLine == 1 && line != "v=0") Fail(mLine, "version 0 line expected first");
    if (line.empty()) return;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') Fail(mLine, "malformed line");
    const std::string_view value = line.substr(2);
    switch (line[0]) {
        case 'v':
            if (mLine != 1) Fail(mLine, "version line out of place");
            break;
        case 'o': readOrigin(value); break;
        case 'm': readMediaLine(value); break;
        case 'a': readAttribute(value); break;
        default: break;  // s, t, c, b, i and lines this layer has no use for
    }
}

void SdpReader::readOrigin(std::string_view value) {
    const auto fields = sdp::SplitFields(value);
    if (fields.size() != 6) Fail(mLine, "malformed origin");
    uint64_t id = 0;
    // An id that is not a 64-bit number is not an error: mSessionId just keeps its value, which is
    // empty at first. Storing the parsed number instead of the peer's text means only digits reach
    // the origin line we write.
    if (sdp::ParseNumber<uint64_t>(fields[1], id, 0, std::numeric_limits<uint64_t>::max())) {
        mSessionId = std::to_string(id);
    }
}

void SdpReader::readMediaLine(std::string_view value) {
    const auto fields = sdp::SplitFields(value);
    if (fields.size() < 4) Fail(mLine, "malformed media line");
    // A port may carry a count: "9/2" gives "9". Without a slash find returns npos and substr
    // takes the whole field.
    const std::string_view portText = fields[1].substr(0, fields[1].find('/'));
    uint16_t port = 0;
    if (!sdp::ParseNumber<uint16_t>(portText, port, 0, 65535)) Fail(mLine, "port out of range");
    SectionState section;
    section.mline = mLine;
    section.isApplication = fields[0] == "application";
    // Four fields were required above, so there is at least one format. They are copied because
    // the fields are views into the input.
    std::vector<std::string> formats(fields.begin() + 3, fields.end());
    if (section.isApplication) {
        section.application.setPort(port);
        section.application.setProtocol(std::string(fields[2]), std::move(formats));
    } else {
        // The match may stand anywhere in the protocol, so both "RTP/AVP" and "UDP/TLS/RTP/SAVPF"
        // count as RTP.
        section.isRtp = fields[2].find("RTP/") != std::string_view::npos;
        section.media = Description::Media(std::string(fields[0]), "", Description::Direction::SendRecv);
        section.media.setPort(port);
        section.media.setProtocol(std::string(fields[2]));
        // Starts off so that only an a=rtcp-mux line turns it on; checkBundle relies on this to
        // find sections where the peer did not offer it.
        section.media.setRtcpMux(false);
        for (const auto& format : formats) {
            // Formats of a section that is not RTP are not numbers in general, so they are left
            // out and its payload type list stays empty. A type listed twice is stored once.
            if (section.isRtp) section.media.addPayloadType(ParsePayloadType(format, mLine));
        }
    }
    mSections.push_back(std::move(section));
}

void SdpReader::readAttribute(std::string_view text) {
    const auto [name, value] = SplitAttribute(text);
    // Position decides the level: until the first m= line an attribute belongs to the session,
    // afterwards to the latest section. A group line inside a section is therefore not read as the
    // bundle.
    if (mSections.empty()) {
        if (name == "group") {
            readBundleGroup(value);
        } else {
            readTransportAttribute(name, value, mSession);
        }
        return;
    }
    SectionState& section = mSections.back();
    if (readTransportAttribute(name, value, section.transport)) return;
    readSectionAttribute(name, value, section);
}

// Returns true when the name is a transport attribute, even if its value is then ignored, so the
// caller does not try it as a section attribute. For repeated lines at one level the last ufrag,
// password or role wins, but the first sha-256 fingerprint.
bool SdpReader::readTransportAttribute(std::string_view name, std::string_view value, TransportAttributes& level) {
    if (name == "ice-ufrag") {
        if (!sdp::IsValidIceUfrag(value)) Fail(mLine, "ice-ufrag length or characters out of range");
        level.iceUfrag = value;
    } else if (name == "ice-pwd") {
        if (!sdp::IsValidIcePwd(value)) Fail(mLine, "ice-pwd length or characters out of range");
        level.icePwd = value;
    } else if (name == "fingerprint") {
        const auto [hash, hex] = SplitFirstField(value);
        // A peer may list several hashes. If none at the levels used is sha-256, build() fails
        // later for lack of a fingerprint.
        if (!sdp::EqualsIgnoreCase(hash, "sha-256")) return true;  // other hash functions do not count
        std::string normalized = sdp::NormalizeSha256Fingerprint(hex);
        if (normalized.empty()) Fail(mLine, "malformed sha-256 fingerprint");
        if (level.fingerprint.empty()) level.fingerprint = std::move(normalized);
    } else if (name == "setup") {
        if (value == "actpass") level.role = Description::Role::ActPass;
        else if (value == "active") level.role = Description::Role::Active;
        else if (value == "passive") level.role = Description::Role::Passive;
        else Fail(mLine, "unsupported setup role");
    } else if (name == "candidate") {
        if (mSections.empty()) return true;  // candidates are media-level only (RFC 8839)
        try {
            // SplitAttribute cut the name off, so it is put back for the Candidate constructor.
            // Its exception is replaced by our own, which keeps candidate text out of the message.
            level.candidates.emplace_back(std::string("candidate:").append(value));
        } catch (const std::invalid_argument&) {
            Fail(mLine, "malformed candidate");
        }
    } else if (name == "end-of-candidates") {
        level.endOfCandidates = true;
    } else {
        return false;
    }
    return true;
}

void SdpReader::readSectionAttribute(std::string_view name, std::string_view value, SectionState& section) {
    if (name == "mid") {
        readMid(value, section);
    } else if (name == "bundle-only") {
        section.media.setBundleOnly(true);
        section.application.setBundleOnly(true);
    } else if (section.isApplication) {
        // A section that is neither application nor RTP falls through both branches, and its
        // remaining attributes are ignored.
        readApplicationAttribute(name, value, section);
    } else if (section.isRtp) {
        readRtpAttribute(name, value, section);
    }
}

void SdpReader::readRtpAttribute(std::string_view name, std::string_view value, SectionState& section) {
    using Direction = Description::Direction;
    if (name == "sendonly") section.media.setDirection(Direction::SendOnly);
    else if (name == "recvonly") section.media.setDirection(Direction::RecvOnly);
    else if (name == "sendrecv") section.media.setDirection(Direction::SendRecv);
    else if (name == "inactive") section.media.setDirection(Direction::Inactive);
    else if (name == "rtcp-mux") section.media.setRtcpMux(true);
    else if (name == "rtpmap") readRtpMap(value, section);
    else if (name == "ssrc") readSsrc(value, section);
    else if (name == "fmtp" || name == "rtcp-fb") {
        const auto [ptText, rest] = SplitFirstField(value);
        if (rest.empty()) Fail(mLine, "attribute without parameters");
        if (name == "rtcp-fb" && ptText == "*") {
            // Kept apart because "*" covers all payload types of the section, and it may come
            // before their rtpmap lines. finishSection adds it to each mapped type.
            section.rtp.wildcardRtcpFbs.emplace_back(rest);
            return;
        }
        const int pt = ParsePayloadType(ptText, mLine);
        auto& target = name == "fmtp" ? section.rtp.fmtps : section.rtp.rtcpFbs;
        // Repeated lines add up: "fmtp:96 a=1" and "fmtp:96 b=2" leave two entries under 96, in
        // the order read.
        target[pt].emplace_back(rest);
    }
}

void SdpReader::readApplicationAttribute(std::string_view name, std::string_view value, SectionState& section) {
    if (name == "sctp-port") {
        uint16_t port = 0;
        if (!sdp::ParseNumber<uint16_t>(value, port, 0, 65535)) Fail(mLine, "sctp-port out of range");
        section.application.setSctpPort(port);
    } else if (name == "max-message-size") {
        uint64_t size = 0;
        if (!sdp::ParseNumber<uint64_t>(value, size, 0, std::numeric_limits<uint64_t>::max())) {
            Fail(mLine, "max-message-size out of range");
        }
        section.application.setMaxMessageSize(size);
    }
}

void SdpReader::readBundleGroup(std::string_view value) {
    const auto fields = sdp::SplitFields(value);
    // Checked before the test for a second group, so "group:LS a v" may stand beside the BUNDLE
    // line.
    if (fields.empty() || fields.front() != "BUNDLE") return;  // other grouping semantics are not used
    if (mBundleGroup) Fail(mLine, "more than one BUNDLE group");
    mBundleGroup.emplace(fields.begin() + 1, fields.end());
    if (mBundleGroup->empty()) Fail(mLine, "empty BUNDLE group");
}

void SdpReader::readMid(std::string_view value, SectionState& section) {
    if (section.hasMid) Fail(mLine, "second mid in one section");
    if (!sdp::IsToken(value)) Fail(mLine, "malformed mid");
    section.hasMid = true;
    section.midLine = mLine;
    // This is the mid the peer gave, and hasMid says whether it did. checkBundle matches on these
    // two and not on writtenMid(), so a default data-channel mid does not count as named by the
    // group.
    section.mid = value;
    section.media.setMid(section.mid);
    section.application.setMid(section.mid);
}

// a=rtpmap:<pt> <encoding>/<clock rate>[/<parameters>]
void SdpReader::readRtpMap(std::string_view value, SectionState& section) {
    const auto [ptText, encoding] = SplitFirstField(value);
    const int pt = ParsePayloadType(ptText, mLine);
    const size_t slash = encoding.find('/');
    if (slash == std::string_view::npos || !sdp::IsToken(encoding)) Fail(mLine, "malformed rtpmap");
    // For "opus/48000/2" the slashes are at 4 and 10, and 10 - 4 - 1 takes the 5 characters
    // "48000". With one slash, as in "VP8/90000", the second find gives npos; the length is then
    // huge and substr cuts it at the end of the text.
    const std::string_view clockText = encoding.substr(slash + 1, encoding.find('/', slash + 1) - slash - 1);
    Description::RtpMap map;
    if (!sdp::ParseNumber(clockText, map.clockRate, 1, std::numeric_limits<int>::max())) {
        Fail(mLine, "clock rate out of range");
    }
    map.payloadType = pt;
    map.format = encoding.substr(0, slash);
    if (map.format.empty()) Fail(mLine, "malformed rtpmap");
    // A second rtpmap for the same type replaces the first. Whether the type is listed in the m=
    // line is settled in finishSection.
    section.rtp.rtpMaps.insert_or_assign(pt, std::move(map));
}

// a=ssrc:<ssrc> <attribute>[:<value>] (RFC 5576)
void SdpReader::readSsrc(std::string_view value, SectionState& section) {
    const auto [idText, attribute] = SplitFirstField(value);
    uint32_t ssrc = 0;
    if (!sdp::ParseNumber<uint32_t>(idText, ssrc, 0, std::numeric_limits<uint32_t>::max())) {
        Fail(mLine, "ssrc out of range");
    }
    const auto [attrName, attrValue] = SplitAttribute(attribute);
    if (attrName == "cname" && !attrValue.empty()) {
        section.media.addSSRC(ssrc, std::string(attrValue));
    } else {
        // The ssrc is recorded even when the line carries another attribute or an empty cname.
        // Several lines for one ssrc are usual, and addSSRC keeps a cname that an earlier one
        // gave.
        section.media.addSSRC(ssrc);
    }
}

// Attaches the format parameters and feedback, which may come before their rtpmap, to the
// payload types listed in the m= line.
void SdpReader::finishSection(SectionState& section) {
    if (section.isApplication || !section.isRtp) return;
    // Going by the m= list leaves out maps for types it does not name. addRtpMap finds each type
    // already listed, so it does not change the list while this loop walks it.
    for (const int pt : section.media.payloadTypes()) {
        auto it = section.rtp.rtpMaps.find(pt);
        // A static type such as 0 may come without an rtpmap. It stays in the payload type list
        // but gets no map.
        if (it == section.rtp.rtpMaps.end()) continue;
        Description::RtpMap map = it->second;
        map.fmtps = section.rtp.fmtps[pt];
        map.rtcpFbs = section.rtp.rtcpFbs[pt];
        // The type's own feedback comes first: "nack" for 96 and "transport-cc" for "*" give 96
        // both, in that order.
        map.rtcpFbs.insert(map.rtcpFbs.end(), section.rtp.wildcardRtcpFbs.begin(), section.rtp.wildcardRtcpFbs.end());
        section.media.addRtpMap(std::move(map));
    }
}

// Two sections must not share the mid we would write for them, given or not: the text we
// write from this description would be refused.
void SdpReader::checkMids() const {
    std::set<std::string> seen;
    for (const auto& section : mSections) {
        std::string mid = section.writtenMid();
        // Sections without a mid do not clash with one another, so several may go without.
        if (mid.empty()) continue;
        if (!seen.insert(std::move(mid)).second) Fail(section.hasMid ? section.midLine : section.mline, "duplicate mid");
    }
}

void SdpReader::checkBundle() const {
    if (!mBundleGroup) Fail("no BUNDLE group");
    for (const auto& mid : *mBundleGroup) {
        // A mid named by the group must belong to a section, rejected or not. taggedSection()
        // depends on this.
        const bool known = std::any_of(mSections.begin(), mSections.end(),
                                       [&](const SectionState& s) { return s.hasMid && s.mid == mid; });
        if (!known) Fail("BUNDLE group names an unknown section");
    }
    for (const auto& section : mSections) {
        // A rejected section carries no traffic, so it may stay outside the group and lack
        // rtcp-mux.
        if (section.isRejected()) continue;
        const bool bundled = section.hasMid && std::find(mBundleGroup->begin(), mBundleGroup->end(), section.mid) !=
                                                   mBundleGroup->end();
        if (!bundled) Fail(section.mline, "section outside the BUNDLE group");
        if (section.isRtp && !section.media.hasRtcpMux()) Fail(section.mline, "RTP section without rtcp-mux");
    }
    // The first mid in the group picks the section whose transport attributes serve the whole
    // bundle, so that section has to be an accepted one.
    if (taggedSection().isRejected()) Fail("BUNDLE group tagged by a rejected section");
}

// Dereferences the search result without comparing it to end(). It may be called only once the
// group is known to exist and its mids have all been matched to sections, as checkBundle does
// before its own call.
const SectionState& SdpReader::taggedSection() const {
    const auto& tag = mBundleGroup->front();
    return *std::find_if(mSections.begin(), mSections.end(),
                         [&](const SectionState& s) { return s.hasMid && s.mid == tag; });
}

Description SdpReader::build() const {
    const TransportAttributes& tagged = taggedSection().transport;
    // Takes a pointer to the member, so one lambda serves all three strings. A value in the tagged
    // section wins over the session's, and each field falls back on its own.
    const auto pick = [&](const std::string TransportAttributes::*field) -> const std::string& {
        return (tagged.*field).empty() ? mSession.*field : tagged.*field;
    };
    if (pick(&TransportAttributes::iceUfrag).empty()) Fail("missing ice-ufrag");
    if (pick(&TransportAttributes::icePwd).empty()) Fail("missing ice-pwd");
    if (pick(&TransportAttributes::fingerprint).empty()) Fail("no sha-256 fingerprint");
    const auto role = tagged.role ? tagged.role : mSession.role;
    if (!role) Fail("missing setup");
    // actpass leaves the choice of DTLS role to the other side. An answer has to make that choice,
    // or neither side would know who starts the handshake.
    if (mType == Description::Type::Answer && *role == Description::Role::ActPass) Fail("actpass setup in an answer");

    Description out(mType);
    out.setSessionId(mSessionId);
    out.setBundleGroup(*mBundleGroup);
    out.setIceCredentials(pick(&TransportAttributes::iceUfrag), pick(&TransportAttributes::icePwd));
    out.setFingerprint(pick(&TransportAttributes::fingerprint));
    out.setRole(*role);
    for (const auto& candidate : tagged.candidates) out.addCandidate(candidate);
    out.setEndOfCandidates(tagged.endOfCandidates);
    // Sections keep the order of their m= lines, rejected ones included, because offer and answer
    // match them by position.
    for (const auto& section : mSections) {
        if (section.isApplication) out.addApplication(section.application);
        else out.addMedia(section.media);
    }
    return out;
}

}  // namespace

// The reader finishes before this object takes its value, so bad input throws
// std::invalid_argument and leaves no description behind.
Description::Description(const std::string& sdp, Type type) : Description(SdpReader(type).read(sdp)) {}

}  // namespace rtc

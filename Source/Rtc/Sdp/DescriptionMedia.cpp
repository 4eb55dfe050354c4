// One media section of a session description: payload types, maps and attributes.
#include <algorithm>
#include <utility>

#include "Description.h"

namespace rtc {

Description::Media::Media(std::string type, std::string mid, Direction direction)
    : mType(std::move(type)), mMid(std::move(mid)), mDirection(direction) {}

bool Description::Media::hasPayloadType(int payloadType) const {
    return std::find(mPayloadTypes.begin(), mPayloadTypes.end(), payloadType) != mPayloadTypes.end();
}

// The result points into mRtpMaps, so it holds until addRtpMap next grows that vector; a payload
// type without a map gives null.
const Description::RtpMap* Description::Media::rtpMap(int payloadType) const {
    auto it = std::find_if(mRtpMaps.begin(), mRtpMaps.end(),
                           [&](const RtpMap& map) { return map.payloadType == payloadType; });
    return it == mRtpMaps.end() ? nullptr : &*it;
}

Description::RtpMap* Description::Media::rtpMap(int payloadType) {
    // std::as_const picks the const overload, without which this would call itself. Dropping const
    // from the result is allowed because the object itself is not const here.
    return const_cast<RtpMap*>(std::as_const(*this).rtpMap(payloadType));
}

void Description::Media::addPayloadType(int payloadType) {
    if (!hasPayloadType(payloadType)) mPayloadTypes.push_back(payloadType);
}

void Description::Media::addRtpMap(RtpMap map) {
    // Listing the type first means a map added here always has its payload type in the m= list. A
    // second map for the same type replaces the first in place.
    addPayloadType(map.payloadType);
    if (auto* existing = rtpMap(map.payloadType))
        *existing = std::move(map);
    else
        mRtpMaps.push_back(std::move(map));
}

std::vector<uint32_t> Description::Media::ssrcs() const {
    std::vector<uint32_t> result;
    result.reserve(mSsrcs.size());
    for (const auto& entry : mSsrcs) result.push_back(entry.first);
    return result;
}

std::optional<std::string> Description::Media::getCNameForSsrc(uint32_t ssrc) const {
    for (const auto& entry : mSsrcs)
        if (entry.first == ssrc) return entry.second;
    return std::nullopt;
}

void Description::Media::addSSRC(uint32_t ssrc, std::optional<std::string> cname) {
    for (auto& entry : mSsrcs) {
        if (entry.first == ssrc) {
            // A later line without a cname keeps the one already stored: 7 with "x", then 7 with
            // none, still gives "x".
            if (cname) entry.second = std::move(cname);
            return;
        }
    }
    mSsrcs.emplace_back(ssrc, std::move(cname));
}

}  // namespace rtc

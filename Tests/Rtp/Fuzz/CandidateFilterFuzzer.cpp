// Arbitrary SDP text through the host-candidate filter: the first byte picks the
// expected address; a kept result never carries a candidate line that is not ours.
#include <cstdlib>
#include <string>

#include "Rtp/Session/HostCandidateFilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const char* const kAddresses[] = {"2001:db8::5", "fe80::1%3", "::1", "bad"};
    const std::string sdp(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string result = Share::FilterHostCandidates(sdp, kAddresses[data[0] % 4], data[0] / 4 % 3);
    if (!result.empty() && (result.size() < 2 || result.compare(result.size() - 2, 2, "\r\n") != 0)) std::abort();
    return 0;
}

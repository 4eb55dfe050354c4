// The wire's video codec values: names and the validity check.
#include "Protocol/ShareScreenCodec.h"

namespace ShareScreen {

const char* ShareScreenCodecName(ShareScreenCodec codec) {
    switch (codec) {
        case ShareScreenCodec::H264:
            return "H264";
        case ShareScreenCodec::H265:
            return "H265";
    }
    return "Unknown";
}

bool IsValidShareScreenCodec(ShareScreenCodec codec) {
    return codec == ShareScreenCodec::H264 || codec == ShareScreenCodec::H265;
}

}  // namespace ShareScreen

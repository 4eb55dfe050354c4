// Owning handles for libavcodec objects, and the codec libraries' log level.
#include "LibavSupport.h"

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace Platform::Media {

void EnsureLibavQuiet() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

}  // namespace Platform::Media

/*
 * Folds transfer results into status codes; the switch has no default, so a compiler can warn when
 * a new IoResult lacks a case.
 */
#include "Common/RpcStatus.h"

namespace DisplayControlRpc {

std::uint32_t StatusOf(IoResult result) {
    switch (result) {
        case IoResult::Ok:
            return Status::kSuccess;
        case IoResult::TimedOut:
            return Status::kCallCancelled;
        case IoResult::Malformed:
            return Status::kProtocolError;
        case IoResult::Closed:
        case IoResult::Failed:
            break;
    }
    return Status::kCallFailed;
}

}  // namespace DisplayControlRpc

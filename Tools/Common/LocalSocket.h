#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

#include "Common/UniqueFd.h"

namespace Tools {

// A non-blocking, close-on-exec Unix stream socket connected to the filesystem socket at
// `path`; empty when the path does not fit or the connection is refused (errno is left
// set). A full listen queue counts as refused rather than blocking the caller.
UniqueFd ConnectLocalSocket(const std::string& path);

// The kernel's record of the peer (pid, uid, gid as of its connect or listen); empty on
// failure.
std::optional<ucred> PeerCredentials(int fd);

}  // namespace Tools

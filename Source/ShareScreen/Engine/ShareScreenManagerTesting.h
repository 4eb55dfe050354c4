#pragma once

#include "ShareScreen/ShareScreenManager.h"
#include "ShareScreenManagerImpl.h"

namespace ShareScreen {

// Test access to the engine's implementation; no production code includes it.
struct ShareScreenManagerTesting {
    static ShareScreenManager::Impl& ImplOf(ShareScreenManager& manager) { return *manager.impl_; }
};

}  // namespace ShareScreen

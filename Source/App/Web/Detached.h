#pragma once

#include <functional>

namespace Screen {

// Runs the task on a new detached thread that ends with it; nothing joins it, so the task
// must own copies of all it uses. An exception from the task ends only the task. False
// (and nothing run) when no thread can be started.
bool RunDetached(std::function<void()> task);

}  // namespace Screen

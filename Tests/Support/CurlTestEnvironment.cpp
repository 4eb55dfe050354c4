// Linked into every test program that sends HTTPS: libcurl's global set-up runs once,
// before any test starts a thread.
#include <gtest/gtest.h>

#include "Platform/Http/HttpsPost.h"

namespace {

class CurlEnvironment final : public ::testing::Environment {
public:
    void SetUp() override { Platform::Http::GlobalInit(); }
};

[[maybe_unused]] ::testing::Environment* const kCurlEnvironment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace

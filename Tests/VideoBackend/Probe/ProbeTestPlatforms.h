/*
 * Gives the probe tests a platform to run on and a way to run and check a pass. A test derives
 * from a fixture that sets up transforms and device options for its lifetime, then makes a
 * ProbePass, runs it and compares the results with a list of expected outcomes. BentPlatform has
 * no transforms of its own to offer until the test calls install, so that call comes before the
 * pass.
 */
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Gpu/DeviceOptions.h"
#include "Platform/Media/Transforms/SystemTransforms.h"
#include "Support/ErrorOf.h"
#include "VideoBackend/Probe/HardwareProbes.h"
#include "VideoBackend/Color/NativeSize.h"
#include "VideoBackend/Probe/ProbeRunner.h"
#include "ProbeTestTransforms.h"

// Fixtures of the probe tests that run the real encoder and decoder fronts: the
// platform's own engines, a GPU-only platform without a GPU, and bent test transforms.
namespace VideoBackend::windows::video::probetest {

using namespace std::chrono_literals;
using Platform::Media::MFT_ENUM_FLAG_HARDWARE;
using Platform::Media::MFT_ENUM_FLAG_SYNCMFT;
using testing::HasSubstr;
using testing::StartsWith;
using TestSupport::ErrorOf;

struct Outcome {
    bool supported;
    std::string reason;  // a part of the reason; empty: none
};

// Runs a probe pass on a cache of its own, so tests do not meet each other's results.
struct ProbePass {
    explicit ProbePass(ProbeOperations probes) : operations(std::move(probes)) {}

    // Runs without a stop token. Lines are appended on each run, so a test that reads a second run
    // by index clears them first.
    std::vector<ProbeResult> run(bool encode, std::uint64_t size) {
        return runHardwareProbes(
            encode, size, [this](const std::string& line) { lines.push_back(line); }, {}, cache, operations);
    }

    ProbeOperations operations;
    std::chrono::steady_clock::time_point now{std::chrono::hours(3)};
    // The clock captures this, so a pass must stay where it was made; a copy would go on reading
    // the time of the original. Declared after now, which it reads.
    ProbeCache cache{[this] { return now; }};
    std::vector<std::string> lines;
};

// Compares by position, so the expected list has to follow the pass order. An empty expected
// reason demands an empty one; any other text need only occur in the reason.
inline void expectOutcomes(const std::vector<ProbeResult>& results, const std::vector<Outcome>& expected) {
    // Prevents indexing past the shorter list. It ends just this function, and the calling test
    // goes on.
    ASSERT_EQ(results.size(), expected.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        const std::string label = results[i].format.codec + " " + chromaName(results[i].format.chroma);
        EXPECT_EQ(results[i].supported, expected[i].supported) << label << ": " << results[i].reason;
        if (expected[i].reason.empty()) {
            EXPECT_EQ(results[i].reason, "") << label;
        } else {
            EXPECT_THAT(results[i].reason, testing::HasSubstr(expected[i].reason)) << label;
        }
    }
}

class PolicyPlatform : public testing::Test {
protected:
    // Transforms and device options come from the same policy, so the two cannot disagree within a
    // test.
    explicit PolicyPlatform(Platform::Media::AccelerationPolicy policy)
        : registry_(Platform::Media::MakeSystemTransformRegistry(policy)),
          device_(Platform::Gpu::DeviceOptions::forPolicy(policy)) {}

private:
    Platform::Media::ScopedTransformRegistry registry_;
    Platform::Gpu::ScopedDeviceOptions device_;
};

class DefaultPlatform : public PolicyPlatform {
protected:
    DefaultPlatform() : PolicyPlatform(Platform::Media::AccelerationPolicy::PlatformEngines) {}
};

class GpuOnlyPlatform : public PolicyPlatform {
protected:
    GpuOnlyPlatform() : PolicyPlatform(Platform::Media::AccelerationPolicy::GpuOnly) {}
};

// A platform of bent transforms only; the device is the platform's own.
class BentPlatform : public testing::Test {
protected:
    void install(std::vector<Platform::Media::TransformEntry> entries) {
        auto registry = std::make_shared<Platform::Media::TransformRegistry>();
        for (auto& entry : entries) {
            registry->Register(std::move(entry));
        }
        // A second call destroys the earlier scope before the new one is built, so the registries
        // replace each other and do not stack.
        scope_.emplace(registry);
    }

    // Shared with the entries a test builds, so the test can read how many transforms were made,
    // for instance to show that a cached pass made none.
    std::shared_ptr<TestSupport::BentTransformCount> count =
        std::make_shared<TestSupport::BentTransformCount>();
    Platform::Gpu::ScopedDeviceOptions device{
        Platform::Gpu::DeviceOptions::forPolicy(Platform::Media::AccelerationPolicy::PlatformEngines)};

private:
    // Empty until install is called. As the last member it is destroyed first, while the device
    // options and the count still exist.
    std::optional<Platform::Media::ScopedTransformRegistry> scope_;
};

}  // namespace VideoBackend::windows::video::probetest

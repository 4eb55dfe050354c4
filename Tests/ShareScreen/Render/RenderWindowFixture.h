#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "ShareScreen/Render/RenderWindow.h"
#include "Support/Video/FakeRenderBackend.h"
#include "Support/LogCapture.h"

namespace ShareScreen {

using Fake = TestSupport::FakeRenderBackend;

// A clock the test moves by hand.
struct ManualClock {
    std::atomic<std::int64_t> nowMs{1'000'000};
    void Advance(std::int64_t ms) { nowMs += ms; }
    RenderWindowOptions::Clock Function() {
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load())); };
    }
};

class RenderWindowTest : public testing::Test {
protected:
    void SetUp() override {
        auto backend = std::make_unique<Fake>();
        fake = backend.get();
        RenderWindowOptions options;
        options.backend = std::move(backend);
        options.clock = clock.Function();
        options.startWait = std::chrono::milliseconds(2000);
        window = std::make_unique<RenderWindow>(std::move(options));
    }

    // Also waits until the thread has shown the window and hidden the pointer.
    void Open() {
        const std::size_t shown = log.Count("render window shown");
        ASSERT_TRUE(window->Start(1920, 1080, L"Pondrell Screen"));
        ASSERT_TRUE(log.WaitFor("render window shown", shown + 1));
    }

    int Presents() {
        return fake->Read([](const Fake& f) { return f.presents; });
    }
    // Waits for the present and for the loop to finish with it, so the clock may move.
    void WaitPresents(int count) {
        ASSERT_TRUE(fake->WaitUntil([&](const Fake& f) { return f.presents >= count && f.Idle(); }))
            << "presents " << Presents();
    }
    std::vector<Fake::Drawn> LastFrame() {
        return fake->Read([](const Fake& f) { return f.lastFrame; });
    }

    // Uniform luma, neutral chroma; the padding past the width is filled like the picture.
    static std::vector<std::uint8_t> Nv12(std::uint32_t, std::uint32_t height, std::uint32_t stride,
                                          std::uint8_t luma) {
        std::vector<std::uint8_t> bytes(std::uint64_t{height} * stride * 3 / 2, 128);
        std::fill(bytes.begin(), bytes.begin() + std::uint64_t{height} * stride, luma);
        return bytes;
    }

    TestSupport::LogCapture log;
    ManualClock clock;
    Fake* fake = nullptr;
    std::unique_ptr<RenderWindow> window;
};

}  // namespace ShareScreen

// LatencyProbe: how long the sender's screen takes to show on the receiver's.
//
//   LatencyProbe paint [--seconds N]
//       draws CLOCK_MONOTONIC as blocks at the top left of DISPLAY's screen, about every
//       4 ms, for N seconds (default: until killed)
//   LatencyProbe read [--seconds N] [--png FILE]
//       reads DISPLAY's screen for N seconds (default 10), decodes every new time stamp it
//       sees and prints the figures (with the CLOCK_MONOTONIC time the first one showed);
//       FILE receives the screen as it was at the end
//
// Both sides must share CLOCK_MONOTONIC (one machine: network namespaces share it).
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LatencyProbe/TimeCode.h"
#include "Platform/X11/Connection.h"
#include "Platform/X11/Monitors.h"
#include "Platform/X11/ShmImage.h"

namespace {

using namespace std::chrono_literals;

// The exit status 2 sets a bad command line apart from a display failure (1) and from a read that
// decoded no time stamp (3).
int Usage() {
    std::fprintf(stderr, "usage: LatencyProbe paint [--seconds N] | read [--seconds N] [--png FILE]\n");
    return 2;
}

std::shared_ptr<Platform::X11::Connection> OpenDisplay() {
    std::shared_ptr<Platform::X11::Connection> connection = Platform::X11::Connection::Open();
    if (!connection) std::fprintf(stderr, "LatencyProbe: cannot open the display\n");
    return connection;
}

// The shared-memory image of the code's corner of the screen.
std::unique_ptr<Platform::X11::ShmImage> CodeImage(const std::shared_ptr<Platform::X11::Connection>& connection) {
    // Passes on a failed OpenDisplay, which has printed its message already, so callers need to
    // test only the image.
    if (!connection) return nullptr;
    auto image = Platform::X11::ShmImage::Create(connection, LatencyProbe::kCodeWidth, LatencyProbe::kCodeHeight);
    if (!image) std::fprintf(stderr, "LatencyProbe: no shared-memory image on this display\n");
    return image;
}

// Zero or negative seconds paint without end. The time is taken anew for each frame, right before
// the blocks are drawn, so the stamp's age on the receiver includes the drawing and the Put.
int Paint(double seconds) {
    auto connection = OpenDisplay();
    auto image = CodeImage(connection);
    if (!image) return 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t frames = 0;
    while (seconds <= 0 || std::chrono::steady_clock::now() < end) {
        // The stride is that of tightly packed rows of 4-byte pixels: 768 * 4 = 3072 bytes.
        LatencyProbe::DrawCode(LatencyProbe::MonotonicMicroseconds(), image->Pixels(),
                               static_cast<std::size_t>(LatencyProbe::kCodeWidth) * 4);
        if (!image->Put(0, 0)) {
            std::fprintf(stderr, "LatencyProbe: drawing failed after %llu frames\n",
                         static_cast<unsigned long long>(frames));
            return 1;
        }
        ++frames;
        // The pause comes on top of the time that drawing takes, so frames are at least 4 ms
        // apart.
        std::this_thread::sleep_for(4ms);
    }
    return 0;
}

// Grabs the whole root window through an image of its own, because the one used for decoding
// covers only the code's corner. Returns false when the root's size, the image, the grab or the
// writing of the file fails.
bool SavePng(const std::shared_ptr<Platform::X11::Connection>& connection, const std::string& path) {
    const std::optional<Platform::X11::MonitorRect> root = Platform::X11::RootRect(*connection);
    if (!root) return false;
    const Platform::X11::MonitorRect screen = *root;
    auto image = Platform::X11::ShmImage::Create(connection, screen.width, screen.height);
    Platform::X11::GrabbedPixels pixels;
    if (!image || !image->Grab(screen, &pixels)) return false;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(pixels.width) * pixels.height * 3);
    for (int y = 0; y < pixels.height; ++y) {
        // Rows are found by the grab's stride, which need not equal width * 4; the output is
        // packed without gaps.
        const std::uint8_t* line = pixels.data + static_cast<std::size_t>(y) * pixels.stride;
        for (int x = 0; x < pixels.width; ++x) {
            std::uint8_t* out = &rgb[(static_cast<std::size_t>(y) * pixels.width + x) * 3];
            // The screen's bytes are in the order B, G, R, X and the PNG takes R, G, B, so the
            // outer two swap and the fourth is dropped.
            out[0] = line[x * 4 + 2];
            out[1] = line[x * 4 + 1];
            out[2] = line[x * 4];
        }
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(pixels.width);
    png.height = static_cast<png_uint_32>(pixels.height);
    png.format = PNG_FORMAT_RGB;
    // The first 0 asks for no conversion to 8 bits, and the row stride of 0 tells libpng that the
    // rows are packed, as rgb is.
    const bool written = png_image_write_to_file(&png, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
    png_image_free(&png);
    return written;
}

// Picks the nearest rank without interpolating. With 20 values, 0.95 gives 0.95 * 19 + 0.5 =
// 18.55, so index 18, the 19th smallest. The list must be sorted and not empty, since size() - 1
// would wrap around at zero.
double Percentile(const std::vector<double>& sorted, double fraction) {
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

// Polls the code's corner until the time is up, then prints the figures and, if asked, saves the
// screen. Returns 1 when the display, a grab or the PNG fails, 3 when no time stamp was counted,
// else 0.
int Read(double seconds, const std::string& pngPath) {
    auto connection = OpenDisplay();
    auto image = CodeImage(connection);
    if (!image) return 1;
    const Platform::X11::MonitorRect area{0, 0, LatencyProbe::kCodeWidth, LatencyProbe::kCodeHeight};
    std::vector<double> latencies;
    std::uint64_t grabs = 0;
    std::uint64_t garbled = 0;
    std::uint64_t last = 0;
    std::uint64_t firstSeen = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        Platform::X11::GrabbedPixels pixels;
        if (!image->Grab(area, &pixels)) {
            std::fprintf(stderr, "LatencyProbe: reading the screen failed\n");
            return 1;
        }
        // Taken after the grab, so the latency includes the time the grab itself needs. A stamp of
        // 5000000 seen at 5023400 counts as 23.4 ms.
        const std::uint64_t now = LatencyProbe::MonotonicMicroseconds();
        ++grabs;
        // ReadCode is not told the image's size and reads the full code area, so a grab of another
        // size must not reach it. Such a grab counts as a screen read but not as garbled.
        if (pixels.width == LatencyProbe::kCodeWidth && pixels.height == LatencyProbe::kCodeHeight) {
            const auto code = LatencyProbe::ReadCode(pixels.data, pixels.stride);
            if (!code) {
                ++garbled;
            } else if (*code != last && *code <= now) {
                // A time stamp is counted when it first shows; later grabs of it are older.
                last = *code;
                // Holds the reader's clock at the first counted stamp, not the stamp's own value;
                // 0 means none so far.
                if (firstSeen == 0) firstSeen = now;
                latencies.push_back(static_cast<double>(now - *code) / 1000.0);
            }
        }
        // The pause limits how finely the first showing of a stamp can be timed.
        std::this_thread::sleep_for(1ms);
    }
    std::printf("frames read: %zu (screen reads %llu, garbled %llu)\n", latencies.size(),
                static_cast<unsigned long long>(grabs), static_cast<unsigned long long>(garbled));
    if (!latencies.empty()) {
        // Percentile, front() and back() all rely on this order.
        std::sort(latencies.begin(), latencies.end());
        std::printf("latency ms: min %.1f median %.1f p95 %.1f max %.1f\n", latencies.front(),
                    Percentile(latencies, 0.5), Percentile(latencies, 0.95), latencies.back());
        std::printf("first frame seen at monotonic us: %llu\n", static_cast<unsigned long long>(firstSeen));
    }
    // Runs after the figures are printed, so a failed save changes the exit status but loses no
    // measurement.
    if (!pngPath.empty()) {
        if (!SavePng(connection, pngPath)) {
            std::fprintf(stderr, "LatencyProbe: cannot save %s\n", pngPath.c_str());
            return 1;
        }
        std::printf("screen: %s\n", pngPath.c_str());
    }
    std::fflush(stdout);
    return latencies.empty() ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string mode = argv[1];
    // For paint, 0 means until killed; read needs a limit because it reports only at the end.
    double seconds = mode == "read" ? 10.0 : 0.0;
    std::string png;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        // An option without its value fails the i + 1 test and ends in the usage, as does --png in
        // any mode but read.
        if (option == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (option == "--png" && i + 1 < argc && mode == "read") {
            png = argv[++i];
        } else {
            return Usage();
        }
    }
    if (mode == "paint") return Paint(seconds);
    if (mode == "read") return Read(seconds, png);
    return Usage();
}

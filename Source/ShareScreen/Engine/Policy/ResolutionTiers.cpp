// The picture sizes an Extend sender may try, nearest to the screen first.
#include "ResolutionTiers.h"

#include <array>

namespace ShareScreen {

namespace {

constexpr std::uint32_t kMinSide = 2;
constexpr std::uint32_t kMaxSide = 16384;

struct Tier {
    std::uint32_t width;
    std::uint32_t height;
    const char* name;
};

// Landscape sizes, largest first; a portrait request swaps each.
constexpr std::array<Tier, 4> kTiers{{
    {3840, 2160, "4K"},
    {2560, 1440, "2K"},
    {1920, 1080, "1K/1080p"},
    {1280, 720, "720p"},
}};

std::uint64_t SquaredDistance(std::uint32_t a, std::uint32_t b) {
    const std::int64_t d = static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
    return static_cast<std::uint64_t>(d * d);
}

// Equal distances go to the later, smaller tier.
std::size_t NearestTier(const std::array<Tier, 4>& tiers, std::uint32_t width, std::uint32_t height) {
    std::size_t nearest = 0;
    std::uint64_t best = UINT64_MAX;
    for (std::size_t i = 0; i < tiers.size(); ++i) {
        const std::uint64_t distance =
            SquaredDistance(width, tiers[i].width) + SquaredDistance(height, tiers[i].height);
        if (distance <= best) {
            best = distance;
            nearest = i;
        }
    }
    return nearest;
}

// The request itself when it fits the tier, else the request scaled down to fit, both
// sides rounded down to even.
StreamResolution Fit(const Tier& tier, std::uint32_t width, std::uint32_t height) {
    std::uint64_t w = width;
    std::uint64_t h = height;
    if (width > tier.width || height > tier.height) {
        if (w * tier.height >= h * tier.width) {
            h = h * tier.width / w;
            w = tier.width;
        } else {
            w = w * tier.height / h;
            h = tier.height;
        }
    }
    return {static_cast<std::uint32_t>(w & ~1ULL), static_cast<std::uint32_t>(h & ~1ULL), tier.name};
}

}  // namespace

std::vector<StreamResolution> BuildResolutionTiers(std::uint32_t width, std::uint32_t height) {
    std::vector<StreamResolution> result;
    if (width < kMinSide || height < kMinSide || width > kMaxSide || height > kMaxSide) {
        return result;
    }
    std::array<Tier, 4> tiers = kTiers;
    if (width < height) {
        for (Tier& tier : tiers) {
            std::swap(tier.width, tier.height);
        }
    }
    for (std::size_t i = NearestTier(tiers, width, height); i < tiers.size(); ++i) {
        const StreamResolution candidate = Fit(tiers[i], width, height);
        const bool repeatsLast = !result.empty() && result.back().width == candidate.width &&
                                 result.back().height == candidate.height;
        if (candidate.width >= kMinSide && candidate.height >= kMinSide && !repeatsLast) {
            result.push_back(candidate);
        }
    }
    return result;
}

}  // namespace ShareScreen

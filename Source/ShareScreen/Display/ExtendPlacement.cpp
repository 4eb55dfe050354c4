// The virtual display's place beside the primary output and the outputs that make room for it.
#include "ExtendPlacement.h"

#include <algorithm>
#include <numeric>

namespace ShareScreen {

namespace {

// One past the last column, worked out in 64 bits: x = 2147483647 with width 1 gives 2147483648,
// which an int32 cannot hold.
std::int64_t Right(const ScreenArea& area) {
    return static_cast<std::int64_t>(area.x) + area.width;
}
std::int64_t Bottom(const ScreenArea& area) {
    return static_cast<std::int64_t>(area.y) + area.height;
}

}  // namespace

bool Overlap(const ScreenArea& a, const ScreenArea& b) {
    // Right and bottom edges are exclusive, so neighbours that only touch do not overlap: 0 to
    // 1920 beside an area starting at 1920 fails the strict comparison.
    return a.x < Right(b) && b.x < Right(a) && a.y < Bottom(b) && b.y < Bottom(a);
}

ExtendPlacement PlanExtendPlacement(const std::vector<ScreenOutput>& outputs, std::uint32_t primaryCrtc,
                                    std::uint32_t width, std::uint32_t height, ExtendSide side,
                                    std::uint32_t screenWidth, std::uint32_t screenHeight) {
    const auto primaryAt = std::find_if(outputs.begin(), outputs.end(),
                                        [&](const ScreenOutput& output) { return output.crtc == primaryCrtc; });
    const ScreenArea primary = primaryAt != outputs.end() ? primaryAt->area : ScreenArea{};
    const std::int32_t w = static_cast<std::int32_t>(width);
    // Serves twice when outputs must give way: the virtual display stands here, and every output
    // starting at or right of it moves over. A primary at x = 0 that is 1920 wide gives 0 on the
    // left and 1920 on the right.
    const std::int32_t edge = side == ExtendSide::Left ? primary.x : static_cast<std::int32_t>(Right(primary));

    ExtendPlacement plan;
    std::vector<ScreenArea> places;
    for (const ScreenOutput& output : outputs) places.push_back(output.area);
    // The first try, with nothing moved. On the left, a primary at 1920 and a width of 1280 give x
    // = 640; a primary at 0 gives -1280, which the test below refuses.
    ScreenArea shown{side == ExtendSide::Left ? primary.x - w : edge, primary.y, width, height};
    const bool free = shown.x >= 0 && std::none_of(outputs.begin(), outputs.end(), [&](const ScreenOutput& output) {
                          return Overlap(output.area, shown);
                      });
    if (!free) {
        shown.x = edge;
        for (ScreenArea& place : places) {
            // With a primary at 0, a second output at 1920 and a width of 1280 on the left, the
            // display takes 0, the primary goes to 1280 and the second output to 3200.
            if (place.x >= edge) place.x += w;
        }
        // Each output, left to right, is pushed right past the virtual display and every output
        // before it that it meets: it then meets none of them, and the later ones see to the rest.
        std::vector<std::size_t> order(outputs.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        // Sorts by the original areas, not by the places being changed, so the order stays fixed
        // during the pushing. Outputs with the same corner keep the order given.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const ScreenArea& l = outputs[a].area;
            const ScreenArea& r = outputs[b].area;
            return l.x != r.x ? l.x < r.x : l.y < r.y;
        });
        for (std::size_t rank = 0; rank < order.size(); ++rank) {
            ScreenArea& place = places[order[rank]];
            // Repeats because a push can land the output on another one already placed. It ends:
            // an overlap puts the other's right edge beyond place.x, so each round moves right,
            // past areas that no longer change.
            for (bool pushed = true; pushed;) {
                pushed = false;
                std::int64_t clear = place.x;
                // Say the primary is 1920x1080 at (0,0), with a 2560x1440 output below it at
                // (0,1080), and a 1280x1440 display goes on the right. The lower output starts
                // left of the edge and was not shifted, but it meets the display in rows 1080 to
                // 1440, so it goes to x = 3200.
                if (Overlap(place, shown)) clear = Right(shown);
                for (std::size_t earlier = 0; earlier < rank; ++earlier) {
                    const std::size_t other = order[earlier];
                    // A pair that already overlapped in the original layout is not pushed apart,
                    // which keeps clones together.
                    if (Overlap(place, places[other]) && !Overlap(outputs[order[rank]].area, outputs[other].area)) {
                        clear = std::max(clear, Right(places[other]));
                    }
                }
                if (clear != place.x) {
                    place.x = static_cast<std::int32_t>(clear);
                    pushed = true;
                }
            }
        }
    }
    plan.display = {shown.x, shown.y};
    // Starting from the present size keeps the screen from shrinking; the loop below only raises
    // these values.
    std::int64_t right = std::max<std::int64_t>(screenWidth, Right(shown));
    std::int64_t bottom = std::max<std::int64_t>(screenHeight, Bottom(shown));
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        right = std::max(right, Right(places[i]));
        bottom = std::max(bottom, Bottom(places[i]));
        if (places[i].x != outputs[i].area.x || places[i].y != outputs[i].area.y) {
            // The old place is kept beside the new one because undoing the move needs it. Moves
            // follow the order of outputs, not the sorted one.
            plan.moves.push_back({outputs[i].crtc, {outputs[i].area.x, outputs[i].area.y}, {places[i].x, places[i].y}});
        }
    }
    plan.width = static_cast<std::uint32_t>(right);
    plan.height = static_cast<std::uint32_t>(bottom);
    return plan;
}

}  // namespace ShareScreen

// What a change of the memory dial's track repaints: the spans of the track whose pixels can differ
// between two drawn states (tier edges, hatches, marks and the thumb), so a drag paints only those.
#pragma once

#include <vector>

#include "ui/budget/TierBarLayout.hpp"

namespace corvane {

// Everything the track draws that moves with a plan: the bar's layout and the thumb's left edge.
struct DialTrackFrame {
    TierBarLayout layout;
    double thumbOffset = 0;
};

// A horizontal span of the track, [begin, end) in track pixels, the full height of the track.
struct DialTrackSpan {
    int begin = 0;
    int end = 0;
    bool operator==(const DialTrackSpan&) const = default;
};

// The sorted, disjoint spans of a track `width` pixels wide that must be repainted to go from
// `before` to `after`. Widened by a pixel on each side for antialiased edges and clamped to the
// track; the whole track when anything but positions changed (width, tiers, runnability, opacities).
std::vector<DialTrackSpan> dialTrackDamage(const DialTrackFrame& before, const DialTrackFrame& after, int width);

}  // namespace corvane

// Spacings, the composer's control height, corner radii and animation durations, in pixels
// (one design point is one pixel) and seconds.
#pragma once

namespace corvane {

struct CVSpace {
    static constexpr int xxs = 2;
    static constexpr int xs = 4;
    static constexpr int s = 8;
    static constexpr int m = 12;
    static constexpr int l = 16;
    static constexpr int xl = 24;
    static constexpr int xxl = 32;
    static constexpr int xxxl = 48;
};

struct CVComposer {
    static constexpr int controlHeight = 34;
};

struct CVRadius {
    static constexpr double small = 6;
    static constexpr double card = 10;
    static constexpr double large = 14;
    static constexpr double pill = 999;
    static constexpr double control = 8;
    static constexpr double tile = 16;
};

// Durations in seconds; the spring (response 0.32 s, damping 0.86) is approximated by an ease-out
// of its response where Qt animates.
struct CVMotion {
    static constexpr double quick = 0.12;
    static constexpr double standard = 0.2;
    static constexpr double settle = 0.32;
    static constexpr double springResponse = 0.32;
    static constexpr double springDampingFraction = 0.86;
};

}  // namespace corvane

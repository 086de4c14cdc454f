// The order in which routers rank experts (or entries) by a row of scores: higher score first,
// equal scores by the lower number.
#pragma once

#include <cstdint>
#include <span>

namespace corvane {

struct RankedByScoreDescending {
    std::span<const float> scores;
    // True when a ranks before b.
    bool operator()(std::int64_t a, std::int64_t b) const {
        const float sa = scores[static_cast<std::size_t>(a)];
        const float sb = scores[static_cast<std::size_t>(b)];
        return sa != sb ? sa > sb : a < b;
    }
};

inline RankedByScoreDescending rankedByScoreDescending(std::span<const float> scores) {
    return RankedByScoreDescending{scores};
}

}  // namespace corvane

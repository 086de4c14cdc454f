// The order in which routers rank experts (or entries) by a row of scores: higher score first,
// equal scores by the lower number.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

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

// The same order for two indices into a row of `scores` that starts at `base`: true when
// scores[base + a] ranks before scores[base + b]. An index outside the scores is a caller's fault
// and throws std::out_of_range.
inline bool rankedByScoreDescending(std::int64_t a, std::int64_t b, std::span<const float> scores, std::int64_t base) {
    const auto at = [&](std::int64_t index) {
        const std::int64_t position = base + index;
        if (index < 0 || base < 0 || position < base || position >= static_cast<std::int64_t>(scores.size()))
            throw std::out_of_range("score index " + std::to_string(index) + " from row " + std::to_string(base) +
                                    " is outside " + std::to_string(scores.size()) + " scores");
        return scores[static_cast<std::size_t>(position)];
    };
    const float sa = at(a);
    const float sb = at(b);
    return sa != sb ? sa > sb : a < b;
}

}  // namespace corvane

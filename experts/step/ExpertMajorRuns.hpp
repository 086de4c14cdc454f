// The runs a prompt's block computes its routed experts in (RoutedExpertStep::runInRuns): the
// block's distinct experts in expert-major order, sorted by a key (k1, k2) per expert and cut into
// runs of at most `width` experts, the experts of one k1 (a tile's, say) kept in one run where the
// width allows; and, given a cap on the (token, choice) pairs a run holds, a run closed before a
// group whose pairs would pass it (a run always takes one group). Pure functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace corvane {

struct ExpertMajorRunRules {
    // An expert's key: experts of one k1 stay in one run where the width allows. Null: each
    // expert is its own key, so the runs take the experts in ascending order.
    using KeyOf = std::function<std::pair<std::int64_t, std::int64_t>(std::int64_t expert)>;

    std::int64_t width = 1;  // at least 1
    KeyOf keyOf;
    std::optional<std::size_t> maxPairs;
};

using ExpertRuns = std::vector<std::vector<std::int64_t>>;

// `choices`: every routed choice of the block (an expert chosen n times is n pairs of one expert).
// A group of one k1 longer than the width is cut at the width. Throws std::invalid_argument for a
// width below 1, before any key is asked.
ExpertRuns expertMajorRuns(const std::vector<std::int64_t>& choices, const ExpertMajorRunRules& rules);

}  // namespace corvane

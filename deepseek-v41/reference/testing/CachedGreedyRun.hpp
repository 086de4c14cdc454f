// The float64 reference's greedy runs over generated V4.1 artifacts, computed once per build tree:
// the reference is the slowest part of the tests that compare the model with it, so its run is kept
// in the shared test-artifact cache beside the artifact it was computed over, keyed by that artifact's
// key, the options, the prompt and the step count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "deepseek-v41/reference/V41NetworkReference.hpp"

namespace corvane::v41reference {

// runGreedy(V41NetworkReference(folder, options), prompt, steps), read back bit for bit from the cache
// when a process of this build tree has computed it before. `folder` is an artifact of the
// test-artifact cache (its "key.txt" names what it was generated from); throws std::invalid_argument
// otherwise.
V41GreedyRun cachedGreedyRun(const std::filesystem::path& folder, const std::vector<std::int64_t>& prompt,
                             std::int64_t steps, V41NetworkOptions options = {});

}  // namespace corvane::v41reference

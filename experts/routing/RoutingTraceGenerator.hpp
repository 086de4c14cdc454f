// Seeded synthetic routing traces for tests and the expert-stream benchmarks: each token picks
// k distinct experts, uniformly or by a Zipf law over expert ranks, the ranks assigned to expert
// ids by a seeded permutation. The same options always give the same trace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "experts/routing/RoutingTrace.hpp"

namespace corvane {

struct RoutingTraceGeneratorOptions {
    std::string name = "synthetic";
    std::int64_t numExperts = 64;
    std::int64_t expertsPerToken = 8;
    std::int64_t tokens = 32;
    std::vector<std::int64_t> layers{0};
    // "uniform" or "zipf".
    std::string distribution = "uniform";
    std::uint64_t seed = 0;
    // Zipf only: the exponent s of weight 1 / rank^s, and the seed of the rank-to-id permutation.
    double zipfExponent = 1.0;
    std::uint64_t rankPermutationSeed = 0;
    std::optional<std::uint64_t> hiddenSeed;
};

// Throws TinyK3Error (configuration) for counts below 1, more experts per token than experts, an
// unknown distribution or a Zipf exponent that is negative or not finite.
RoutingTrace generateRoutingTrace(const RoutingTraceGeneratorOptions& options);

}  // namespace corvane

/*
 * Produces a synthetic routing trace by drawing experts for each token of each requested layer.
 * The options are checked first, then turned into one weight per expert, and every row starts from
 * a fresh copy of those weights. One engine seeded from the options serves all draws, while the
 * rank permutation has its own seed, so the popular experts can be held fixed while the picks
 * vary.
 */
#include "experts/routing/RoutingTraceGenerator.hpp"

#include <cmath>
#include <numeric>
#include <random>

#include "experts/common/SummaryText.hpp"
#include "model-config/k3/TinyK3Error.hpp"

namespace corvane {

namespace {

// Uniform in [0, 1) from the engine's raw output; std::mt19937_64's sequence is fixed by the
// standard, which the library's distributions are not.
double unit(std::mt19937_64& engine) { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }

// The modulo keeps the index below the bound even if the product rounds up to it. The bound must
// not be zero.
std::size_t below(std::mt19937_64& engine, std::size_t bound) {
    return static_cast<std::size_t>(unit(engine) * static_cast<double>(bound)) % bound;
}

// Uniform weights are all 1. For zipf, an expert of rank r weighs 1/r^s: with exponent 1 the first
// four ranks get 1, 0.5, 0.333 and 0.25, and exponent 0 makes all equal.
std::vector<double> expertWeights(const RoutingTraceGeneratorOptions& options) {
    const auto n = static_cast<std::size_t>(options.numExperts);
    std::vector<double> weights(n, 1.0);
    if (options.distribution == "uniform") return weights;
    std::vector<std::size_t> idOfRank(n);
    std::iota(idOfRank.begin(), idOfRank.end(), 0);
    std::mt19937_64 permutation(options.rankPermutationSeed);
    // Shuffles which id holds which rank, from the last position down, so that popularity does not
    // simply follow the id. It draws through the helper above because std::shuffle may use the
    // engine differently in each library.
    for (std::size_t i = n; i > 1; --i) std::swap(idOfRank[i - 1], idOfRank[below(permutation, i)]);
    for (std::size_t rank = 0; rank < n; ++rank) {
        weights[idOfRank[rank]] = 1.0 / std::pow(static_cast<double>(rank + 1), options.zipfExponent);
    }
    return weights;
}

}  // namespace

RoutingTrace generateRoutingTrace(const RoutingTraceGeneratorOptions& options) {
    using summaryText::decimal;
    if (options.numExperts < 1 || options.expertsPerToken < 1 || options.tokens < 1) {
        throw TinyK3Error::configuration(
            "generated routing trace needs at least one expert, one expert per token and "
            "one token");
    }
    // Picks are made without replacement, so a row cannot be longer than the number of experts.
    if (options.expertsPerToken > options.numExperts) {
        throw TinyK3Error::configuration("generated routing trace cannot pick " + decimal(options.expertsPerToken) +
                                         " distinct experts out of " + decimal(options.numExperts));
    }
    if (options.distribution != "uniform" && options.distribution != "zipf") {
        throw TinyK3Error::configuration("generated routing trace distribution '" + options.distribution +
                                         "' is neither uniform nor zipf");
    }
    const bool zipf = options.distribution == "zipf";
    if (zipf && !(std::isfinite(options.zipfExponent) && options.zipfExponent >= 0)) {
        throw TinyK3Error::configuration("generated routing trace Zipf exponent must be finite and not negative");
    }

    RoutingTrace trace;
    trace.name = options.name;
    trace.numExperts = options.numExperts;
    trace.expertsPerToken = options.expertsPerToken;
    trace.tokens = options.tokens;
    trace.hiddenSeed = options.hiddenSeed;
    trace.generator.method = "routing-trace-generate";
    trace.generator.distribution = options.distribution;
    trace.generator.seed = options.seed;
    if (zipf) {
        trace.generator.zipfExponent = options.zipfExponent;
        trace.generator.rankPermutationSeed = options.rankPermutationSeed;
    }

    const std::vector<double> weights = expertWeights(options);
    // The engine runs on from layer to layer, so a layer's picks depend on its place in the list;
    // appending a layer leaves the earlier ones unchanged.
    std::mt19937_64 engine(options.seed);
    for (const std::int64_t layer : options.layers) {
        RoutingTrace::Rows rows;
        for (std::int64_t t = 0; t < options.tokens; ++t) {
            // k draws without replacement: each draw from the weights of the experts not yet taken.
            std::vector<double> remaining = weights;
            double left = std::accumulate(remaining.begin(), remaining.end(), 0.0);
            std::vector<std::int64_t> row;
            for (std::int64_t k = 0; k < options.expertsPerToken; ++k) {
                // Picks a point along the untaken weights laid end to end. With weights 1, 0.5 and
                // 0.25, left is 1.75; a draw of 0.6 gives 1.05, which passes expert 0 (running 1)
                // and lands in expert 1 (running 1.5).
                const double target = unit(engine) * left;
                double running = 0;
                std::size_t chosen = remaining.size();
                std::size_t lastOpen = remaining.size();
                for (std::size_t e = 0; e < remaining.size(); ++e) {
                    if (remaining[e] <= 0) continue;
                    lastOpen = e;
                    running += remaining[e];
                    if (target < running) {
                        chosen = e;
                        break;
                    }
                }
                if (chosen == remaining.size()) chosen = lastOpen;  // rounding at the top end
                row.push_back(static_cast<std::int64_t>(chosen));
                // Must come before the weight is zeroed. The zero then makes later scans skip this
                // expert, and the smaller total keeps their targets within what remains.
                left -= remaining[chosen];
                remaining[chosen] = 0;
            }
            rows.push_back(std::move(row));
        }
        trace.selections[layer] = std::move(rows);
    }
    return trace;
}

}  // namespace corvane

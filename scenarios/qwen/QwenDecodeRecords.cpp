/*
 * Condenses the pass records of a decode into growth, median and logit margin figures, and turns
 * the records into JSON. The calculations are pure functions of their arguments and share no
 * state. The conversions build on each other: the document converts its prompt runs, and each run
 * converts its growth and its pass records. They sit in the namespace of the record types because
 * the JSON library finds them there by argument-dependent lookup.
 */
#include "scenarios/qwen/QwenDecodeRecords.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::QwenDecodeRecords {

Growth measureGrowth(const std::vector<StepRecord>& steps) {
    Growth growth;
    // Pass 0 is left out, and a difference needs two further records, so fewer than three in total
    // give the zero-filled result.
    if (steps.size() < 3) return growth;
    const StepRecord& first = steps[1];
    const StepRecord& last = steps.back();
    const auto measured = static_cast<std::int64_t>(steps.size() - 1);
    // Divides by the gaps between measured passes, not by their number. Five records give 4
    // measured passes and 3 gaps, so a cache growing from 100 to 400 bytes yields 100 per token,
    // while tokens reports 4.
    const double d = static_cast<double>(measured - 1);
    const auto perToken = [d](std::int64_t a, std::int64_t b) { return static_cast<double>(b - a) / d; };
    // The footprints are unsigned, so they are converted before the subtraction; a shrinking
    // footprint then gives a negative rate instead of wrapping round.
    growth.tokens = measured;
    growth.footprintPerToken =
        (static_cast<double>(last.footprintBytes) - static_cast<double>(first.footprintBytes)) / d;
    growth.kvPerToken = perToken(first.kvCacheBytes, last.kvCacheBytes);
    growth.mlxActivePerToken = perToken(first.mlxActiveBytes, last.mlxActiveBytes);
    growth.mlxCachePerToken = perToken(first.mlxCacheBytes, last.mlxCacheBytes);
    growth.poolPerToken = perToken(first.poolInUseBytes, last.poolInUseBytes);
    // What the four tracked parts do not account for. It goes negative when they grow by more than
    // the footprint does: 10 in total against parts adding up to 12 gives -2.
    growth.unexplainedPerToken = growth.footprintPerToken - growth.kvPerToken - growth.mlxActivePerToken -
                                 growth.mlxCachePerToken - growth.poolPerToken;
    growth.kvFirst = first.kvCacheBytes;
    growth.kvLast = last.kvCacheBytes;
    growth.mlxCacheFirst = first.mlxCacheBytes;
    growth.mlxCacheLast = last.mlxCacheBytes;
    growth.mlxActiveFirst = first.mlxActiveBytes;
    growth.mlxActiveLast = last.mlxActiveBytes;
    return growth;
}

// Takes its own copy, so sorting does not disturb the caller's order of passes.
double medianSeconds(std::vector<double> seconds) {
    if (seconds.empty()) return 0;
    std::sort(seconds.begin(), seconds.end());
    const std::size_t middle = seconds.size() / 2;
    if (seconds.size() % 2 == 1) return seconds[middle];
    // For 4, 1, 3, 2 the sorted middle pair is 2 and 3, which gives 2.5.
    return (seconds[middle - 1] + seconds[middle]) / 2;
}

std::optional<LogitMargin> logitMargin(const std::vector<float>& v) {
    if (v.size() < 2) return std::nullopt;
    // Every comparison is a strict less-than, so equal values keep the lower index in front: 5, 5
    // gives index 0 first and index 1 second.
    std::size_t top1 = v[0] < v[1] ? 1 : 0;
    std::size_t top2 = v[0] < v[1] ? 0 : 1;
    for (std::size_t i = 2; i < v.size(); ++i) {
        // A new leader pushes the old one down to second place. For 1, 3, 2, 4 the pair starts as
        // indices 1 and 0, becomes 1 and 2 at the value 2, and ends as 3 and 1 at the value 4.
        if (v[top1] < v[i]) {
            top2 = top1;
            top1 = i;
        } else if (v[top2] < v[i]) {
            top2 = i;
        }
    }
    const double a = v[top1];
    const double b = v[top2];
    // Used as the divisor when the leader is zero or not finite, where the logarithm below would
    // give no usable exponent.
    double unit = 1.1754943508222875e-38;
    // bfloat16 stores 7 fraction bits, so its spacing is the leader's power of two shifted down by
    // 7. For 20 the exponent is 4 and the unit 2^-3 = 0.125, so a runner-up of 19.5 is 4 units
    // away.
    if (a != 0 && std::isfinite(a)) unit = std::ldexp(1.0, static_cast<int>(std::floor(std::log2(std::fabs(a)))) - 7);
    return LogitMargin{static_cast<std::int64_t>(top1), static_cast<std::int64_t>(top2), a, b, (a - b) / unit};
}

void to_json(nlohmann::json& json, const StepRecord& r) {
    json = nlohmann::json{{"index", r.index},
                          {"tokenId", r.tokenId},
                          {"inputTokens", r.inputTokens},
                          {"seconds", r.seconds},
                          {"bytesRequested", r.bytesRequested},
                          {"footprintBytes", r.footprintBytes},
                          {"thermalState", r.thermalState},
                          {"kvCacheBytes", r.kvCacheBytes},
                          {"mlxActiveBytes", r.mlxActiveBytes},
                          {"mlxCacheBytes", r.mlxCacheBytes},
                          {"mlxPeakBytes", r.mlxPeakBytes},
                          {"poolInUseBytes", r.poolInUseBytes}};
    // Absent values leave their key out altogether instead of writing null, so a reader has to
    // test for the key.
    if (r.availableBytes) json["availableBytes"] = *r.availableBytes;
    if (r.logitMarginULPs) json["logitMarginULPs"] = *r.logitMarginULPs;
    if (r.top1Id) json["top1Id"] = *r.top1Id;
    if (r.top2Id) json["top2Id"] = *r.top2Id;
}

void to_json(nlohmann::json& json, const Growth& g) {
    json = nlohmann::json{{"tokens", g.tokens},
                          {"footprintPerToken", g.footprintPerToken},
                          {"kvPerToken", g.kvPerToken},
                          {"mlxActivePerToken", g.mlxActivePerToken},
                          {"mlxCachePerToken", g.mlxCachePerToken},
                          {"poolPerToken", g.poolPerToken},
                          {"unexplainedPerToken", g.unexplainedPerToken},
                          {"kvFirst", g.kvFirst},
                          {"kvLast", g.kvLast},
                          {"mlxCacheFirst", g.mlxCacheFirst},
                          {"mlxCacheLast", g.mlxCacheLast},
                          {"mlxActiveFirst", g.mlxActiveFirst},
                          {"mlxActiveLast", g.mlxActiveLast}};
}

// The pipeline counters have an ordered JSON form, which is converted to the plain type to fit in
// here. The nested peak, growth and steps use their own conversions.
void to_json(nlohmann::json& json, const PromptRun& r) {
    json = nlohmann::json{{"prompt", r.prompt},
                          {"kind", r.kind},
                          {"text", r.text},
                          {"repetition", r.repetition},
                          {"tokens", r.tokens},
                          {"tokenIds", r.tokenIds},
                          {"tokensPerSecond", r.tokensPerSecond},
                          {"medianStepSeconds", r.medianStepSeconds},
                          {"wallSeconds", r.wallSeconds},
                          {"bytesPerToken", r.bytesPerToken},
                          {"totalBytesRequested", r.totalBytesRequested},
                          {"expertReads", r.expertReads},
                          {"acquireWaitSeconds", r.acquireWaitSeconds},
                          {"reads", nlohmann::json(nlohmann::ordered_json(r.reads))},
                          {"errors", r.errors},
                          {"peak", r.peak},
                          {"growth", r.growth},
                          {"steps", r.steps}};
    // The expected id is missing for prompts that are not gated on their first token.
    if (r.firstTokenId) json["firstTokenId"] = *r.firstTokenId;
    if (r.expectedFirstTokenId) json["expectedFirstTokenId"] = *r.expectedFirstTokenId;
}

void to_json(nlohmann::json& json, const Payload& p) {
    json = nlohmann::json{{"scenario", p.scenario},
                          {"revision", p.revision},
                          {"environment", p.environment},
                          {"modelDirectory", p.modelDirectory},
                          {"containerDirectory", p.containerDirectory},
                          {"declaredBudgetBytes", p.declaredBudgetBytes},
                          {"residentNonExpertBytes", p.residentNonExpertBytes},
                          {"tokensPerRun", p.tokensPerRun},
                          {"configuration", p.configuration},
                          {"runs", p.runs}};
}

}  // namespace corvane::QwenDecodeRecords

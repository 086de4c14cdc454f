/*
 * Converts a per-token workload and a read rate into a band of seconds per token, and carries both
 * structs to and from JSON. The projection divides the byte counts by the rate, scales the expert
 * part by the share the cache misses, and then adds or overlaps the compute time. Each decode
 * reads the same keys that its to_json writes, so a key has to change on both sides together.
 */
#include "storage-locations/assessment/TokenTimeProjection.hpp"

#include <algorithm>
#include <cmath>

namespace corvane {

std::optional<ProjectedTokenTime> TokenTimeProjector::project(const TokenWorkload& workload,
                                                              std::optional<double> bytesPerSecond) {
    // Written as !(x > 0) so that NaN, which fails every ordered comparison, is refused as well;
    // the divisions below need a positive, finite rate.
    if (!bytesPerSecond || !(*bytesPerSecond > 0) || !std::isfinite(*bytesPerSecond)) return std::nullopt;
    const double rate = *bytesPerSecond;
    const double deterministic = static_cast<double>(workload.deterministicBytesPerToken) / rate;
    // A fraction of 0.75 leaves a miss share of 0.25. Values above 1 are capped so the expert time
    // cannot turn negative, and a negative or NaN fraction counts as no cache at all.
    const double missShare =
        workload.expertCacheFraction >= 0 ? 1.0 - std::min(workload.expertCacheFraction, 1.0) : 1.0;
    const double expert = missShare * static_cast<double>(workload.expertBytesPerToken) / rate;
    const double rest = expert + workload.computeSecondsPerToken;
    // With 2 s dense, 1 s expert and 0.5 s compute, overlapping gives max(1.5, 2) = 2 s and the
    // serial case gives 3.5 s. Expert reads are added to compute in both cases.
    const double mid = workload.deterministicOverlapsCompute
                           ? (rest > deterministic ? rest : deterministic)
                           : expert + (deterministic + workload.computeSecondsPerToken);
    return ProjectedTokenTime{0.88 * mid, 1.12 * mid, mid, rate, workload.deterministicOverlapsCompute};
}

TokenWorkload TokenWorkload::decode(const StrictReader& reader) {
    // The values fill the struct by position, so this order must follow the field declarations;
    // swapping the two byte counts would still compile.
    return TokenWorkload{reader.uint64("deterministicBytesPerToken"), reader.uint64("expertBytesPerToken"),
                         reader.number("computeSecondsPerToken"), reader.number("expertCacheFraction"),
                         reader.boolean("deterministicOverlapsCompute")};
}

ProjectedTokenTime ProjectedTokenTime::decode(const StrictReader& reader) {
    return ProjectedTokenTime{reader.number("secondsPerTokenLow"), reader.number("secondsPerTokenHigh"),
                              reader.number("mid"), reader.number("bytesPerSecond"),
                              reader.boolean("deterministicHidden")};
}

void to_json(nlohmann::json& json, const TokenWorkload& value) {
    json = nlohmann::json{{"deterministicBytesPerToken", value.deterministicBytesPerToken},
                          {"expertBytesPerToken", value.expertBytesPerToken},
                          {"computeSecondsPerToken", value.computeSecondsPerToken},
                          {"expertCacheFraction", value.expertCacheFraction},
                          {"deterministicOverlapsCompute", value.deterministicOverlapsCompute}};
}

void to_json(nlohmann::json& json, const ProjectedTokenTime& value) {
    json = nlohmann::json{{"secondsPerTokenLow", value.secondsPerTokenLow},
                          {"secondsPerTokenHigh", value.secondsPerTokenHigh},
                          {"mid", value.mid},
                          {"bytesPerSecond", value.bytesPerSecond},
                          {"deterministicHidden", value.deterministicHidden}};
}

}  // namespace corvane

// How long one token would take if a model's weights streamed at a measured rate: dense bytes,
// routed-expert bytes less what the expert cache serves, and compute, combined serially or with
// the dense read hidden, as a band of plus or minus 12 % around the middle value.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

struct TokenWorkload {
    std::uint64_t deterministicBytesPerToken = 0;
    std::uint64_t expertBytesPerToken = 0;
    double computeSecondsPerToken = 0;
    double expertCacheFraction = 0;
    bool deterministicOverlapsCompute = false;

    // Wraps on overflow.
    std::uint64_t totalBytesPerToken() const noexcept { return deterministicBytesPerToken + expertBytesPerToken; }

    bool operator==(const TokenWorkload&) const = default;
    static TokenWorkload decode(const StrictReader& reader);
};

struct ProjectedTokenTime {
    double secondsPerTokenLow = 0;
    double secondsPerTokenHigh = 0;
    double mid = 0;
    double bytesPerSecond = 0;
    bool deterministicHidden = false;

    bool operator==(const ProjectedTokenTime&) const = default;
    static ProjectedTokenTime decode(const StrictReader& reader);
};

struct TokenTimeProjector {
    // None unless the rate is present, above 0 and finite.
    static std::optional<ProjectedTokenTime> project(const TokenWorkload& workload,
                                                     std::optional<double> bytesPerSecond);
};

void to_json(nlohmann::json& json, const TokenWorkload& value);
void to_json(nlohmann::json& json, const ProjectedTokenTime& value);

}  // namespace corvane

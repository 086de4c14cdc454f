// The knob values a K3 run actually uses: the request's knob where it is set, else the built-in
// default of the flagship K3 decode scenario; as the accepted run's RunKnobs and as the run record's
// configuration map.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "kimi-k3/artifacts/PublishedArtifactValidation.hpp"
#include "runs/contract/RunnerCapabilities.hpp"

namespace corvane {

// The defaults of the built-in flagship K3 decode scenario (id "k3-decode").
namespace K3KnobDefaults {
inline constexpr std::int64_t expertReadAhead = 2;  // the scenario's readAhead
inline constexpr std::int64_t expertsPerDispatch = 1;
inline constexpr std::int64_t queueDepth = 3;
inline constexpr ExpertFetchGranularity granularity = ExpertFetchGranularity::perExpert;
inline constexpr std::int64_t mlxCacheLimitBytes = 67'108'864;
inline constexpr std::int64_t logitChunkRows = 8'192;
inline constexpr std::int64_t deterministicReadAheadLayers = 1;  // the scenario's deterministicReadAhead
inline constexpr std::uint64_t readAheadReserveBytes = 500'000'000;
}  // namespace K3KnobDefaults

struct K3EffectiveKnobs {
    std::int64_t expertReadAhead = K3KnobDefaults::expertReadAhead;
    std::int64_t expertsPerDispatch = K3KnobDefaults::expertsPerDispatch;
    std::int64_t queueDepth = K3KnobDefaults::queueDepth;
    ExpertFetchGranularity granularity = K3KnobDefaults::granularity;
    std::int64_t mlxCacheLimitBytes = K3KnobDefaults::mlxCacheLimitBytes;
    std::int64_t logitChunkRows = K3KnobDefaults::logitChunkRows;
    std::int64_t deterministicReadAheadLayers = K3KnobDefaults::deterministicReadAheadLayers;
    std::uint64_t readAheadReserveBytes = K3KnobDefaults::readAheadReserveBytes;

    K3EffectiveKnobs() = default;
    // Each set knob of the request, else the default; no range check.
    explicit K3EffectiveKnobs(const RunKnobs& knobs);

    // The eight values in an otherwise empty RunKnobs.
    RunKnobs runKnobs() const;
    // The eight values in decimal ("perExpert" or "perTile" for the granularity) and "blobReference".
    std::map<std::string, std::string> record(PublishedArtifactLayout::BlobReference blobReference) const;

    bool operator==(const K3EffectiveKnobs&) const = default;
};

// "perExpert" or "perTile".
std::string granularityName(ExpertFetchGranularity granularity);

}  // namespace corvane

// An artifact's byte census as the general memory planner sees it: stored and resident bytes per
// deterministic layer, the globals bundle, the routed-expert geometry and the deterministic bytes
// a measured token read. Checked when made and when decoded; a self-contradicting census is
// refused with a MemoryDialError, never repaired. Also the layer-census digest that binds a pin
// plan to one exact layer table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

class ArtifactCensus {
public:
    // Runs the census checks in order and throws the first failure's MemoryDialError.
    ArtifactCensus(std::vector<std::uint64_t> layerStoredBytes, std::vector<std::uint64_t> layerResidentBytes,
                   std::uint64_t globalsStoredBytes, std::uint64_t globalsBytesReadPerToken,
                   std::uint64_t expertStrideBytes, std::int64_t expertsPerLayer, std::int64_t routedExpertsPerToken,
                   std::int64_t moeLayerCount, std::uint64_t measuredDeterministicBytesPerToken);

    // The Kimi K3 flagship artifact's census, generated from its layer rule.
    static ArtifactCensus k3Flagship();

    const std::vector<std::uint64_t>& layerStoredBytes() const { return layerStoredBytes_; }
    const std::vector<std::uint64_t>& layerResidentBytes() const { return layerResidentBytes_; }
    std::uint64_t globalsStoredBytes() const { return globalsStoredBytes_; }
    std::uint64_t globalsBytesReadPerToken() const { return globalsBytesReadPerToken_; }
    std::uint64_t expertStrideBytes() const { return expertStrideBytes_; }
    std::int64_t expertsPerLayer() const { return expertsPerLayer_; }
    std::int64_t routedExpertsPerToken() const { return routedExpertsPerToken_; }
    std::int64_t moeLayerCount() const { return moeLayerCount_; }
    std::uint64_t measuredDeterministicBytesPerToken() const { return measuredDeterministicBytesPerToken_; }

    std::size_t layerCount() const { return layerStoredBytes_.size(); }
    // routed/token x stride x MoE layers (negatives as 0), saturating.
    std::uint64_t routedExpertBytesPerToken() const;
    // measured - (stored layers + globals read), 0 when not above; and the same capped at the signed maximum.
    std::uint64_t unattributedDeterministicBytesPerToken() const;
    std::int64_t unattributedDeterministicBytesPerTokenSigned() const;
    // measured + routed-expert bytes, saturating.
    std::uint64_t totalMeasuredBytesPerToken() const;
    // The layer-census digest of the stored and resident tables.
    std::string layerTableSHA256() const;
    // The same census for a runner that keeps no globals bundle resident: nothing of the globals to
    // pin (stored 0), their reads still counted every token.
    ArtifactCensus withoutGlobalsBundle() const;

    bool operator==(const ArtifactCensus&) const = default;

private:
    std::vector<std::uint64_t> layerStoredBytes_;
    std::vector<std::uint64_t> layerResidentBytes_;
    std::uint64_t globalsStoredBytes_;
    std::uint64_t globalsBytesReadPerToken_;
    std::uint64_t expertStrideBytes_;
    std::int64_t expertsPerLayer_;
    std::int64_t routedExpertsPerToken_;
    std::int64_t moeLayerCount_;
    std::uint64_t measuredDeterministicBytesPerToken_;
};

void to_json(nlohmann::json& json, const ArtifactCensus& census);
// Reads the nine keys (a missing key or wrong kind is a StrictReadError) and then applies the
// census checks (a MemoryDialError).
ArtifactCensus decodeArtifactCensus(const nlohmann::json& json);

namespace MemoryDialPlanner {

// SHA-256 over the tag "corvane.layer-census.v1" and its zero byte, then each list as a 64-bit
// little-endian count followed by its 64-bit little-endian entries; 64 lowercase hex digits.
std::string layerCensusDigest(const std::vector<std::uint64_t>& storedBytes,
                              const std::vector<std::uint64_t>& residentBytes);

}  // namespace MemoryDialPlanner

}  // namespace corvane

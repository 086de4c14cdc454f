// Writes a small published-layout K3 artifact for tests: per layer a layer manifest, three MXFP4
// expert tile containers with seeded content (moderate scales, so float64 references are
// meaningful) and a deterministic stream holding the router, latent, norm, shared-expert and
// attention units the expert stream engine reads; plus float64 references computed from the files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "runs/contract/RunnerCapabilities.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane::testing {

struct FlagshipTestArtifactOptions {
    std::int64_t layers = 2;
    // Layers written without expert containers (dense layers).
    std::vector<std::int64_t> denseLayers{};
    std::int64_t experts = 12;
    std::int64_t hiddenSize = 32;
    // A tile's rows are 524288 / its input width, so that its scales fill whole 16 KiB pages: w1
    // and w3 tiles 512 rows of 1024 inputs, w2 tiles 256 rows of 2048 (4 tiles per expert each).
    std::int64_t latentSize = 1024;        // w1/w3 input width, w2 output width
    std::int64_t intermediateSize = 2048;  // w1/w3 output width, w2 input width
    std::int64_t sharedSize = 32;
    std::uint64_t seed = 7;
    // slot_to_expert of every expert layer; empty: a seeded permutation with expert 10 in slot 2
    // when there are at least 11 experts.
    std::vector<std::int64_t> slotToExpert{};
    // Leave these units out of every deterministic stream (by tensor suffix).
    std::vector<std::string> omittedUnits{};
};

struct FlagshipTestArtifact {
    std::string folder;  // holds "layerNN-manifest.json" and every file they name
    FlagshipTestArtifactOptions options;

    // Writes the artifact into `folder` (which must exist).
    static FlagshipTestArtifact write(const std::string& folder, const FlagshipTestArtifactOptions& options);
    // The artifact of `options` written once per build tree into the test-artifact cache: read-only,
    // a test that changes a file copies the folder first (testing_support::linkTestArtifact).
    static FlagshipTestArtifact cached(const FlagshipTestArtifactOptions& options);

    // Every layer manifest loaded (uncoded, default file access).
    std::vector<FlagshipLayerStreams> load() const;
};

// The float64 product of one expert's projection with `input` (inFeatures values), read from the
// container file: outFeaturesPerExpert values, and for each the sum of |x w| over its terms.
struct ReferenceRow {
    std::vector<double> values;
    std::vector<double> magnitudes;
};
ReferenceRow referenceExpertRow(const FlagshipLayerStreams::ExpertContainer& container, std::int64_t slot,
                                const std::vector<double>& input);

// A read pipeline for the layers' routed reads: room for `reads` of the largest read at the
// granularity, `depth` at the device, through `device` (threads when absent).
std::shared_ptr<ReadPipeline> expertReadPipeline(const std::vector<FlagshipLayerStreams>& layers,
                                                 ExpertFetchGranularity granularity, bool noCache = false,
                                                 std::unique_ptr<ReadDevice> device = nullptr, std::int64_t reads = 64,
                                                 std::int64_t depth = 3);

// The values of one deterministic unit (rows x cols, row-major), widened to double.
std::vector<double> unitValues(const FlagshipLayerStreams::DeterministicStream& stream,
                               const FlagshipLayerStreams::DeterministicUnit& unit);

}  // namespace corvane::testing

// The routed-expert side of the V4.1 operator tests: the generated artifact's experts of one block
// as bytes and as decoded float64 matrices, and an in-memory routed-expert source over those bytes
// that logs what it is asked, and a streamed source over the block's unit whose reads land in a
// planted order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "deepseek-v41/experts/DeepSeekV41RoutedExpertSource.hpp"
#include "deepseek-v41/experts/DeepSeekV41StreamedExpertSource.hpp"
#include "deepseek-v41/experts/testing/DeepSeekV41InMemoryExpertSource.hpp"
#include "deepseek-v41/experts/tests/ExpertSourceFixture.hpp"
#include "deepseek-v41/reference/V41Matrix.hpp"
#include "deepseek-v41/reference/V41NumberFormats.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"

namespace corvane::v41test {

using Projection = DeepSeekV41ExpertProjection;

// Per projection and expert: MXFP4 bytes of one expert matrix [rows, cols].
struct ExpertBytes {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<std::vector<std::uint8_t>> packed;
    std::vector<std::vector<std::uint8_t>> scales;
};

// Expert e's matrix of `bytes`, copied into arrays of its own.
inline MXFP4Weights expertMatrix(const ExpertBytes& bytes, std::int64_t e) {
    const auto& p = bytes.packed.at(static_cast<std::size_t>(e));
    const auto& s = bytes.scales.at(static_cast<std::size_t>(e));
    return MXFP4Weights::fromBytes(std::as_bytes(std::span(p)), std::as_bytes(std::span(s)), std::nullopt, bytes.rows,
                                   bytes.cols);
}

// An in-memory source over given expert bytes: each asked expert's matrix copied from its bytes
// and there at once (all of a request together, or one at a time last first), runs by the
// identity key unless a test hands its own, and a log of what was asked.
class MemorySource final : public DeepSeekV41InMemoryExpertSource {
public:
    std::map<Projection, ExpertBytes> bytes;
    std::optional<Runs> runsOverride;
    std::int64_t runRequests = 0;

    // Lends a request's matrices one at a time, last first.
    void reverseArrivals() {
        lendingOrder = [](std::size_t count) {
            std::vector<std::vector<std::size_t>> groups;
            for (std::size_t p = count; p-- > 0;) groups.push_back({p});
            return groups;
        };
    }
    Runs expertMajorRuns(const RoutedSets& routedSets, std::int64_t width) override {
        ++runRequests;
        if (runsOverride) return *runsOverride;
        return DeepSeekV41InMemoryExpertSource::expertMajorRuns(routedSets, width);
    }

protected:
    MXFP4Weights matrix(std::int64_t e, Projection projection) const override {
        return expertMatrix(bytes.at(projection), e);
    }
};

// The generated unit artifact's routed experts of one block, as bytes and as float64 matrices.
struct PlannedBlock {
    std::string unit = "layers00";
    std::int64_t experts = 0;
    std::int64_t dim = 0;
    std::int64_t inner = 0;
    std::map<Projection, ExpertBytes> bytes;

    PlannedBlock() {
        const auto& planUnit = v41testing::goodPlan().unit(unit);
        experts = static_cast<std::int64_t>(planUnit.expertOrder.size());
        for (const Projection p : {Projection::gate, Projection::up, Projection::down}) {
            const v41generator::PlannedExperts* planned = planUnit.projection(p);
            ExpertBytes b{planned->rowsPerMember, planned->cols, {}, {}};
            for (std::int64_t e = 0; e < experts; ++e) {
                b.packed.push_back(planned->packed(e));
                b.scales.push_back(planned->scales(e));
            }
            bytes[p] = std::move(b);
        }
        dim = bytes[Projection::gate].cols;
        inner = bytes[Projection::gate].rows;
    }
    v41reference::Matrix matrix(Projection p, std::int64_t expert) const {
        const ExpertBytes& b = bytes.at(p);
        v41reference::Matrix m{b.rows, b.cols, {}};
        const auto& packed = b.packed.at(static_cast<std::size_t>(expert));
        const auto& scales = b.scales.at(static_cast<std::size_t>(expert));
        for (std::int64_t r = 0; r < b.rows; ++r) {
            const std::vector<double> row =
                v41reference::decodeMXFP4Row(std::span(packed).subspan(static_cast<std::size_t>(r * b.cols / 2),
                                                                       static_cast<std::size_t>(b.cols / 2)),
                                             std::span(scales).subspan(static_cast<std::size_t>(r * b.cols / 32),
                                                                       static_cast<std::size_t>(b.cols / 32)),
                                             b.cols);
            m.values.insert(m.values.end(), row.begin(), row.end());
        }
        return m;
    }
};

inline const PlannedBlock& plannedBlock() {
    static const PlannedBlock block;
    return block;
}

// A streamed source over the planned block's unit, its reads landing in the script's order.
struct StreamedRig {
    std::shared_ptr<ReadPipeline> pipeline;
    std::shared_ptr<DeepSeekV41StreamedExpertSource> source;

    explicit StreamedRig(::corvane::testing::ReadScript script, bool verifies = false) {
        using namespace v41testing;
        ReadPipelineConfiguration configuration;
        configuration.arenaBytes = 32 << 20;
        configuration.readAheadBytes = 8 << 20;
        configuration.queueDepth = 4;
        configuration.waitTimeoutSeconds = 20.0;
        pipeline = std::make_shared<ReadPipeline>(
            configuration, std::make_unique<::corvane::testing::ScriptedReadDevice>(std::move(script)));
        const std::shared_ptr<DeepSeekV41BlockArtifact> block = openBlock(goodArtifact(), plannedBlock().unit);
        block->setReads(std::make_shared<DeepSeekV41UnitReads>(pipeline, rootedAccess(goodArtifact())));
        DeepSeekV41StreamedExpertSource::Options options;
        options.verifiesTileDigests = verifies;
        source = std::make_shared<DeepSeekV41StreamedExpertSource>(block, options);
    }
};

// A fresh source over the planned block's experts.
inline std::unique_ptr<MemorySource> memorySource() {
    auto source = std::make_unique<MemorySource>();
    source->bytes = plannedBlock().bytes;
    return source;
}

}  // namespace corvane::v41test

// Test support of the model driver: the seeded unit artifact opened as weight source, a restorable
// stand-in for the Engram row-address source (rows hashed from the previous and current id), and
// the model built over them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "deepseek-v41/engram/DeepSeekV41EngramIndexSource.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41ModelArtifact.hpp"
#include "deepseek-v41/model/DeepSeekV41Model.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::v41modeltesting {

using namespace v41testing;

inline const DeepSeekV41Config& unitConfig() {
    static const DeepSeekV41Config value = DeepSeekV41Config::fromDirectory(goodArtifact().string());
    return value;
}

inline std::shared_ptr<DeepSeekV41ModelArtifact> openUnitArtifact(
    std::shared_ptr<DeepSeekV4PhaseAccounting> accounting = nullptr) {
    DeepSeekV41ModelArtifact::OpenOptions options;
    options.config = unitConfig();
    options.indexData = fileText(goodArtifact() / "index.json");
    options.fileAccess = rootedAccess(goodArtifact());
    options.expertPoolSlots = 8;
    options.expertQueueDepth = 2;
    options.headWindowRows = 16;
    options.readAccounting = std::make_shared<DeepSeekV4ReadAccounting>();
    options.phaseAccounting =
        accounting ? accounting
                   : std::make_shared<DeepSeekV4PhaseAccounting>(std::make_shared<DeepSeekV4EvalCensusCounter>(false));
    options.unitManifest = [](const std::string& unit) { return manifestText(goodArtifact(), unit); };
    return DeepSeekV41ModelArtifact::open(std::move(options));
}

// The seeded artifact writes the indexer's key projection as [index head dimension, hidden]; the
// index keys project the compressor's latents, [n, head dimension]. Until the generator writes the
// narrower matrix, this source lends its leading head-dimension columns (nothing changes once the
// artifact carries the right shape).
class IndexerKeyWidthSource final : public DeepSeekV41WeightSource {
public:
    IndexerKeyWidthSource(std::shared_ptr<DeepSeekV41WeightSource> inner, std::int64_t headDimension)
        : inner_(std::move(inner)), headDimension_(headDimension) {}
    tensor::array embeddingRows(const std::vector<std::int64_t>& tokens) override {
        return inner_->embeddingRows(tokens);
    }
    tensor::array finalNormWeight() override { return inner_->finalNormWeight(); }
    tensor::array headLogits(const tensor::array& hidden) override { return inner_->headLogits(hidden); }
    void blockWeights(std::int64_t block, const BlockBody& body) override {
        inner_->blockWeights(block, [&](const DeepSeekV41BlockWeights& weights) {
            const auto& key = weights.attention.indexerKey;
            if (!key || key->ndim() != 2 || key->shape(1) == headDimension_) return body(weights);
            DeepSeekV41BlockWeights narrowed = weights;
            narrowed.attention.indexerKey =
                tensor::slice(*key, {0, 0}, {key->shape(0), static_cast<int>(headDimension_)});
            body(narrowed);
        });
    }
    void engramRows(const std::vector<std::vector<std::vector<std::int64_t>>>& requests) override {
        inner_->engramRows(requests);
    }

private:
    std::shared_ptr<DeepSeekV41WeightSource> inner_;
    std::int64_t headDimension_;
};

inline std::shared_ptr<DeepSeekV41WeightSource> unitWeightSource(
    std::shared_ptr<DeepSeekV4PhaseAccounting> accounting = nullptr) {
    return std::make_shared<IndexerKeyWidthSource>(openUnitArtifact(std::move(accounting)),
                                                   unitConfig().attentionHeadDimension);
}

// Rows of id t at position p for Engram block k: a mix of (previous id, id, k, j) modulo the
// block's table rows. State: the position and the previous id.
class HashedEngramRows final : public DeepSeekV41RestorableEngramIndexSource {
public:
    explicit HashedEngramRows(const DeepSeekV41Config& config) {
        rowsPerToken_ = config.engramHashHeadCount();
        for (const std::int64_t block : config.engramLayerIDs)
            tableRows_.push_back(static_cast<std::int64_t>(*config.engramRowCount(block)));
    }
    DeepSeekV41EngramIndices indices(std::span<const std::int64_t> tokens) override {
        DeepSeekV41EngramIndices out;
        for (const std::int64_t id : tokens) {
            std::vector<std::vector<std::int64_t>> perBlock;
            for (std::size_t k = 0; k < tableRows_.size(); ++k) {
                std::vector<std::int64_t> rows;
                for (std::int64_t j = 0; j < rowsPerToken_; ++j) {
                    std::uint64_t h = 1469598103934665603ull;
                    for (const std::uint64_t v : {static_cast<std::uint64_t>(previous_), static_cast<std::uint64_t>(id),
                                                  static_cast<std::uint64_t>(k), static_cast<std::uint64_t>(j)})
                        h = (h ^ v) * 1099511628211ull;
                    rows.push_back(static_cast<std::int64_t>(h % static_cast<std::uint64_t>(tableRows_[k])));
                }
                perBlock.push_back(std::move(rows));
            }
            out.push_back(std::move(perBlock));
            previous_ = id;
            ++position_;
        }
        return out;
    }
    std::vector<std::int64_t> restorableState() const override { return {position_, previous_}; }
    void restore(std::span<const std::int64_t> words) override {
        if (words.size() != 2) throw std::invalid_argument("two words expected");
        position_ = words[0];
        previous_ = words[1];
    }

private:
    std::int64_t rowsPerToken_ = 0;
    std::vector<std::int64_t> tableRows_;
    std::int64_t position_ = 0;
    std::int64_t previous_ = -1;
};

inline DeepSeekV41Model::EngramIndexFactory hashedEngramRows(const DeepSeekV41Config& config) {
    return [config] { return std::make_unique<HashedEngramRows>(config); };
}

struct ModelOptions {
    std::int64_t positionCount = 96;
    DeepSeekV41ExpertSchedule schedule = DeepSeekV41ExpertSchedule::expertMajor;
    DeepSeekV41ExpertActivation activation = DeepSeekV41ExpertActivation::referenceFP8;
    bool boundsLiveOperands = false;
};

inline std::unique_ptr<DeepSeekV41Model> makeUnitModel(
    std::shared_ptr<DeepSeekV41WeightSource> source, const ModelOptions& options = {},
    std::shared_ptr<DeepSeekV4PhaseAccounting> accounting = nullptr) {
    return std::make_unique<DeepSeekV41Model>(unitConfig(), std::move(source), hashedEngramRows(unitConfig()),
                                              options.positionCount, options.activation, options.boundsLiveOperands,
                                              options.schedule, std::move(accounting), DeepSeekV4Diagnostics{});
}

// One weight source and one model over it, shared by the tests of a process.
struct SharedUnitModel {
    std::shared_ptr<DeepSeekV41WeightSource> source = unitWeightSource();
    std::unique_ptr<DeepSeekV41Model> model = makeUnitModel(source);
};

inline SharedUnitModel& shared() {
    static SharedUnitModel value;
    return value;
}

// The ids 1 + (i·7 mod (V − 1)) for i < n: spread over the vocabulary, never 0.
inline std::vector<std::int64_t> promptIDs(std::int64_t n, std::int64_t vocabulary) {
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < n; ++i) ids.push_back(1 + (i * 7 + 3) % (vocabulary - 1));
    return ids;
}

}  // namespace corvane::v41modeltesting

// Runs any of the four unit-preset layers (0 hash window, 1 ratio-4 token hash, 2 ratio-4 learned,
// 3 ratio 128) one way or another behind one interface, keeping the decode state between calls as
// a session would: over in-memory weights with any expert backend, or over the layer unit with its
// pipelined backend. A call that throws leaves the kept state as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "deepseek-v4/layers/CompressedIndexedBlockUnit.hpp"
#include "deepseek-v4/layers/CompressedLearnedBlockUnit.hpp"
#include "deepseek-v4/layers/HashWindowBlockUnit.hpp"
#include "deepseek-v4/layers/tests/CheckpointWeights.hpp"

namespace corvane::v4test {

// The part of a step's result that the layer kinds have in common. The decode state is left out
// because its type differs by kind and the driver keeps it.
struct StepOutput {
    tensor::array residual = tensor::array(0.0f);
    std::vector<std::vector<std::int64_t>> ids;
};

// A non-null `unit_` selects the form that reads through the layer unit; otherwise the in-memory
// weights are used. The layer number selects the block. Callers run `prefill` first and then
// `decode` at rising positions, since each decode continues from the state the previous call
// stored. The configuration and the expert backend are held by reference and must outlive the
// driver.
class LayerKindDriver {
public:
    using Check = std::function<void()>;

    // Over in-memory weights read from `checkpoint`.
    static LayerKindDriver inMemory(const DeepSeekV4Config& config,
                                    const v4reference::V4ReferenceCheckpoint& checkpoint, std::int64_t layer,
                                    RoutedExpertTiles& experts) {
        // Only the weights of this layer's kind are loaded and the other optionals stay empty.
        // That holds because `prefill` and `decode` branch on the same layer number before they
        // dereference one.
        LayerKindDriver d(config, layer, experts);
        if (layer == 0) d.hashWeights_ = hashWindowWeights(checkpoint, 0);
        // The last argument is true for layer 2 alone, the learned one of the two ratio-4 layers.
        if (layer == 1 || layer == 2) d.indexedWeights_ = compressedIndexedWeights(checkpoint, layer, layer == 2);
        if (layer == 3) d.learnedWeights_ = compressedLearnedWeights(checkpoint, 3);
        // Layers 0 and 1 route by token id and need the map; layers 2 and 3 do not.
        if (layer < 2) d.map_ = checkpointTokenMap(checkpoint, layer);
        return d;
    }
    // Over the layer unit and a pipelined backend of the expert unit.
    static LayerKindDriver overUnit(const DeepSeekV4Config& config, std::int64_t layer,
                                    std::shared_ptr<DeepSeekV4LayerArtifact> unit,
                                    std::shared_ptr<const DeepSeekV4ExpertUnit> expertUnit,
                                    PipelinedRoutedExpertBackend& paged) {
        // The backend is kept twice: as the general tile interface the constructor asks for, and
        // as a pointer to its own type, which the paged entry points take. The driver does not own
        // it.
        LayerKindDriver d(config, layer, paged);
        d.unit_ = std::move(unit);
        d.expertUnit_ = std::move(expertUnit);
        d.paged_ = &paged;
        return d;
    }

    // Starts a new sequence and replaces any kept state. `tokens` matters only for layers 0 and 1,
    // as the learned layers route without ids.
    StepOutput prefill(
        const tensor::array& rows, const std::vector<std::int64_t>& tokens, std::optional<std::int64_t> limit,
        const Check& check = [] {}) {
        namespace W = DeepSeekV4HashWindowBlock;
        namespace B = DeepSeekV4CompressedIndexedBlock;
        namespace L = DeepSeekV4CompressedLearnedBlock;
        const std::int64_t V = config_.vocabularySize;
        if (layer_ == 0) {
            const W::Geometry g = W::Geometry::make(config_, 0);
            // Only the chosen side is evaluated, so the empty weights and map of a driver over a
            // unit are not dereferenced, nor is the null `paged_` of one in memory. Both sides
            // give one result type, which lets `keep` serve either form.
            auto r = unit_ ? W::prefillPaged(rows, tokens, V, unit_, expertUnit_, g, *paged_, limit, {}, check)
                           : W::prefillWithWeights(rows, tokens, *map_, *hashWeights_, g, experts_, limit, check);
            return keep(std::move(r));
        }
        if (layer_ == 3) {
            const L::Geometry g = L::Geometry::make(config_, 3);
            auto r = unit_ ? L::prefillPaged(rows, unit_, expertUnit_, g, *paged_, limit, {}, check)
                           : L::prefillWithWeights(rows, *learnedWeights_, g, experts_, limit, check);
            return keep(std::move(r));
        }
        // Layers 0 and 3 have returned by now, leaving the two ratio-4 layers, which share a
        // geometry and a state type.
        const B::Geometry g = indexedGeometry();
        if (layer_ == 1) {
            auto r = unit_ ? B::prefillTokenHashPaged(rows, tokens, V, unit_, expertUnit_, g, *paged_, limit, {}, check)
                           : B::prefillTokenHashWithWeights(rows, tokens, *map_, *indexedWeights_, g, experts_, limit,
                                                            check);
            return keep(std::move(r));
        }
        auto r = unit_ ? B::prefillLearnedPaged(rows, unit_, expertUnit_, g, *paged_, limit, {}, check)
                       : B::prefillLearnedWithWeights(rows, *indexedWeights_, g, experts_, limit, check);
        return keep(std::move(r));
    }

    // Needs a state from an earlier `prefill`. Without one, `std::get` throws
    // `std::bad_variant_access`, because the variant still holds `std::monostate`.
    StepOutput decode(
        const tensor::array& row, std::int64_t token, std::int64_t position, const Check& check = [] {}) {
        namespace W = DeepSeekV4HashWindowBlock;
        namespace B = DeepSeekV4CompressedIndexedBlock;
        namespace L = DeepSeekV4CompressedLearnedBlock;
        const std::int64_t V = config_.vocabularySize;
        if (layer_ == 0) {
            const W::Geometry g = W::Geometry::make(config_, 0);
            // A reference into `state_`, valid through the call because `state_` is replaced only
            // in `advance`, after the step has returned. This order is what preserves the old
            // state when a step throws.
            const auto& s = std::get<W::State>(state_);
            auto r = unit_ ? W::decodePaged(row, token, V, unit_, expertUnit_, g, *paged_, position, s, {}, check)
                           : W::decodeWithWeights(row, token, *map_, *hashWeights_, g, experts_, position, s, check);
            return advance(std::move(r));
        }
        if (layer_ == 3) {
            const L::Geometry g = L::Geometry::make(config_, 3);
            const auto& s = std::get<L::State>(state_);
            auto r = unit_ ? L::decodePaged(row, unit_, expertUnit_, g, *paged_, position, s, {}, check)
                           : L::decodeWithWeights(row, *learnedWeights_, g, experts_, position, s, check);
            return advance(std::move(r));
        }
        const B::Geometry g = indexedGeometry();
        const auto& s = std::get<B::State>(state_);
        if (layer_ == 1) {
            auto r =
                unit_ ? B::decodeTokenHashPaged(row, token, V, unit_, expertUnit_, g, *paged_, position, s, {}, check)
                      : B::decodeTokenHashWithWeights(row, token, *map_, *indexedWeights_, g, experts_, position, s,
                                                      check);
            return advance(std::move(r));
        }
        auto r = unit_ ? B::decodeLearnedPaged(row, unit_, expertUnit_, g, *paged_, position, s, {}, check)
                       : B::decodeLearnedWithWeights(row, *indexedWeights_, g, experts_, position, s, check);
        return advance(std::move(r));
    }

    // False before the first prefill, and again after a prefill whose result carried no state.
    bool hasState() const { return !std::holds_alternative<std::monostate>(state_); }

private:
    LayerKindDriver(const DeepSeekV4Config& config, std::int64_t layer, RoutedExpertTiles& experts)
        : config_(config), layer_(layer), experts_(experts) {}

    DeepSeekV4CompressedIndexedBlock::Geometry indexedGeometry() const {
        namespace B = DeepSeekV4CompressedIndexedBlock;
        return B::Geometry::make(config_, layer_, layer_ == 1 ? B::RoutingKind::tokenHash : B::RoutingKind::learned);
    }
    // A prefill's state is optional. When it is absent the old one is cleared, so a later decode
    // cannot continue an earlier prompt by mistake.
    template <typename Result>
    StepOutput keep(Result r) {
        if (r.state) {
            state_ = std::move(*r.state);
        } else {
            state_ = std::monostate{};
        }
        return {std::move(r.residual), std::move(r.routing.ids)};
    }
    // Unlike a prefill, a decode returns its state directly, so there is no empty case to handle.
    template <typename Result>
    StepOutput advance(Result r) {
        state_ = std::move(r.state);
        return {std::move(r.residual), std::move(r.routing.ids)};
    }

    const DeepSeekV4Config& config_;
    std::int64_t layer_;
    RoutedExpertTiles& experts_;
    std::optional<DeepSeekV4HashWindowBlock::Weights> hashWeights_;
    std::optional<DeepSeekV4CompressedIndexedBlock::Weights> indexedWeights_;
    std::optional<DeepSeekV4CompressedLearnedBlock::Weights> learnedWeights_;
    std::optional<DeepSeekV4TokenExpertMap> map_;
    std::shared_ptr<DeepSeekV4LayerArtifact> unit_;
    std::shared_ptr<const DeepSeekV4ExpertUnit> expertUnit_;
    PipelinedRoutedExpertBackend* paged_ = nullptr;
    // `std::monostate` comes first so that a new driver starts without a state.
    std::variant<std::monostate, DeepSeekV4HashWindowBlock::State, DeepSeekV4CompressedIndexedBlock::State,
                 DeepSeekV4CompressedLearnedBlock::State>
        state_;
};

}  // namespace corvane::v4test

// Fresh states, checkpoint keeping, rollback and the state's arrays.
#include "qwen4/state/Qwen4ModelState.hpp"

#include <algorithm>
#include <string>

#include "model-config/qwen4/Qwen4Error.hpp"

namespace corvane {

namespace {

Qwen4Error operatorInput(const std::string& message) { return Qwen4Error(Qwen4Error::OperatorInput{message}); }

void appendDeltaNet(std::vector<tensor::array>& arrays, const Qwen4GatedDeltaNet::State& state) {
    arrays.push_back(state.convInputs);
    arrays.push_back(state.recurrent);
}

}  // namespace

Qwen4ModelState Qwen4ModelState::make(const std::vector<Qwen4LayerSpec>& layers,
                                      const Qwen4SparseAttentionGeometry& attentionGeometry,
                                      std::int64_t rollbackWindow, const Qwen4NGramGeometry& ngramGeometry) {
    // Refused before any cache is built with the window.
    if (rollbackWindow < 0) {
        throw Qwen4Error::configuration("rollback window " + std::to_string(rollbackWindow) + " is negative");
    }
    Qwen4ModelState state;
    state.layers.reserve(layers.size());
    for (const auto& layer : layers) {
        if (layer.kind == Qwen4LayerKind::sparseAttention) {
            // The cache gets the same window as the checkpoints, because a rollback must bring
            // both to the same position.
            state.layers.emplace_back(Qwen4ModelStateLayers::SparseAttention{Qwen4SparseAttentionCache(
                attentionGeometry, rollbackWindow, Qwen4SparseAttentionCache::defaultBlockPositions)});
        } else {
            state.layers.emplace_back(Qwen4ModelStateLayers::GatedDeltaNet{});
        }
    }
    state.ple.ngram = Qwen4NGramContext::make(ngramGeometry);
    state.rollbackWindow = rollbackWindow;
    return state;
}

// Checkpoints are appended without sorting or checking, so the caller must pass positions that
// continue the rising order; trimming from the front relies on it. With a window of 3, two kept
// and four newer checkpoints make six, and the oldest three go.
void Qwen4ModelState::appendCheckpoints(std::vector<Checkpoint> newer) {
    // A negative window would become a huge size in the cast below and keep everything.
    if (rollbackWindow <= 0) return;
    for (auto& checkpoint : newer) checkpoints.push_back(std::move(checkpoint));
    const auto window = static_cast<std::size_t>(rollbackWindow);
    if (checkpoints.size() > window) {
        checkpoints.erase(checkpoints.begin(), checkpoints.end() - static_cast<std::ptrdiff_t>(window));
    }
}

std::int64_t Qwen4ModelState::earliestRestorablePosition() const {
    return checkpoints.empty() ? position : checkpoints.front().position;
}

// Builds a new state from two sources: attention caches are copied and cut back to the target,
// while DeltaNet and per-layer-embedding states come from the target's checkpoint.
Qwen4ModelState Qwen4ModelState::truncated(std::int64_t target) const {
    if (target > position) {
        throw operatorInput("cannot truncate a state at position " + std::to_string(position) + " forward to " +
                            std::to_string(target));
    }
    // This must precede the search, since checkpoints lie below the current position and none
    // would match it.
    if (target == position) return *this;
    // The match is exact: a target between two checkpoints is refused, not rounded to a neighbour.
    const auto found = std::find_if(checkpoints.begin(), checkpoints.end(),
                                    [&](const Checkpoint& checkpoint) { return checkpoint.position == target; });
    if (found == checkpoints.end()) {
        throw operatorInput("position " + std::to_string(target) + " is outside the rollback window: the state at " +
                            std::to_string(position) + " keeps checkpoints from " +
                            std::to_string(earliestRestorablePosition()) + " (window " +
                            std::to_string(rollbackWindow) + ")");
    }
    Qwen4ModelState result;
    result.layers.reserve(layers.size());
    for (std::size_t place = 0; place < layers.size(); ++place) {
        if (const auto* attention = std::get_if<Qwen4ModelStateLayers::SparseAttention>(&layers[place])) {
            // The cut is made on a copy, which leaves this state's own cache as it was.
            Qwen4SparseAttentionCache cache = attention->cache;
            cache.truncate(target);
            result.layers.emplace_back(Qwen4ModelStateLayers::SparseAttention{std::move(cache)});
        } else {
            // Keys count all layers, attention layers included: for DeltaNet, attention, DeltaNet
            // the keys are 0 and 2. A missing entry leaves the layer without a state, as in a
            // fresh one.
            const auto entry = found->gatedDeltaNet.find(static_cast<std::int64_t>(place));
            Qwen4ModelStateLayers::GatedDeltaNet layer;
            if (entry != found->gatedDeltaNet.end()) layer.state = entry->second;
            result.layers.emplace_back(std::move(layer));
        }
    }
    result.ple = found->ple;
    // The restored checkpoint itself is left out, so the kept positions stay below the new one.
    // With checkpoints at 5, 6 and 7, rolling back to 6 keeps only 5.
    result.checkpoints.assign(checkpoints.begin(), found);
    result.position = target;
    result.rollbackWindow = rollbackWindow;
    return result;
}

std::vector<tensor::array> Qwen4ModelState::arrays() const {
    std::vector<tensor::array> all;
    for (const auto& layer : layers) {
        if (const auto* attention = std::get_if<Qwen4ModelStateLayers::SparseAttention>(&layer)) {
            const auto cacheArrays = attention->cache.arrays();
            all.insert(all.end(), cacheArrays.begin(), cacheArrays.end());
        } else if (const auto& state = std::get<Qwen4ModelStateLayers::GatedDeltaNet>(layer).state) {
            // The branch tests the optional itself, so a layer that has seen no position adds
            // nothing.
            appendDeltaNet(all, *state);
        }
    }
    if (ple.convolution) all.push_back(*ple.convolution);
    // Duplicates are not removed: an array held by both the state and a checkpoint is listed
    // twice, and bytes() counts it twice.
    for (const auto& checkpoint : checkpoints) {
        for (const auto& [place, state] : checkpoint.gatedDeltaNet) appendDeltaNet(all, state);
        if (checkpoint.ple.convolution) all.push_back(*checkpoint.ple.convolution);
    }
    return all;
}

std::int64_t Qwen4ModelState::bytes() const {
    std::int64_t total = 0;
    for (const auto& array : arrays()) {
        const auto size = static_cast<std::uint64_t>(array.nbytes());
        // The range test comes before the signed cast, because a larger size would turn negative
        // and reduce the total without overflowing the addition.
        if (size > static_cast<std::uint64_t>(INT64_MAX) ||
            __builtin_add_overflow(total, static_cast<std::int64_t>(size), &total)) {
            throw operatorInput("the state's bytes leave 64 bits");
        }
    }
    return total;
}

}  // namespace corvane

/*
 * Reads the dense weights part by part and returns at the first one that fails the finite test.
 * Each half of a layer is released before the next is requested, so the search does not pile up
 * the whole model in memory.
 */
#include "kimi-k3/runner/K3NonFiniteWeights.hpp"

#include <numeric>
#include <vector>

#include "tensor/tensor.hpp"

namespace corvane {

namespace {

bool allFinite(const std::vector<tensor::array>& arrays) {
    for (const tensor::array& array : arrays) {
        // Integer arrays cannot hold NaN or infinity, so they count as finite.
        if (!tensor::is_floating_point(array.dtype())) continue;
        if (!tensor::all(tensor::isfinite(array)).item<bool>()) return false;
    }
    return true;
}

}  // namespace

std::optional<K3NonFiniteWeight> findNonFiniteWeight(K3WeightSource& source) {
    const TinyK3Config& config = source.config();
    // The ids cover the whole vocabulary: a size of 4 gives 0, 1, 2, 3. A negative size becomes 0
    // instead of wrapping to a huge length.
    std::vector<std::int64_t> ids(static_cast<std::size_t>(std::max<std::int64_t>(config.vocabSize, 0)));
    std::iota(ids.begin(), ids.end(), std::int64_t{0});
    if (!allFinite({source.embeddingRows(ids)})) return K3NonFiniteWeight{std::nullopt, "embedding rows"};
    for (std::int64_t layer = 0; layer < config.numHiddenLayers; ++layer) {
        const bool attention = allFinite(source.attentionWeights(layer).arrays());
        source.releaseAttention(layer);
        if (!attention) {
            // The feed-forward half is not read after a failure, so the layer is released here.
            source.releaseLayer(layer);
            return K3NonFiniteWeight{layer, "attention weights"};
        }
        const bool feedForward = allFinite(source.feedForwardWeights(layer).arrays());
        source.releaseLayer(layer);
        if (!feedForward) return K3NonFiniteWeight{layer, "feed-forward weights"};
    }
    if (!allFinite({source.outputAttnResScore()})) return K3NonFiniteWeight{std::nullopt, "final residual score"};
    if (!allFinite({source.finalNormWeight()})) return K3NonFiniteWeight{std::nullopt, "final norm weight"};
    if (!allFinite({source.lmHeadRows(0, config.vocabSize)})) return K3NonFiniteWeight{std::nullopt, "output head"};
    return std::nullopt;
}

}  // namespace corvane

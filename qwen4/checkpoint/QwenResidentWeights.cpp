// Loading and keeping the non-expert weights of a plain Qwen checkpoint.
#include "qwen4/checkpoint/QwenResidentWeights.hpp"

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {
namespace {

// Reads the non-expert weights through a shared checkpoint and keeps layers, final norm and output
// head in memory after their first load, while embedding rows are requested from the checkpoint on
// each call. One mutex covers these caches and stays held during a load, so threads asking for the
// same weights wait instead of loading twice. Byte counts flow from elements() per array through
// affineByteCount() into this sum, where an empty term, left by an overflowing product, ends in an
// exception.
std::uint64_t sum(std::initializer_list<std::optional<std::uint64_t>> terms) {
    std::optional<std::uint64_t> total = 0;
    for (const auto& term : terms) total = term ? checkedAdd(total, *term) : std::nullopt;
    if (!total) throw TinyK3Error::configuration("the weights' byte count leaves 64 bits");
    return *total;
}

std::optional<std::uint64_t> elements(const tensor::array& array, std::uint64_t bytes) {
    return checkedMultiply<std::uint64_t>(array.size(), bytes);
}

}  // namespace

// Scales and biases count at their own element size: float32 ones (stored so, or widened) take 4.
std::uint64_t affineByteCount(const AffineWeights& weights) {
    // A 256 x 512 matrix at 4 bits in groups of 32 has 256 * 64 packed words, 256 * 16 scales and
    // as many biases: 65536 + 8192 + 8192 = 81920 bytes with bfloat16 scales.
    return sum({elements(weights.packed(), 4), elements(weights.scales(), weights.scales().itemsize()),
                elements(weights.biases(), weights.biases().itemsize())});
}

std::uint64_t QwenLayerWeights::byteCount() const {
    return sum({elements(inputNorm, 4), elements(postAttentionNorm, 4), elements(queryNorm, 4), elements(keyNorm, 4),
                affineByteCount(queryProj), affineByteCount(keyProj), affineByteCount(valueProj),
                affineByteCount(outputProj), affineByteCount(router)});
}

QwenResidentWeights::QwenResidentWeights(std::shared_ptr<QwenCheckpoint> checkpoint)
    : checkpoint_(std::move(checkpoint)) {}

QwenResidentWeights::QwenResidentWeights(const std::string& directory)
    : QwenResidentWeights(QwenCheckpoint::open(directory)) {}

tensor::array QwenResidentWeights::embedding(const std::vector<std::int64_t>& tokenIDs) {
    return checkpoint_->embedding(tokenIDs);
}

QwenLayerWeights QwenResidentWeights::layerWeights(std::int64_t layer) {
    std::lock_guard guard(lock_);
    const auto found = layers_.find(layer);
    // A hit needs no range check, since only layers that passed the one below are ever inserted.
    if (found != layers_.end()) return found->second;
    const QwenMoEConfig& config = checkpoint_->config();
    if (layer < 0 || layer >= config.numHiddenLayers) {
        throw TinyK3Error::configuration("layer " + std::to_string(layer) + " requested but the model has " +
                                         std::to_string(config.numHiddenLayers));
    }
    const QwenCheckpoint& c = *checkpoint_;
    const auto projection = [&](std::string_view part) {
        return c.affineWeights(QwenTensors::attentionName(layer, part), config.quantGroupSize, config.quantBits, false);
    };
    tensor::array inputNorm = c.tensor(QwenTensors::inputLayerNormName(layer));
    tensor::array postNorm = c.tensor(QwenTensors::postAttentionLayerNormName(layer));
    tensor::array queryNorm = c.tensor(QwenTensors::queryNormName(layer));
    tensor::array keyNorm = c.tensor(QwenTensors::keyNormName(layer));
    AffineWeights query = projection("q_proj");
    AffineWeights key = projection("k_proj");
    AffineWeights value = projection("v_proj");
    AffineWeights output = projection("o_proj");
    AffineWeights router =
        c.affineWeights(QwenTensors::routerName(layer), config.routerGroupSize, config.routerBits, false);
    QwenLayerWeights weights{inputNorm, postNorm, queryNorm, keyNorm, query, key, value, output, router};
    // Stored only after all nine members have loaded, so a throw above leaves no partial layer
    // behind and the next call starts afresh.
    layers_.emplace(layer, weights);
    return weights;
}

tensor::array QwenResidentWeights::finalNorm() {
    std::lock_guard guard(lock_);
    // A failed load throws before the assignment, which leaves the cache empty for a later
    // attempt.
    if (!cachedFinalNorm_) cachedFinalNorm_ = checkpoint_->tensor(std::string(QwenTensors::finalNorm));
    return *cachedFinalNorm_;
}

AffineWeights QwenResidentWeights::lmHead() {
    std::lock_guard guard(lock_);
    if (!cachedLMHead_) {
        const QwenMoEConfig& config = checkpoint_->config();
        cachedLMHead_ = checkpoint_->affineWeights(std::string(QwenTensors::lmHead), config.quantGroupSize,
                                                   config.quantBits, false);
    }
    return *cachedLMHead_;
}

// Takes no lock itself: layerWeights(), lmHead() and finalNorm() each lock the same non-recursive
// mutex, so holding it here would deadlock. Counting also has a side effect, as it loads every
// layer, the head and the final norm into the caches.
std::uint64_t QwenResidentWeights::residentNonExpertBytes() {
    std::uint64_t total = 0;
    for (std::int64_t layer = 0; layer < checkpoint_->config().numHiddenLayers; ++layer) {
        total = sum({total, layerWeights(layer).byteCount()});
    }
    const QwenMoEConfig& config = checkpoint_->config();
    const AffineWeights embedding = checkpoint_->affineWeights(std::string(QwenTensors::embedTokens),
                                                               config.quantGroupSize, config.quantBits, false);
    return sum({total, affineByteCount(lmHead()), affineByteCount(embedding), elements(finalNorm(), 4)});
}

}  // namespace corvane

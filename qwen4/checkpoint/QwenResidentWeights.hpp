// The non-expert weights of a plain Qwen checkpoint as the compact Qwen MoE model consumes them
// (QwenWeightSource): embedding rows, each layer's norms, attention projections and router, the
// final norm and the output head. QwenResidentWeights loads each once and keeps it resident.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "array-bridge/weights/AffineWeights.hpp"
#include "model-config/qwen/QwenMoEConfig.hpp"
#include "qwen4/checkpoint/QwenCheckpoint.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

struct QwenLayerWeights {
    tensor::array inputNorm;
    tensor::array postAttentionNorm;
    tensor::array queryNorm;
    tensor::array keyNorm;
    AffineWeights queryProj;
    AffineWeights keyProj;
    AffineWeights valueProj;
    AffineWeights outputProj;
    AffineWeights router;

    // 4 bytes a norm element and a packed word, scales and biases at their element size (2 for
    // bfloat16 and float16, 4 for float32). Throws TinyK3Error
    // (configuration) when the sum leaves 64 bits.
    std::uint64_t byteCount() const;
};

// 4 bytes a packed word, scales and biases at their element size.
std::uint64_t affineByteCount(const AffineWeights& weights);

class QwenWeightSource {
public:
    virtual ~QwenWeightSource() = default;
    virtual QwenMoEConfig config() const = 0;
    virtual tensor::array embedding(const std::vector<std::int64_t>& tokenIDs) = 0;
    virtual QwenLayerWeights layerWeights(std::int64_t layer) = 0;
    virtual void releaseLayer(std::int64_t layer) = 0;
    // Throws when the final norm cannot be loaded.
    virtual tensor::array finalNorm() = 0;
    virtual AffineWeights lmHead() = 0;
};

class QwenResidentWeights : public QwenWeightSource {
public:
    explicit QwenResidentWeights(std::shared_ptr<QwenCheckpoint> checkpoint);
    explicit QwenResidentWeights(const std::string& directory);

    QwenMoEConfig config() const override { return checkpoint_->config(); }
    tensor::array embedding(const std::vector<std::int64_t>& tokenIDs) override;
    QwenLayerWeights layerWeights(std::int64_t layer) override;
    void releaseLayer(std::int64_t) override {}
    tensor::array finalNorm() override;
    AffineWeights lmHead() override;

    // Every layer, the head, the embedding (read for the count, not kept) and the final norm.
    std::uint64_t residentNonExpertBytes();
    const QwenCheckpoint& checkpoint() const { return *checkpoint_; }

private:
    std::shared_ptr<QwenCheckpoint> checkpoint_;
    std::mutex lock_;
    std::map<std::int64_t, QwenLayerWeights> layers_;
    std::optional<tensor::array> cachedFinalNorm_;
    std::optional<AffineWeights> cachedLMHead_;
};

}  // namespace corvane

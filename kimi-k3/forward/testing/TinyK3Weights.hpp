// The K3 weight source over a plain checkpoint folder holding "model.safetensors" with the hub
// tensor names: every per-layer tensor is read once at creation and kept resident as float32 (the
// MoE projections as MXFP4), while the embedding and output head stay in the mapped file and are
// read row by row. Nothing changes after creation; release calls do nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kimi-k3/model/K3WeightSource.hpp"
#include "model-config/safetensors/SafetensorsFile.hpp"

namespace corvane {

class TinyK3Weights : public K3WeightSource {
public:
    // Reads the folder's "model.safetensors" in the fixed tensor order; the first failing read is
    // the error (TinyK3Error, or the file's FileError).
    TinyK3Weights(const std::string& folder, TinyK3Config config);

    const TinyK3Config& config() const override { return config_; }
    tensor::array embeddingRows(const std::vector<std::int64_t>& ids) override;
    TinyK3LayerWeights layerWeights(std::int64_t layer) override;
    TinyK3AttentionWeights attentionWeights(std::int64_t layer) override;
    TinyK3FeedForwardWeights feedForwardWeights(std::int64_t layer) override;
    void releaseAttention(std::int64_t) override {}
    void releaseLayer(std::int64_t) override {}
    tensor::array outputAttnResScore() override { return outputAttnResScore_; }
    tensor::array finalNormWeight() override { return finalNormWeight_; }
    tensor::array lmHeadRows(std::int64_t first, std::int64_t count) override;

    const std::vector<TinyK3LayerWeights>& layers() const { return layers_; }

    static constexpr const char* embeddingName = "language_model.model.embed_tokens.weight";
    static constexpr const char* lmHeadName = "language_model.lm_head.weight";

private:
    const TinyK3LayerWeights& layerRecord(std::int64_t layer) const;

    SafetensorsFile file_;
    TinyK3Config config_;
    std::vector<TinyK3LayerWeights> layers_;
    tensor::array outputAttnResScore_ = tensor::array(0.0f);
    tensor::array finalNormWeight_ = tensor::array(0.0f);
};

}  // namespace corvane

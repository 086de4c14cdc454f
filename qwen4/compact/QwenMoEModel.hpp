// The compact greedy Qwen MoE decoder ("qwen3_moe", sparse layers only) over arrays: attention
// with per-head norms, rotary embedding and a key/value cache per layer, the router, and the
// routed-expert block through a QwenExpertBackend; non-expert weights from a QwenWeightSource.
// Captures named intermediate arrays and the router's choices when asked. Not thread-safe: its
// passes run one at a time on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qwen4/checkpoint/QwenResidentWeights.hpp"
#include "qwen4/experts/QwenRoutedGather.hpp"

namespace corvane {

namespace QwenAttention {

class Cache {
public:
    std::pair<tensor::array, tensor::array> append(const tensor::array& keys, const tensor::array& values);
    std::int64_t offset() const;
    std::uint64_t byteCount() const;

private:
    std::optional<tensor::array> keys_;
    std::optional<tensor::array> values_;
};

struct Trace {
    tensor::array queriesAfterNorm;
    tensor::array keysAfterNorm;
    tensor::array queriesAfterRoPE;
    tensor::array output;
};

std::optional<tensor::array> causalMask(std::int64_t tokens, std::int64_t offset);
Trace forward(const tensor::array& x, const QwenLayerWeights& weights, const QwenMoEConfig& config, Cache& cache,
              const std::optional<tensor::array>& mask);

}  // namespace QwenAttention

namespace QwenRouter {

struct Selection {
    QwenRouting ids;
    tensor::array weights;
    tensor::array logits;
    tensor::array gates;
    std::vector<double> relativeMargins;
};

// Per token the k most probable experts: higher probability first, on equal probability the
// higher index first; a NaN probability orders after every number.
Selection select(const tensor::array& logits, const QwenMoEConfig& config);

}  // namespace QwenRouter

namespace QwenMoEBlock {

struct Trace {
    QwenRouter::Selection selection;
    tensor::array gateHalf;
    tensor::array upHalf;
    tensor::array activation;
    tensor::array expertOutputs;
    tensor::array output;
};

Trace forward(const tensor::array& x, const QwenLayerWeights& weights, QwenExpertBackend& backend, std::int64_t layer,
              const QwenMoEConfig& config);

}  // namespace QwenMoEBlock

class QwenMoEModel {
public:
    struct DecodeStep {
        std::int64_t index = 0;
        std::int64_t tokenId = 0;
        std::int64_t inputTokens = 0;
        double seconds = 0;
    };
    using LogitsObserver = std::function<void(const tensor::array&)>;
    using StepObserver = std::function<void(const DecodeStep&)>;

    // Refuses (TinyK3Error configuration) a configuration the model cannot run: no layers, k
    // outside 1 ..< experts, key/value heads that do not divide the attention heads.
    QwenMoEModel(std::shared_ptr<QwenWeightSource> source, std::shared_ptr<QwenExpertBackend> backend);

    QwenMoEConfig config() const { return source_->config(); }
    tensor::array hidden(const std::vector<std::int64_t>& tokenIDs);
    tensor::array lastLogits(const std::vector<std::int64_t>& tokenIDs);
    std::vector<DecodeStep> decode(const std::vector<std::int64_t>& prompt, std::int64_t steps,
                                   const LogitsObserver& logitsObserver = {}, const StepObserver& stepObserver = {});
    std::vector<std::int64_t> greedyTokens(const std::vector<std::int64_t>& prompt, std::int64_t steps);
    void resetCaches();
    std::uint64_t kvCacheBytes() const;

    // The index of the first largest logit.
    static std::int64_t greedyToken(const tensor::array& logits);

    bool capturing = false;
    std::string capturePrefix;
    const std::map<std::string, tensor::array>& captures() const { return captures_; }
    const std::map<std::string, QwenRouting>& routerIds() const { return routerIds_; }
    const std::map<std::string, std::vector<double>>& routerMargins() const { return routerMargins_; }

private:
    void capture(const std::string& name, tensor::array array);

    std::shared_ptr<QwenWeightSource> source_;
    std::shared_ptr<QwenExpertBackend> backend_;
    std::vector<QwenAttention::Cache> caches_;
    std::map<std::string, tensor::array> captures_;
    std::map<std::string, QwenRouting> routerIds_;
    std::map<std::string, std::vector<double>> routerMargins_;
};

}  // namespace corvane

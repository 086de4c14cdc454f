// A plain Qwen mixture-of-experts checkpoint folder in mlx-lm's layout ("config.json",
// "model.safetensors.index.json" and its shards): the validated configuration, the tensor-to-shard
// map, shards opened once on first use, and quantised tensors as affine weights (one matrix or a
// stack of experts). Safe to use from several threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "array-bridge/weights/AffineWeights.hpp"
#include "model-config/qwen/QwenMoEConfig.hpp"
#include "model-config/safetensors/SafetensorsFile.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

class QwenCheckpoint {
public:
    // Validates "config.json", then reads the index. Throws the configuration's error, the index's
    // read or parse error, or TinyK3Error (configuration) "<index path> has no 'weight_map'".
    static std::shared_ptr<QwenCheckpoint> open(const std::string& directory);

    const std::string& directory() const { return directory_; }
    const QwenMoEConfig& config() const { return config_; }
    const std::map<std::string, std::string>& weightMap() const { return weightMap_; }
    bool widenQuantizationScales() const { return widen_.load(); }
    void setWidenQuantizationScales(bool widen) { widen_.store(widen); }

    // The shard holding the tensor, opened on first use (once, under the lock).
    SafetensorsFile shard(const std::string& name) const;
    bool contains(const std::string& name) const { return weightMap_.contains(name); }
    SafetensorsFile::TensorInfo tensorInfo(const std::string& name) const;
    // A plain tensor as 32-bit float.
    tensor::array tensor(const std::string& name) const;
    // "<prefix>.weight/.scales/.biases" as affine weights; `stacked` wants a stack of experts.
    AffineWeights affineWeights(const std::string& prefix, std::int64_t groupSize, std::int64_t bits,
                                bool stacked) const;
    // Embedding rows of the ids, dequantised to float32 [ids, hiddenSize]. Ids outside the
    // embedding are refused (TinyK3Error configuration).
    tensor::array embedding(const std::vector<std::int64_t>& tokenIDs) const;

    // How many shard files are open (for tests of the open-once rule).
    std::size_t openShardCount() const;

private:
    QwenCheckpoint() = default;

    std::string directory_;
    QwenMoEConfig config_;
    std::map<std::string, std::string> weightMap_;
    std::atomic<bool> widen_{false};
    mutable std::mutex lock_;
    mutable std::map<std::string, SafetensorsFile> shards_;
};

}  // namespace corvane

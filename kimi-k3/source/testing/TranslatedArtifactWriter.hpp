// Small translated K3 artifacts for the source's tests: seeded values for every tensor of every
// layer's name plan (matrices in bfloat16, vectors in float32), each matrix split into two bands
// listed out of row order, every band on its own 16,384-byte unit; zero expert containers for the
// routed layers; and the three plain global files. The values are kept, as the source must
// deliver them, so tests can compare exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model-config/k3/TinyK3Config.hpp"

namespace corvane::testing {

struct WrittenTensor {
    std::string dtype;  // "F32" or "BF16"
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<float> values;  // as stored (bfloat16 values already rounded)
};

struct TranslatedArtifactOptions {
    std::uint32_t seed = 7;
    // Layers written with expert containers (the config decides which layers route).
    std::set<std::int64_t> routedLayers;
    // Experts per routed layer, and each projection's rows of one expert, by layer.
    std::int64_t experts = 2;
    std::map<std::int64_t, std::int64_t> expertRowsByLayer;  // default 512
    // Every file a coded-region file (".coded" appended), one group per 16,384 decoded bytes, and
    // the manifests coded; only for artifacts without routed layers.
    bool coded = false;
    // Keep every tensor's values for tensor(); off for large artifacts.
    bool keepValues = true;
    // Changes a layer's manifest before it is written.
    std::function<void(std::int64_t layer, nlohmann::json& manifest)> editManifest;
};

class TranslatedArtifact {
public:
    // Writes "layers/layerNN-manifest.json" with "layers/layerNN.bin", and "globals/*.bin" below
    // `folder`, for `config`.
    TranslatedArtifact(std::string folder, TinyK3Config config, TranslatedArtifactOptions options = {});

    std::string layersDirectory() const { return folder_ + "/layers"; }
    std::string globalsDirectory() const { return folder_ + "/globals"; }
    std::string layerFile(std::int64_t layer) const;
    std::string manifestFile(std::int64_t layer) const;
    const TinyK3Config& config() const { return config_; }

    const WrittenTensor& tensor(const std::string& name) const { return tensors_.at(name); }
    const std::vector<float>& embedding() const { return embedding_; }  // [vocab, h]
    const std::vector<float>& lmHead() const { return lmHead_; }
    const std::vector<float>& finalVector(int unit) const { return finals_.at(static_cast<std::size_t>(unit)); }
    // Stored and resident bytes of each layer's planned tensors.
    const std::vector<std::uint64_t>& storedBytes() const { return stored_; }
    const std::vector<std::uint64_t>& residentBytes() const { return resident_; }

private:
    void writeLayer(std::int64_t layer);
    // Writes `bytes` plain, or coded under the name with ".coded" appended.
    void writeData(const std::string& path, const std::vector<std::uint8_t>& bytes) const;
    WrittenTensor makeTensor(const std::string& name, std::int64_t rows, std::int64_t cols, bool vector);

    std::string folder_;
    TinyK3Config config_;
    TranslatedArtifactOptions options_;
    std::uint32_t state_;
    std::map<std::string, WrittenTensor> tensors_;
    std::vector<std::uint64_t> stored_;
    std::vector<std::uint64_t> resident_;
    std::vector<float> embedding_;
    std::vector<float> lmHead_;
    std::vector<std::vector<float>> finals_;
};

// Rounds to the nearest bfloat16 (ties to even) and back.
float roundedToBFloat16(float value);

// Descriptors open in this process.
int openDescriptorCount();

}  // namespace corvane::testing

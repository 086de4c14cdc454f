// Test support: a tiny Qwen4 configuration and manifest-only containers built in memory, so the
// census and the plans can be checked without writing a container.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model-config/qwen4/Qwen4Config.hpp"
#include "qwen4/containers/Qwen4ByteCensus.hpp"
#include "qwen4/containers/Qwen4Manifest.hpp"
#include "qwen4/containers/testing/Qwen4TinyContainer.hpp"
#include "qwen4/runner/Qwen4MemoryPolicy.hpp"

namespace corvane::qwen4runnertesting {

inline Qwen4Config tinyConfig() {
    return Qwen4Config::load(qwen4testing::tinyConfigDocument(qwen4testing::TinyContainerOptions{}).dump());
}

// A manifest with an embedding module, head and layer-0 expert tile files, and whatever tensors a
// case adds.
struct ManifestFixture {
    Qwen4Manifest manifest;

    ManifestFixture& tensor(const std::string& name, const std::string& family, const std::string& unit,
                            std::int64_t bytes, std::vector<std::int64_t> shape = {1},
                            const std::string& dtype = "BF16") {
        Qwen4Manifest::Tensor entry;
        entry.name = name;
        entry.family = family;
        entry.unit = unit;
        entry.bytes = bytes;
        entry.shape = std::move(shape);
        entry.dtype = dtype;
        manifest.tensors[name] = entry;
        return *this;
    }

    ManifestFixture& tileFile(const std::string& unit, const std::string& component, std::int64_t stride) {
        Qwen4Manifest::File file;
        file.path = Qwen4Manifest::tileFilePath(unit, component);
        file.kind = "tiles";
        file.unit = unit;
        file.tiles = Qwen4Manifest::TileFile{1, 1, 1, 4, 32, stride};
        manifest.files[file.path] = file;
        return *this;
    }

    // The embedding module of `rows` rows: weight, scales and biases of the given sizes.
    ManifestFixture& embedding(std::int64_t rows, std::int64_t weightBytes, std::int64_t scaleBytes,
                               std::vector<std::int64_t> weightShape = {}) {
        const std::string module = "model.embed_tokens";
        tensor(module + ".weight", "embedding", "global00", weightBytes,
               weightShape.empty() ? std::vector<std::int64_t>{rows, 64} : weightShape, "U32");
        tensor(module + ".scales", "embedding", "global00", scaleBytes, {rows, 8});
        tensor(module + ".biases", "embedding", "global00", scaleBytes, {rows, 8});
        for (const char* part : {".weight", ".scales", ".biases"})
            manifest.tensors[module + part].quantization = Qwen4Quantization{4, 32};
        return *this;
    }

    // Head tiles, expert tiles and an embedding, nothing else.
    static ManifestFixture standard() {
        ManifestFixture fixture;
        fixture.tileFile("global00", "head", 3000)
            .tileFile("layer00", "gate", 100)
            .tileFile("layer00", "up", 100)
            .tileFile("layer00", "down", 120)
            .embedding(1024, 1024 * 256, 1024 * 16);
        return fixture;
    }
};

}  // namespace corvane::qwen4runnertesting

namespace corvane::qwen4runnertesting {

// The tiny configuration with an indexer head wide enough for its rotary dimension (so the
// attention terms are planned) and a short maximum context, so searches can be checked linearly.
inline Qwen4Config plannedConfig(std::int64_t maximumPositions = 300) {
    Qwen4Config config = tinyConfig();
    config.indexerHeadDimension = 64;
    config.maximumPositionCount = maximumPositions;
    return config;
}

// A small container's census: two layers, a head of eight tiles, four experts of three tiles.
inline Qwen4ByteCensus plannedCensus() {
    Qwen4ByteCensus census;
    census.layers = 2;
    census.expertsPerToken = 2;
    census.routedExperts = 4;
    census.layerDenseBytes = 2'000'000;
    census.largestLayerDenseBytes = 1'000'000;
    census.finalMixerBytes = 100'000;
    census.headBytes = 4'000'000;
    census.headTileBytes = 500'000;
    census.embeddingRowBytes = 1'000;
    census.ngramHeads = 2;
    census.routedExpertBytes = 8'000'000;
    census.expertBytes = 300'000;
    census.largestExpertTileBytes = 120'000;
    return census;
}

// A stated ceiling and buffer, so plans do not depend on the machine.
inline Qwen4MemoryPolicy plannedPolicy() {
    Qwen4MemoryPolicy policy = Qwen4MemoryPolicy::mac(1'000'000'000);
    policy.maximumBufferBytes = 1ull << 40;
    policy.transientExecutionBytes = 1'000;
    policy.mlxCacheBytes = 2'000;
    return policy;
}

}  // namespace corvane::qwen4runnertesting

// Test support of the model tests: tiny containers holding every tensor the model binds, one per
// variant of the container's conventions (built once per build tree and shared read-only), and the
// text of a refusal.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/TestArtifactCache.hpp"
#include "qwen4/containers/testing/Qwen4TinyContainer.hpp"
#include "qwen4/model/Qwen4ModelOptions.hpp"
#include "tensor/ops/ElementwiseOps.hpp"

namespace corvane::qwen4testing {

struct ModelVariant {
    std::string name;
    TinyContainerOptions options;
};

// Between them the variants cover both module layouts, both norm conventions, both inject forms,
// both router arithmetics and both tie rules, and a geometry other than the default's: 3-bit codes
// (which straddle the packed words) in groups of 64, three layers, and linear attention with as
// many key heads as value heads.
inline std::vector<ModelVariant> modelVariants() {
    TinyContainerOptions base;
    base.seed = 21;
    base.modelTensors = true;
    TinyContainerOptions vlm = base;
    vlm.seed = 22;
    vlm.layout = Qwen4ModuleLayout::mlxVLM;
    vlm.normConvention = Qwen4NormWeightConvention::folded;
    vlm.mergedInject = false;
    TinyContainerOptions ties = base;
    ties.seed = 23;
    ties.routerArithmetic = Qwen4RouterArithmetic::topKThenSoftmax;
    ties.tieRule = Qwen4SparseAttentionTieRule::higherGroupIndex;
    TinyContainerOptions geometry = base;
    geometry.seed = 24;
    geometry.bits = 3;
    geometry.groupSize = 64;
    // A tile's scales fill whole 16 KiB blocks: tiles of 1024 x 512 at groups of 64.
    geometry.expertIntermediate = 1024;
    geometry.headTileRows = 1024;
    geometry.layers = 3;
    geometry.equalLinearHeads = true;
    return {{"merged", base},
            {"vlmFoldedSeparate", vlm},
            {"topKFirstHigherTies", ties},
            {"threeBitGroup64ThreeLayersEqualLinearHeads", geometry}};
}

inline std::filesystem::path modelContainer(const ModelVariant& variant) {
    return testing_support::cachedTestArtifact(
        {"qwen4-model-container", "v2 " + variant.name},
        [&variant](const std::filesystem::path& folder) { writeTinyContainer(folder.string(), variant.options); });
}

inline std::string failureText(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no failure";
}

// `length` ids below 1024 from a linear congruential sequence seeded with `seed`.
inline std::vector<std::int64_t> seededIds(std::size_t length, std::uint64_t seed) {
    std::vector<std::int64_t> ids;
    std::uint64_t x = seed;
    for (std::size_t i = 0; i < length; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        ids.push_back(static_cast<std::int64_t>((x >> 33) % 1024));
    }
    return ids;
}

inline bool sameFloatBytes(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Float32 activations and rows, so that passes compare closely with the float64 reference.
inline Qwen4ModelOptions float32Options() {
    Qwen4ModelOptions options;
    options.activationDType = tensor::float32;
    options.rowDequantization = Qwen4RowDequantization::float32;
    return options;
}

inline std::vector<double> hostDoubles(tensor::array a) {
    a = tensor::astype(a, tensor::float32);
    a.eval();
    return std::vector<double>(a.data<float>(), a.data<float>() + a.size());
}

}  // namespace corvane::qwen4testing

// The unit preset's configuration and seeded in-memory weights for the V4 layer tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "deepseek-v4/generator/V4CheckpointGenerator.hpp"
#include "deepseek-v4/layers/tests/MoETestSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane::v4test {

// The unit preset: layers 0 hash window, 1 ratio-4 token hash, 2 ratio-4 learned, 3 ratio 128.
inline const DeepSeekV4Config& unitConfig() {
    static const DeepSeekV4Config config = [] {
        const auto options = v4generator::v4TinyPresetOptions(
            v4generator::V4TinyPreset::unit, v4generator::v4TinyPresetSeed(v4generator::V4TinyPreset::unit));
        return DeepSeekV4Config::load(v4generator::v4TinyConfigDocument(options).dump());
    }();
    return config;
}

// Seeded values of a shape: a matrix [out, in] spread as 1/sqrt(in); `around` shifts the range.
class WeightSeeds {
public:
    explicit WeightSeeds(std::uint32_t seed) : seed_(seed) {}
    tensor::array matrix(std::int64_t out, std::int64_t in) {
        const double spread = 1.5 / std::sqrt(static_cast<double>(in));
        return seeded(seed_++, {static_cast<int>(out), static_cast<int>(in)}, -spread, spread).array;
    }
    tensor::array vector(std::int64_t n, double low, double high) {
        return seeded(seed_++, {static_cast<int>(n)}, low, high).array;
    }
    tensor::array table(std::int64_t rows, std::int64_t cols, double low, double high) {
        return seeded(seed_++, {static_cast<int>(rows), static_cast<int>(cols)}, low, high).array;
    }

private:
    std::uint32_t seed_;
};

// A host backend of `experts` routed experts of width `inner` over hidden `hidden` (both multiples
// of 32), seeded values rounded to MXFP4.
inline void fillBackend(HostExpertBackend& backend, std::int64_t experts, std::int64_t hidden, std::int64_t inner) {
    for (std::int64_t e = 0; e < experts; ++e) {
        const auto seed = static_cast<std::uint32_t>(500 + 3 * e);
        const double a = 1.5 / std::sqrt(static_cast<double>(hidden));
        const double b = 1.5 / std::sqrt(static_cast<double>(inner));
        backend.matrices[ExpertProjection::w1].push_back(mxfp4Seeded(seed, inner, hidden, -a, a));
        backend.matrices[ExpertProjection::w3].push_back(mxfp4Seeded(seed + 1, inner, hidden, -a, a));
        backend.matrices[ExpertProjection::w2].push_back(mxfp4Seeded(seed + 2, hidden, inner, -b, b));
    }
}

inline DeepSeekV4TokenExpertMap unitTokenMap(std::int64_t vocabulary, std::int64_t k, std::int64_t experts) {
    std::vector<std::int32_t> ids;
    for (std::int64_t t = 0; t < vocabulary; ++t) {
        for (std::int64_t j = 0; j < k; ++j) ids.push_back(static_cast<std::int32_t>((t * 3 + j) % experts));
    }
    return DeepSeekV4TokenExpertMap::make(ids, vocabulary, k, experts);
}

// The message of the DeepSeekV4Error the call throws, or "no error".
inline std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const DeepSeekV4Error& error) {
        return error.message();
    }
    return "no error";
}

// max|a − b| ÷ max|b|.
inline double relativeDifference(const tensor::array& a, const tensor::array& b) {
    return relativeDifference(hostDoubles(a), hostDoubles(b));
}

}  // namespace corvane::v4test

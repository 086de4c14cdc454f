// Test support of the V4.1 expert-source tests: the seeded artifacts with two experts and with one
// expert per tile (built once per build tree), their blocks, the generator's bytes of a stack, a
// float64 reference of the gathered product, and a positional-read seam that can fail on purpose.
#pragma once

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "tensor/core/Eval.hpp"

namespace corvane::v41experttesting {

using namespace v41testing;

inline const v41generator::V41TinyPlan& singlesPlan() {
    static const v41generator::V41TinyPlan plan =
        v41generator::planV41TinyArtifact({v41generator::V41TinyPreset::unit, artifactSeed, 1});
    return plan;
}

// The unit-preset artifact with one expert per tile.
inline const std::filesystem::path& singlesArtifact() {
    static const std::filesystem::path folder = testing_support::cachedTestArtifact(
        {"v41-unit", "v41-tiny-generate unit seed " + std::to_string(artifactSeed) + " singles; layout 3"},
        [](const std::filesystem::path& into) { (void)v41generator::writeV41TinyArtifact(singlesPlan(), into); });
    return folder;
}

// One artifact of the two tilings: its plan and folder.
struct Tiling {
    const char* name;
    std::int64_t expertsPerTile;
    const v41generator::V41TinyPlan& (*plan)();
    const std::filesystem::path& (*folder)();
};
inline const Tiling pairs{"pairs", 2, &goodPlan, &goodArtifact};
inline const Tiling singles{"singles", 1, &singlesPlan, &singlesArtifact};

inline std::shared_ptr<DeepSeekV41BlockArtifact> openTilingBlock(const Tiling& tiling, const std::string& unit) {
    const auto& plan = tiling.plan();
    const std::filesystem::path& root = tiling.folder();
    return DeepSeekV41BlockArtifact::openManifestData(manifestText(root, unit), unit, rootedAccess(root),
                                                      plan.sourceRepository, plan.sourceRevision);
}

// The generator's packed and scale bytes of a stack of `experts`, in request order.
inline std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> plannedStack(
    const Tiling& tiling, const std::string& unit, DeepSeekV41ExpertProjection projection,
    const std::vector<std::int64_t>& experts) {
    const v41generator::PlannedExperts* planned = tiling.plan().unit(unit).projection(projection);
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> scales;
    for (const std::int64_t expert : experts) {
        const auto p = planned->packed(expert);
        const auto s = planned->scales(expert);
        packed.insert(packed.end(), p.begin(), p.end());
        scales.insert(scales.end(), s.begin(), s.end());
    }
    return {packed, scales};
}

inline std::vector<std::uint8_t> evaluatedBytes(tensor::array array) {
    tensor::eval(array);
    return arrayBytes(array);
}

// Expert `row` of a stack's bytes dequantised to float64, [rows][columns] row-major.
inline std::vector<double> dequantizedExpert(const std::vector<std::uint8_t>& packed,
                                             const std::vector<std::uint8_t>& scales, std::int64_t row,
                                             std::int64_t rows, std::int64_t columns) {
    static constexpr double magnitudes[8] = {0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0};
    std::vector<double> values(static_cast<std::size_t>(rows * columns));
    const std::size_t packedBase = static_cast<std::size_t>(row * rows * columns / 2);
    const std::size_t scaleBase = static_cast<std::size_t>(row * rows * columns / 32);
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < columns; ++c) {
            const std::size_t element = static_cast<std::size_t>(r * columns + c);
            const std::uint8_t byte = packed[packedBase + element / 2];
            const std::uint8_t code = (element % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
            const double magnitude = magnitudes[code & 7];
            const double scale = std::ldexp(1.0, static_cast<int>(scales[scaleBase + element / 32]) - 127);
            values[element] = ((code & 8) != 0 ? -magnitude : magnitude) * scale;
        }
    }
    return values;
}

// Checks select's [rows, k, out] result against a float64 product of x with the experts the
// positions pick from the stack bytes (position -> row block of `stackExperts`).
inline void expectSelectMatchesReference(const tensor::array& result, const std::vector<float>& x,
                                         const std::vector<std::int32_t>& positions, std::int64_t rows, std::int64_t k,
                                         const std::vector<std::uint8_t>& packed,
                                         const std::vector<std::uint8_t>& scales, std::int64_t outFeatures,
                                         std::int64_t inFeatures) {
    tensor::array evaluated = result;
    tensor::eval(evaluated);
    ASSERT_EQ(evaluated.shape(), (tensor::Shape{static_cast<std::int32_t>(rows), static_cast<std::int32_t>(k),
                                                static_cast<std::int32_t>(outFeatures)}));
    const float* values = evaluated.data<float>();
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t j = 0; j < k; ++j) {
            const std::int32_t position = positions[static_cast<std::size_t>(r * k + j)];
            const std::vector<double> w = dequantizedExpert(packed, scales, position, outFeatures, inFeatures);
            for (std::int64_t o = 0; o < outFeatures; ++o) {
                double sum = 0;
                double magnitude = 0;
                for (std::int64_t i = 0; i < inFeatures; ++i) {
                    const double term = static_cast<double>(x[static_cast<std::size_t>(r * inFeatures + i)]) *
                                        w[static_cast<std::size_t>(o * inFeatures + i)];
                    sum += term;
                    magnitude += std::fabs(term);
                }
                const double got = values[(r * k + j) * outFeatures + o];
                ASSERT_NEAR(got, sum, static_cast<double>(inFeatures) * 1.2e-7 * magnitude + 1e-30)
                    << "row " << r << " choice " << j << " out " << o;
            }
        }
    }
}

// Seeded float inputs in [-1, 1).
inline std::vector<float> seededInputs(std::size_t count, std::uint32_t seed) {
    std::vector<float> values(count);
    std::uint32_t state = seed * 2654435761u + 1;
    for (float& v : values) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<double>(state >> 8) / 8388608.0 - 1.0);
    }
    return values;
}

}  // namespace corvane::v41experttesting

// Seeded weights for the K3 tests, made once as float32 values (or MXFP4 codes) and handed both to
// the array operators and, as doubles, to the float64 reference; and closeness checks.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "experts/testing/MatrixExpertTiles.hpp"
#include "kimi-k3/reference/K3Reference.hpp"
#include "kimi-k3/reference/K3ReferenceModel.hpp"
#include "model-config/k3/TinyK3Config.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::testing {

// The small geometry of the operator tests: h 32; H 2, D 16, K 4; qr 24, r 16, F 16, G 8, Dv 16,
// n 2; E 16, k 2, L 32, I 32 (the routed experts' widths multiples of 32, as their tiles need).
TinyK3Config smallK3Config();

// One weight, the same values as an array and as a reference matrix (a vector is one row).
struct PairedWeight {
    tensor::array array;
    k3reference::Matrix matrix;
    std::vector<double> vector() const { return matrix.values; }
};

// One MXFP4 matrix: its codes and scales, as weights and decoded by the reference.
struct PairedMXFP4 {
    std::vector<std::uint32_t> packed;
    std::vector<std::uint8_t> scales;
    MXFP4Weights weights;
    k3reference::Matrix dense;
};

class SeededWeights {
public:
    explicit SeededWeights(std::uint32_t seed) : engine_(seed) {}
    // Uniform values in [-scale, scale) of the given shape (one or two axes).
    PairedWeight uniform(std::vector<int> shape, double scale);
    // Values in [low, high).
    PairedWeight between(std::vector<int> shape, double low, double high);
    // Random codes with scale bytes in [lowestScale, highestScale].
    PairedMXFP4 mxfp4(int outFeatures, int inFeatures, int lowestScale, int highestScale);
    // Uniform values in [-scale, scale) of [outFeatures, inFeatures] (inFeatures a multiple of 32)
    // rounded to MXFP4, drawn as uniform draws them: a routed expert's weights that its tiles hold.
    PairedWeight mxfp4Uniform(int outFeatures, int inFeatures, double scale);

private:
    std::mt19937 engine_;
};

// The float64 reference's settings for a configuration.
k3reference::ModelSettings referenceSettings(const TinyK3Config& config);

PairedWeight pairedFromFloats(const std::vector<float>& values, std::vector<int> shape);

// What a routed-expert backend answers for dense experts: input [T, in] (or any shape of T·in
// values) times the chosen experts' weights [out, in], as [T, k, out].
tensor::array denseExpertProducts(const tensor::array& input, const std::vector<std::vector<std::int64_t>>& selection,
                                  const std::vector<tensor::array>& weights);

// One routed layer's experts (w1 [I, L], w2 [L, I], w3 [I, L], values MXFP4 holds) as the tiles of
// `layer`, or of every layer without its own when `layer` is empty.
void setExpertTiles(MatrixExpertTiles& tiles, std::optional<std::int64_t> layer, const std::vector<PairedWeight>& w1,
                    const std::vector<PairedWeight>& w2, const std::vector<PairedWeight>& w3);

// Elements in row-major order, widened to double (evaluates).
std::vector<double> hostValues(const tensor::array& a);

// Every element within `relative` times the reference's largest magnitude (at least 1e-30).
void expectClose(const std::vector<double>& actual, const std::vector<double>& expected, double relative,
                 const std::string& what);

}  // namespace corvane::testing

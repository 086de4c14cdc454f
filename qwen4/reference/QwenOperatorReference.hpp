// Float64 references of the Qwen4 layer operators, in plain loops over row-major doubles: nothing
// of the array library or the operators is used, so a fault in either cannot hide in both.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::qwenreference {

// Rounds to the nearest bfloat16 (ties to even), as a cast to bfloat16 does, and back to double
// via float32.
double roundToBFloat16(double value);

// RMS norm of each row (of `width` values) or each group of `group` values of it; the weight
// (`width` values) scales as 1 + w when offsetOne, else as w.
std::vector<double> rmsNorm(const std::vector<double>& x, std::int64_t width, const std::vector<double>& weight,
                            bool offsetOne, std::optional<std::int64_t> group, double eps);

// rmsNorm as a bfloat16 run rounds it when `bfloat16`: once at the end, except for a folded weight
// (not offsetOne) over groups, which the model normalises with a unit weight, rounds, then scales
// and rounds again. Without `bfloat16` it is rmsNorm.
std::vector<double> roundedRMSNorm(const std::vector<double>& x, std::int64_t width, const std::vector<double>& weight,
                                   bool offsetOne, std::optional<std::int64_t> group, double eps, bool bfloat16);

// The value of a little-endian bfloat16 at p.
double bfloat16At(const std::uint8_t* p);

// Affine rows [rows, values] from row bytes: LSB-first codes of `bits` bits, BF16 scale and bias
// per group of `groupSize`; w = scale * q + bias. `bfloat16` dequantises in the scales' type, as
// the model's row reads do: the product and the sum each rounded to bfloat16.
std::vector<double> affineRows(const std::vector<std::uint8_t>& packed, const std::vector<std::uint8_t>& scales,
                               const std::vector<std::uint8_t>& biases, std::int64_t rows, std::int64_t values,
                               std::int64_t bits, std::int64_t groupSize, bool bfloat16 = false);

// Every value rounded to bfloat16 when `bfloat16`, else unchanged.
std::vector<double> roundedToBFloat16(std::vector<double> values, bool bfloat16);

// x [T, in] times w [out, in] transposed: [T, out].
std::vector<double> matmulTransposed(const std::vector<double>& x, const std::vector<double>& w, std::int64_t in);

// Per row of `width` values: the index of the first value greater than every earlier one that
// was kept (ordered comparisons, so NaN is never taken and equal maxima keep the first).
std::vector<std::int64_t> greedy(const std::vector<double>& logits, std::int64_t width);

// One gated DeltaNet layer over T positions, in doubles. Matrices are row-major [out, in].
struct DeltaNetLayer {
    std::int64_t hidden, keyHeads, valueHeads, keyHeadDim, valueHeadDim, convKernel;
    double eps;
    std::vector<double> inProjQKV, inProjZ, inProjB, inProjA, outProj;
    std::vector<double> conv;  // [convDim, K]
    std::vector<double> aLog, dtBias, normWeight;
};
struct DeltaNetState {
    std::vector<double> convInputs;  // [K-1, convDim]
    std::vector<double> recurrent;   // [Hv, Dk, Dv]
};
// The output [T, H]; `state` is replaced by the state after the last position. `bfloat16` rounds
// where the model's bfloat16 activations round: the projections, the convolution and its SiLU,
// beta, the recurrence's output, the norm and the gate, and the output projection.
std::vector<double> deltaNetForward(const DeltaNetLayer& layer, const std::vector<double>& x, DeltaNetState& state,
                                    bool bfloat16 = false);

// Half-split rotary embedding of x, whose rows of `width` values are grouped by position
// (x.size() / positions.size() values per position): the first rotary/2 values pair with the next
// rotary/2 at angle position · theta^(-2i/rotary); the rest pass through.
std::vector<double> rotateHalves(const std::vector<double>& x, const std::vector<std::int64_t>& positions,
                                 std::int64_t width, std::int64_t rotary, double theta);

}  // namespace corvane::qwenreference

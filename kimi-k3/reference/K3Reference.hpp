// An independent float64 reference of the Kimi K3 layer operators, written from their definitions
// with plain loops over doubles: nothing of the array library or of the K3 model code is used, so
// the operators can be checked against it. Matrices are row-major; W [out, in] applies as x·Wᵀ.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::k3reference {

struct Matrix {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<double> values;

    static Matrix zeros(std::int64_t rows, std::int64_t cols);
    double at(std::int64_t row, std::int64_t col) const { return values[static_cast<std::size_t>(row * cols + col)]; }
    double& at(std::int64_t row, std::int64_t col) { return values[static_cast<std::size_t>(row * cols + col)]; }
    // Rows [first, first + count).
    Matrix rowRange(std::int64_t first, std::int64_t count) const;
    // This matrix's rows followed by the other's (equal column counts).
    Matrix stacked(const Matrix& below) const;
};

// x·wᵀ: [x.rows, w.rows].
Matrix timesTransposed(const Matrix& x, const Matrix& w);

double sigmoid(double x);
// log(1 + e^x) without overflow.
double softplus(double x);
double silu(double x);

// Each row divided by its root mean square (plus eps) and scaled per column by the weight.
Matrix rmsNorm(const Matrix& x, const std::vector<double>& weight, double eps);

// SiTU gate: beta·tanh(a/beta)·sigmoid(a) times the linear part (lambda·tanh(u/lambda) when a
// linear beta is given, else u), element by element over equally shaped gate and up matrices.
Matrix situGated(const Matrix& gate, const Matrix& up, double beta, std::optional<double> linearBeta);

// Dense values of an MXFP4 matrix: eight E2M1 codes per little-endian word (code j of a row in bits
// 4j..4j+3 of the row's stream), one E8M0 scale byte per 32 inputs (2^(s-127); 255 is +infinity).
Matrix decodeMXFP4(const std::vector<std::uint32_t>& packed, const std::vector<std::uint8_t>& scales,
                   std::int64_t outFeatures, std::int64_t inFeatures);

// ---- Kimi delta attention -------------------------------------------------------------------

struct KDAWeights {
    Matrix qProj, kProj, vProj;       // [H·D, h]
    Matrix qConv, kConv, vConv;       // [H·D, K], column K-1 weighs the newest token
    Matrix fAProj;                    // [g, h]
    Matrix fBProj;                    // [H·D, g]
    Matrix bProj;                     // [H, h]
    Matrix gProj;                     // [H·D, h]
    std::vector<double> aLog;         // [H]
    std::vector<double> dtBias;       // [H·D]
    std::vector<double> oNormWeight;  // [D]
    Matrix oProj;                     // [h, H·D]
};

struct KDAState {
    Matrix convQ, convK, convV;     // [H·D, K]: the last K projected inputs, oldest column first
    std::vector<double> recurrent;  // [H, Dv, Dk]
};

// All-zero windows and state: what a first step starts from.
KDAState kdaZeroState(std::int64_t heads, std::int64_t headDim, std::int64_t kernel);

// The per-channel log decay of one gate value.
double kdaLogDecay(double gate, double aLog, double dtBias, std::optional<double> lowerBound);

struct KDAStep {
    Matrix output;  // [T, h]
    KDAState state;
};

// One step over T tokens carrying the windows and the delta-rule state.
KDAStep kdaStep(const Matrix& x, const KDAWeights& weights, std::int64_t heads, std::int64_t headDim,
                std::optional<double> lowerBound, const KDAState& previous, double eps);

// ---- Multi-head latent attention (keys and values expanded per head) ----------------------------

struct MLAWeights {
    Matrix qAProj;                     // [qr, h]
    std::vector<double> qALayerNorm;   // [qr]
    Matrix qBProj;                     // [n·(F+G), qr]
    Matrix kvAProjWithMQA;             // [r+G, h]
    std::vector<double> kvALayerNorm;  // [r]
    Matrix kvBProj;                    // [n·(F+Dv), r]
    Matrix gProj;                      // [n·Dv, h]
    Matrix oProj;                      // [h, n·Dv]
};

struct MLACache {
    Matrix latents;     // [S, r] normalised latents
    Matrix sharedKeys;  // [S, G]
};

struct MLAStep {
    Matrix output;  // [T, h]
    MLACache cache;
};

// Query i of the step sees cached and new key j exactly when j <= S0 + i.
MLAStep mlaExpanded(const Matrix& x, const MLAWeights& weights, std::int64_t nopeDim, std::int64_t ropeDim,
                    std::int64_t valueDim, std::int64_t latentRank, bool useOutputGate, double eps,
                    const MLACache& cache);

// ---- Router -------------------------------------------------------------------------------------

struct RouterChoice {
    std::vector<std::vector<std::int64_t>> ids;  // per row, k experts best first
    Matrix weights;                              // [T, k]
    std::vector<double> relativeMargins;         // per row
};

// Sigmoid scores plus the bias rank the experts (descending, NaN last, ties toward the larger
// index); weights are the unbiased scores, renormalised over the row when k > 1 and asked for, then
// scaled by the factor.
RouterChoice routeFromLogits(const Matrix& logits, const std::vector<double>& bias, std::int64_t k, bool renormalize,
                             double scalingFactor);

}  // namespace corvane::k3reference

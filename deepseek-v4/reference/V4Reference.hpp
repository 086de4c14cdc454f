// An independent float64 reference of the DeepSeek V4 attention and routing operators, written
// from their definitions with plain loops over doubles: nothing of the array library or of the
// operators is used, so either can be checked against it. Matrices are row-major; the whole-
// sequence functions define every position directly (which rows it sees), not through index lists.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace corvane::v4reference {

struct Matrix {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<double> values;

    static Matrix zeros(std::int64_t rows, std::int64_t cols);
    double at(std::int64_t row, std::int64_t col) const { return values[static_cast<std::size_t>(row * cols + col)]; }
    double& at(std::int64_t row, std::int64_t col) { return values[static_cast<std::size_t>(row * cols + col)]; }
    std::vector<double> row(std::int64_t r) const;
    Matrix columns(std::int64_t first, std::int64_t end) const;
};

// ---- rotary -----------------------------------------------------------------------------------

// dimension/2 inverse frequencies with the YaRN ramp (length 0: none).
std::vector<double> rotaryFrequencies(std::int64_t dimension, std::int64_t originalLength, double base, double factor,
                                      double betaFast, double betaSlow);
// One row's tail [dimension] rotated pairwise by position · frequency (negated when inverse).
std::vector<double> rotate(const std::vector<double>& tail, std::int64_t position,
                           const std::vector<double>& frequencies, bool inverse);
// The last frequencies.size()·2 features of each row rotated at its position.
Matrix rotateTails(const Matrix& x, const std::vector<std::int64_t>& positions, const std::vector<double>& frequencies,
                   bool inverse);

// ---- pooling ----------------------------------------------------------------------------------

// The compressed rows of a whole sequence: row j pools window j's values by a column softmax of
// scores + bias (with overlap: the first half of the columns from window j − 1, none before 0).
Matrix compressorPool(const Matrix& values, const Matrix& scores, const Matrix& bias, std::int64_t ratio, bool overlap);

// ---- norms ------------------------------------------------------------------------------------

// weight · x / sqrt(mean(x²) + eps) per row (an empty weight means 1).
Matrix rmsNorm(const Matrix& x, const std::vector<double>& weight, double eps);
// The Hadamard transform of each row (width a power of two) times scale.
Matrix hadamard(const Matrix& x, double scale);

// ---- low-precision rounding by value -----------------------------------------------------------

// The nearest E4M3 magnitude to a ≥ 0 (ties to the code with an even mantissa), at most 448.
double nearestE4M3(double a);
// The nearest E2M1 magnitude (0, 0.5, 1, 1.5, 2, 3, 4, 6; ties to an even mantissa), at most 6.
double nearestE2M1(double a);
// The smallest power of two not below s (s > 0).
double powerOfTwoAtLeast(double s);
// Each block of `block` features of each row rounded through E4M3 with a power-of-two scale
// (max(amax, 1e-4)/448 rounded up). Inputs are taken as float32 values.
Matrix fp8RoundTrip(const Matrix& x, std::int64_t block);
// The same through E2M1 with blocks of 32 (max(amax, 3·2^-125)/6).
Matrix fp4RoundTrip(const Matrix& x);

// ---- decoding by bits --------------------------------------------------------------------------

double decodeE4M3(std::uint8_t code);
double decodeE2M1(std::uint8_t code);
double decodeE8M0(std::uint8_t code);
double decodeBF16(std::uint16_t bits);

// ---- indexer, sparse attention, grouped output ---------------------------------------------------

// queries [S, H·D], keys [T, D], weights [S, H] → [S, T]: Σ_h max(q_h·k, 0) · w_h.
Matrix indexScores(const Matrix& queries, std::int64_t heads, const Matrix& keys, const Matrix& weights);

// One head's attention over the listed key rows (each also its value row) with a sink logit.
std::vector<double> attendWithSink(const std::vector<double>& query, const Matrix& kv,
                                   const std::vector<std::int64_t>& rows, double sink, double scale);

// attention [S, H·D] per group: y = a_g · first_gᵀ, then y · secondᵀ.
Matrix groupedOutput(const Matrix& attention, std::int64_t heads, const Matrix& first, const Matrix& second,
                     std::int64_t groups);

// ---- hyper-connections ----------------------------------------------------------------------------

struct HyperSplit {
    Matrix pre;          // [items, M]
    Matrix post;         // [items, M]
    Matrix combination;  // [items, M·M]
};
HyperSplit sinkhorn(const Matrix& mixes, const std::vector<double>& scale, const std::vector<double>& base,
                    std::int64_t multiplicity, std::int64_t iterations, double epsilon);
// residual [items, M·hidden] → mixes [items, M·(M+2)] (RMS-scaled product).
Matrix hyperMixes(const Matrix& residual, const Matrix& function, double normEpsilon);
// Σ_a pre[a]·residual[a] per item → [items, hidden].
Matrix hyperInput(const Matrix& residual, const Matrix& pre, std::int64_t multiplicity);
Matrix hyperMerge(const Matrix& branch, const Matrix& residual, const Matrix& post, const Matrix& combination,
                  std::int64_t multiplicity);
Matrix hyperHeadMix(const Matrix& residual, const Matrix& function, const std::vector<double>& scale,
                    const std::vector<double>& base, std::int64_t multiplicity, double epsilon, double normEpsilon);

// ---- routing -------------------------------------------------------------------------------------

struct RouterChoice {
    std::vector<std::vector<std::int64_t>> ids;
    Matrix weights;
    std::vector<double> margins;
};
// Learned routing (bias non-empty) or given ids (hash rows); scores sqrt(softplus(logit)), with the
// scores, the biased scores and the weights kept as float32 values.
RouterChoice route(const Matrix& logits, const std::vector<double>& bias,
                   const std::vector<std::vector<std::int64_t>>& hashIds, std::int64_t k, bool normalize,
                   double routingScale);

// ---- compressed attention layers ----------------------------------------------------------------

// The values an implementation rounded, by position (compressed rows: their block's first
// position), so that the reference rounds the same values: one value a hair from a code boundary
// would otherwise flip between the two. The reference still compares its own values with them.
struct CapturedRounding {
    std::map<std::int64_t, std::vector<double>> windowKeyValues;      // first D − R features
    std::map<std::int64_t, std::vector<double>> compressedKeyValues;  // first D − R features
    std::map<std::int64_t, std::vector<double>> indexQueries;         // IH·ID after the Hadamard transform
    std::map<std::int64_t, std::vector<double>> indexKeys;            // ID after the Hadamard transform
};

struct CompressedLayer {
    std::int64_t heads = 0, headDimension = 0, ropeDimension = 0, window = 0, ratio = 0;
    std::int64_t indexHeads = 0, indexHeadDimension = 0, indexTopK = 0;
    double epsilon = 0;
    std::vector<double> frequencies;
    // Inputs (S rows each).
    Matrix queries, windowKeyValues, compressorValues, compressorScores;
    Matrix indexQueries, indexHeadWeights, indexCompressorValues, indexCompressorScores;
    // Tables.
    std::vector<double> keyValueNorm, sinks, compressorNorm, indexCompressorNorm;
    Matrix compressorPositionalBias, indexCompressorPositionalBias;
    // When set, every rounded value is taken from here (positions missing there are refused).
    const CapturedRounding* captured = nullptr;
    // Queries before this position are not attended (their output rows stay zero): a caller that
    // extends a sequence one position at a time asks only for the new one.
    std::int64_t firstQuery = 0;
};

struct CompressedLayerOutput {
    Matrix attention;  // [S, H·D]
    // Per query, the compressed rows chosen (ratio 4) or all complete ones (ratio 128).
    std::vector<std::vector<std::int64_t>> compressedRows;
    // Per query, the relative gap between the k-th and the next index score (ratio 4); +∞ where
    // every visible row is chosen, so no choice was made, or where the two scores are exactly equal.
    std::vector<double> indexMargins;
    // With captured values: max|own − captured| ÷ max|own| over every captured value used.
    double capturedDifference = 0;
    // With captured values: the smallest distance of a captured value (in units of its scale)
    // from a rounding boundary; a value within 1e-5 of one is flagged by the caller.
    double nearestBoundary = 1;
};

// Every position t from the definitions: its window rows max(0, t − W + 1) … t, the compressed
// rows complete at t (ratio 128: all of them; ratio 4: the top-k by index score; ratio 0, the
// sliding-window layer: none, and only the window inputs and tables are read).
CompressedLayerOutput compressedAttention(const CompressedLayer& layer);

}  // namespace corvane::v4reference

/*
 * Computes, in plain loops over row-major double matrices, the values that faster operators are
 * compared with: number-format rounding, rotary turns, window pooling, attention with a sink,
 * grouped projection, hyper-connection mixing and expert routing. compressedAttention joins many
 * of these pieces: it prepares queries and key/value rows, pools and indexes compressed rows,
 * picks rows for each token, attends, and turns the result back. Casts to float32 appear where a
 * rounding or selection must see float32 values, and dropping one can tip a value near a boundary
 * the other way. Shapes are mostly taken on trust, so callers must pass matrices whose sizes
 * agree.
 */
#include "deepseek-v4/reference/V4Reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace corvane::v4reference {

namespace {

constexpr double negativeInfinity = -std::numeric_limits<double>::infinity();

// Converts a signed index for use as a vector subscript. A negative index would wrap to a huge
// one, so callers must keep it at 0 or above.
std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// The value of an E4M3FN code's magnitude bits (0 ..< 0x7F).
double e4m3Magnitude(int code) {
    const int exponent = (code >> 3) & 0xF;
    const int mantissa = code & 7;
    // Exponent 0 has no implied leading bit. Code 7 gives 7 · 2^-9 and code 8, the first normal
    // one, gives 8 · 2^-9, so the values rise without a gap.
    if (exponent == 0) return std::ldexp(mantissa, -9);
    // The implied leading bit is the 8. Code 0x38 has exponent 7 and mantissa 0, giving 8 · 2^-3 =
    // 1; code 0x7E gives 14 · 2^5 = 448, the largest magnitude.
    return std::ldexp(8 + mantissa, exponent - 10);
}

// Lists the magnitudes in code order, which is also ascending order, so an entry's position is its
// code. nearestOnGrid depends on both facts. The loop stops before 0x7F because that code stands
// for NaN.
const std::vector<double>& e4m3Grid() {
    static const std::vector<double> grid = [] {
        std::vector<double> values;
        for (int code = 0; code < 0x7F; ++code) values.push_back(e4m3Magnitude(code));
        return values;
    }();
    return grid;
}

// The eight magnitudes in code order; decodeE2M1 indexes this table with the low three bits of a
// code.
const std::vector<double>& e2m1Grid() {
    static const std::vector<double> grid{0, 0.5, 1, 1.5, 2, 3, 4, 6};
    return grid;
}

// Nearest grid value (grid ascending; code = position); ties go to the even code.
double nearestOnGrid(const std::vector<double>& grid, double a) {
    // Values past the end saturate. This also guarantees that the search below finds an entry
    // greater than an ordinary number, so reading *upper is valid.
    if (a >= grid.back()) return grid.back();
    // The search finds the first entry strictly greater than a, so a value already on the grid
    // becomes *lower with distance 0 and is returned unchanged.
    const auto upper = std::upper_bound(grid.begin(), grid.end(), a);
    if (upper == grid.begin()) return grid.front();
    const auto lower = upper - 1;
    const double below = a - *lower;
    const double above = *upper - a;
    if (below < above) return *lower;
    if (above < below) return *upper;
    // On the E2M1 grid, 2.5 lies between 2 at position 4 and 3 at position 5 and goes to 2, while
    // 3.5 lies between positions 5 and 6 and goes to 4.
    return (lower - grid.begin()) % 2 == 0 ? *lower : *upper;
}

// Rounds every block of a row through `grid` with scale max(amax, floor)/gridMax, rounded up to a
// power of two; the block values and scales are float32 quantities, as the operators see them.
Matrix roundTrip(const Matrix& x, std::int64_t block, const std::vector<double>& grid, float floorValue) {
    // Starting from a copy means that trailing columns too few to fill a block pass through
    // unrounded.
    Matrix out = x;
    const float gridMax = static_cast<float>(grid.back());
    for (std::int64_t r = 0; r < x.rows; ++r) {
        for (std::int64_t b = 0; b < x.cols / block; ++b) {
            float amax = 0;
            for (std::int64_t j = 0; j < block; ++j)
                amax = std::max(amax, std::fabs(static_cast<float>(x.at(r, b * block + j))));
            // The quotient is formed in float32 before it is rounded up. With a grid maximum of 6,
            // a block maximum of 5 gives 0.83 and scale 1, while 7 gives 1.17 and scale 2. The
            // floor keeps the scale above zero for a block of zeros, which is divided by it next.
            const double scale = powerOfTwoAtLeast(static_cast<double>(std::max(amax, floorValue) / gridMax));
            for (std::int64_t j = 0; j < block; ++j) {
                const double v = static_cast<double>(static_cast<float>(x.at(r, b * block + j))) / scale;
                // The scale normally keeps values inside the grid already; the clamp covers a
                // float32 quotient that was rounded down.
                const double y = std::clamp(v, -grid.back(), grid.back());
                // The magnitude is rounded and the sign put back afterwards, so positive and
                // negative values round alike.
                const double q = nearestOnGrid(grid, std::fabs(y));
                out.at(r, b * block + j) = (y < 0 ? -q : (y > 0 ? q : 0.0)) * scale;
            }
        }
    }
    return out;
}

double dot(const double* a, const double* b, std::int64_t n) {
    double sum = 0;
    for (std::int64_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

}  // namespace

Matrix Matrix::zeros(std::int64_t rows, std::int64_t cols) {
    return Matrix{rows, cols, std::vector<double>(static_cast<std::size_t>(rows * cols), 0.0)};
}

std::vector<double> Matrix::row(std::int64_t r) const {
    return std::vector<double>(values.begin() + r * cols, values.begin() + (r + 1) * cols);
}

// The range is half open: columns(0, n) keeps the first n features.
Matrix Matrix::columns(std::int64_t first, std::int64_t end) const {
    Matrix m = zeros(rows, end - first);
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = first; c < end; ++c) m.at(r, c - first) = at(r, c);
    return m;
}

// Gives one frequency per feature pair, base^(-2k / dimension). With a nonzero original length,
// the low frequencies are then divided by factor, the high ones are kept, and those in between are
// blended.
std::vector<double> rotaryFrequencies(std::int64_t dimension, std::int64_t originalLength, double base, double factor,
                                      double betaFast, double betaSlow) {
    std::vector<double> f;
    for (std::int64_t k = 0; k < dimension / 2; ++k)
        f.push_back(std::pow(base, -static_cast<double>(2 * k) / static_cast<double>(dimension)));
    if (originalLength == 0) return f;
    const double twoPi = 2 * 3.141592653589793;
    // Solves for the pair index whose frequency makes beta full turns over originalLength
    // positions. A larger beta means a faster turn and so a smaller index, which is why betaFast
    // gives the lower bound.
    const auto bound = [&](double beta) {
        return static_cast<double>(dimension) * std::log(static_cast<double>(originalLength) / (beta * twoPi)) /
               (2 * std::log(base));
    };
    const double lo = std::max(std::floor(bound(betaFast)), 0.0);
    const double hi = std::min(std::ceil(bound(betaSlow)), static_cast<double>(dimension - 1));
    // When both bounds fall on the same index, the small span avoids dividing by zero and makes
    // the ramp practically a step.
    const double span = lo == hi ? 0.001 : hi - lo;
    for (std::size_t k = 0; k < f.size(); ++k) {
        // Halfway up the ramp with a factor of 4, a frequency becomes 0.5 f + 0.125 f = 0.625 f.
        const double ramp = std::clamp((static_cast<double>(k) - lo) / span, 0.0, 1.0);
        // keep = 1 − ramp: 1 below lo, 0 beyond hi.
        f[k] = (1 - ramp) * f[k] + ramp * f[k] / factor;
    }
    return f;
}

// Turns each pair (2k, 2k + 1) by position times its frequency; inverse negates the angle, which
// undoes a forward turn up to rounding. The tail must hold exactly two values per frequency: a
// shorter one would be read past its end, and extra values would come back as zero.
std::vector<double> rotate(const std::vector<double>& tail, std::int64_t position,
                           const std::vector<double>& frequencies, bool inverse) {
    std::vector<double> out(tail.size());
    for (std::size_t k = 0; k < frequencies.size(); ++k) {
        // The angle in double; its cosine and sine kept as float32, as the runner's tables hold them.
        const double angle = (inverse ? -1.0 : 1.0) * static_cast<double>(position) * frequencies[k];
        const double cosine = static_cast<float>(std::cos(angle));
        const double sine = static_cast<float>(std::sin(angle));
        const double a = tail[2 * k];
        const double b = tail[2 * k + 1];
        out[2 * k] = a * cosine - b * sine;
        out[2 * k + 1] = a * sine + b * cosine;
    }
    return out;
}

// Turns the last 2 · frequencies.size() columns of each row by that row's own position and copies
// the columns before them unchanged. There must be a position for every row.
Matrix rotateTails(const Matrix& x, const std::vector<std::int64_t>& positions, const std::vector<double>& frequencies,
                   bool inverse) {
    Matrix out = x;
    const std::int64_t width = static_cast<std::int64_t>(frequencies.size()) * 2;
    for (std::int64_t r = 0; r < x.rows; ++r) {
        std::vector<double> tail(x.values.begin() + r * x.cols + (x.cols - width), x.values.begin() + (r + 1) * x.cols);
        const std::vector<double> turned = rotate(tail, positions[at(r)], frequencies, inverse);
        std::copy(turned.begin(), turned.end(), out.values.begin() + r * x.cols + (x.cols - width));
    }
    return out;
}

// Pools each window of ratio rows into one row by a softmax taken separately for every column.
// With overlap, half the width comes out: the first half of the columns is read from the previous
// window and the second half from the current one, and both compete in one softmax.
Matrix compressorPool(const Matrix& values, const Matrix& scores, const Matrix& bias, std::int64_t ratio,
                      bool overlap) {
    // The division drops an unfinished last window: 10 rows at ratio 4 make 2 windows, and rows 8
    // and 9 are ignored.
    const std::int64_t windows = values.rows / ratio;
    const std::int64_t width = values.cols;
    const std::int64_t h = overlap ? width / 2 : width;
    Matrix out = Matrix::zeros(windows, h);
    for (std::int64_t j = 0; j < windows; ++j) {
        for (std::int64_t c = 0; c < h; ++c) {
            // (value, biased score) pairs pooled for column c of row j.
            std::vector<std::pair<double, double>> members;
            // Window 0 has no predecessor, so its softmax runs over ratio members instead of twice
            // as many. The bias is indexed by place within the window, not by absolute row.
            if (overlap && j > 0)
                for (std::int64_t i = 0; i < ratio; ++i) {
                    const std::int64_t t = (j - 1) * ratio + i;
                    members.emplace_back(values.at(t, c), scores.at(t, c) + bias.at(i, c));
                }
            const std::int64_t column = overlap ? h + c : c;
            for (std::int64_t i = 0; i < ratio; ++i) {
                const std::int64_t t = j * ratio + i;
                members.emplace_back(values.at(t, column), scores.at(t, column) + bias.at(i, column));
            }
            // Subtracting the largest score makes the top weight exp(0) = 1, so the exponentials
            // cannot overflow and, for finite scores, the denominator is at least 1.
            double top = negativeInfinity;
            for (const auto& m : members) top = std::max(top, m.second);
            double numerator = 0;
            double denominator = 0;
            for (const auto& m : members) {
                const double w = std::exp(m.second - top);
                numerator += w * m.first;
                denominator += w;
            }
            out.at(j, c) = numerator / denominator;
        }
    }
    return out;
}

Matrix rmsNorm(const Matrix& x, const std::vector<double>& weight, double eps) {
    Matrix out = x;
    for (std::int64_t r = 0; r < x.rows; ++r) {
        double squares = 0;
        for (std::int64_t c = 0; c < x.cols; ++c) squares += x.at(r, c) * x.at(r, c);
        // The epsilon sits inside the square root, so a row of zeros stays finite as long as eps
        // is positive. An empty weight vector counts as all ones in the loop below.
        const double inverse = 1 / std::sqrt(squares / static_cast<double>(x.cols) + eps);
        for (std::int64_t c = 0; c < x.cols; ++c)
            out.at(r, c) = (weight.empty() ? 1.0 : weight[at(c)]) * x.at(r, c) * inverse;
    }
    return out;
}

// Applies the unnormalised transform in place with butterflies, doubling the span each pass, then
// multiplies by scale. A scale of 1 / sqrt(width), as indexRows passes, preserves a row's length.
Matrix hadamard(const Matrix& x, double scale) {
    // A power of two has a single set bit, so 8 & 7 is 0 while 6 & 5 is 4. Other widths would make
    // the last pass reach past the row.
    if (x.cols <= 0 || (x.cols & (x.cols - 1)) != 0)
        throw std::invalid_argument("reference Hadamard transform needs a power-of-two width");
    Matrix out = x;
    for (std::int64_t r = 0; r < x.rows; ++r) {
        double* v = out.values.data() + r * x.cols;
        for (std::int64_t span = 1; span < x.cols; span *= 2)
            for (std::int64_t i = 0; i < x.cols; i += 2 * span)
                for (std::int64_t j = i; j < i + span; ++j) {
                    // Both inputs are saved first because the sum overwrites v[j] before the
                    // difference is formed.
                    const double a = v[j];
                    const double b = v[j + span];
                    v[j] = a + b;
                    v[j + span] = a - b;
                }
        for (std::int64_t c = 0; c < x.cols; ++c) v[c] *= scale;
    }
    return out;
}

double nearestE4M3(double a) { return nearestOnGrid(e4m3Grid(), a); }
double nearestE2M1(double a) { return nearestOnGrid(e2m1Grid(), a); }

// Rounds a positive value up to a power of two and leaves exact powers alone. 3 is 0.75 · 2^2 and
// becomes 4; 4 is 0.5 · 2^3, where the exponent alone would give 8, so it is returned as it is.
double powerOfTwoAtLeast(double s) {
    int exponent = 0;
    const double mantissa = std::frexp(s, &exponent);  // s = mantissa · 2^exponent, mantissa in [0.5, 1)
    return mantissa == 0.5 ? s : std::ldexp(1.0, exponent);
}

Matrix fp8RoundTrip(const Matrix& x, std::int64_t block) { return roundTrip(x, block, e4m3Grid(), 1e-4f); }

// The floor divided by the grid maximum of 6 is exactly 2^-126, the smallest normal float32, so a
// block scale does not go below that.
Matrix fp4RoundTrip(const Matrix& x) { return roundTrip(x, 32, e2m1Grid(), 3.0f * std::ldexp(1.0f, -125)); }

// The NaN code has to be tested before the magnitude is computed, since e4m3Magnitude would turn
// 0x7F into an ordinary 480. Bit 7 is the sign.
double decodeE4M3(std::uint8_t code) {
    const double magnitude =
        (code & 0x7F) == 0x7F ? std::numeric_limits<double>::quiet_NaN() : e4m3Magnitude(code & 0x7F);
    return (code & 0x80) != 0 ? -magnitude : magnitude;
}

// Bit 3 is the sign and the low three bits pick the magnitude, so code 13 gives -3. The upper four
// bits of the byte are ignored.
double decodeE2M1(std::uint8_t code) {
    const double magnitude = e2m1Grid()[code & 7];
    return (code & 8) != 0 ? -magnitude : magnitude;
}

// The byte is an exponent alone, with no sign and no zero: 127 gives 1, 128 gives 2, and 255 means
// NaN.
double decodeE8M0(std::uint8_t code) {
    return code == 255 ? std::numeric_limits<double>::quiet_NaN() : std::ldexp(1.0, static_cast<int>(code) - 127);
}

// Handles the three exponent classes apart: all ones for infinity or NaN, zero for subnormals, the
// rest with an implied leading bit. For 0x3F80 the exponent is 127 and the mantissa 0, giving 128
// · 2^-7 = 1.
double decodeBF16(std::uint16_t bits) {
    const int exponent = (bits >> 7) & 0xFF;
    const int mantissa = bits & 0x7F;
    double magnitude = 0;
    if (exponent == 0xFF)
        magnitude = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    else if (exponent == 0)
        magnitude = std::ldexp(mantissa, -133);
    else
        magnitude = std::ldexp(128 + mantissa, exponent - 134);
    return (bits & 0x8000) != 0 ? -magnitude : magnitude;
}

// Scores each query row against each key row, with the query's heads laid side by side and the
// same key used for every head. weights holds one row per query and one column per head.
Matrix indexScores(const Matrix& queries, std::int64_t heads, const Matrix& keys, const Matrix& weights) {
    const std::int64_t d = keys.cols;
    Matrix out = Matrix::zeros(queries.rows, keys.rows);
    for (std::int64_t s = 0; s < queries.rows; ++s)
        for (std::int64_t t = 0; t < keys.rows; ++t) {
            double score = 0;
            // Each head's product is clamped at zero before it is weighted, so a head that
            // disagrees adds nothing. Products 2 and -3 with weights 0.5 and 4 give 1, not -11.
            for (std::int64_t h = 0; h < heads; ++h)
                score += std::max(dot(&queries.values[at(s * queries.cols + h * d)], &keys.values[at(t * d)], d), 0.0) *
                         weights.at(s, h);
            out.at(s, t) = score;
        }
    return out;
}

// Softmax attention of one head in which each kv row serves as both key and value. The sink takes
// a share of the weight but adds no value, so it only shrinks the result: one row with logit 0
// beside a sink of 0 yields half that row.
std::vector<double> attendWithSink(const std::vector<double>& query, const Matrix& kv,
                                   const std::vector<std::int64_t>& rows, double sink, double scale) {
    std::vector<double> out(query.size(), 0.0);
    // Besides saving work, this keeps a sink of minus infinity from producing NaN: with no rows,
    // top would equal the sink and their difference would be undefined.
    if (rows.empty()) return out;
    std::vector<double> logits;
    // The sink takes part in the maximum, so neither it nor a logit can overflow when
    // exponentiated below.
    double top = sink;
    for (const std::int64_t r : rows) {
        logits.push_back(dot(query.data(), &kv.values[at(r * kv.cols)], kv.cols) * scale);
        top = std::max(top, logits.back());
    }
    double denominator = std::exp(sink - top);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double w = std::exp(logits[i] - top);
        denominator += w;
        for (std::int64_t c = 0; c < kv.cols; ++c) out[at(c)] += w * kv.at(rows[i], c);
    }
    for (double& v : out) v /= denominator;
    return out;
}

// Projects each group of heads with its own rows of first, joins the results, and mixes them
// through second. With 32 attention columns, 2 groups and 10 rows in first, each group is 16 wide
// with rank 5, and second must be 10 wide.
Matrix groupedOutput(const Matrix& attention, std::int64_t heads, const Matrix& first, const Matrix& second,
                     std::int64_t groups) {
    const std::int64_t width = attention.cols / groups;  // (H/G)·D
    const std::int64_t rank = first.rows / groups;
    (void)heads;
    Matrix out = Matrix::zeros(attention.rows, second.rows);
    for (std::int64_t s = 0; s < attention.rows; ++s) {
        // Group g fills places g · rank onwards, so the groups stay in order for the second
        // projection.
        std::vector<double> y(at(groups * rank));
        for (std::int64_t g = 0; g < groups; ++g)
            for (std::int64_t r = 0; r < rank; ++r)
                y[at(g * rank + r)] = dot(&attention.values[at(s * attention.cols + g * width)],
                                          &first.values[at((g * rank + r) * width)], width);
        for (std::int64_t o = 0; o < second.rows; ++o)
            out.at(s, o) = dot(y.data(), &second.values[at(o * second.cols)], second.cols);
    }
    return out;
}

// Splits each row of mixes into m input weights, m output weights and an m × m combination matrix,
// in that column order; base follows the same layout, and scale has one entry for each of the
// three parts. The combination is then balanced by alternately normalising its columns and rows.
HyperSplit sinkhorn(const Matrix& mixes, const std::vector<double>& scale, const std::vector<double>& base,
                    std::int64_t m, std::int64_t iterations, double epsilon) {
    const auto sigmoid = [](double v) { return 1 / (1 + std::exp(-v)); };
    HyperSplit split{Matrix::zeros(mixes.rows, m), Matrix::zeros(mixes.rows, m), Matrix::zeros(mixes.rows, m * m)};
    for (std::int64_t i = 0; i < mixes.rows; ++i) {
        for (std::int64_t a = 0; a < m; ++a) {
            split.pre.at(i, a) = sigmoid(mixes.at(i, a) * scale[0] + base[at(a)]) + epsilon;
            // Twice a sigmoid ranges from 0 to 2 and equals 1 when its argument is 0.
            split.post.at(i, a) = 2 * sigmoid(mixes.at(i, m + a) * scale[1] + base[at(m + a)]);
        }
        std::vector<double> c(at(m * m));
        for (std::int64_t a = 0; a < m; ++a) {
            // Each row of the combination starts as a softmax, with the maximum subtracted against
            // overflow. The epsilon added afterwards keeps every entry above zero for the
            // divisions that follow.
            double top = negativeInfinity;
            for (std::int64_t b = 0; b < m; ++b) {
                c[at(a * m + b)] = mixes.at(i, 2 * m + a * m + b) * scale[2] + base[at(2 * m + a * m + b)];
                top = std::max(top, c[at(a * m + b)]);
            }
            double sum = 0;
            for (std::int64_t b = 0; b < m; ++b) sum += std::exp(c[at(a * m + b)] - top);
            for (std::int64_t b = 0; b < m; ++b) c[at(a * m + b)] = std::exp(c[at(a * m + b)] - top) / sum + epsilon;
        }
        // The epsilon in the divisor guards against a zero sum and leaves the normalised sums very
        // slightly below 1.
        const auto normaliseColumns = [&] {
            for (std::int64_t b = 0; b < m; ++b) {
                double sum = 0;
                for (std::int64_t a = 0; a < m; ++a) sum += c[at(a * m + b)];
                for (std::int64_t a = 0; a < m; ++a) c[at(a * m + b)] /= sum + epsilon;
            }
        };
        const auto normaliseRows = [&] {
            for (std::int64_t a = 0; a < m; ++a) {
                double sum = 0;
                for (std::int64_t b = 0; b < m; ++b) sum += c[at(a * m + b)];
                for (std::int64_t b = 0; b < m; ++b) c[at(a * m + b)] /= sum + epsilon;
            }
        };
        normaliseColumns();
        // One column pass has already run, so iterations counts column passes, with a row pass
        // before each later one. Ending on columns means the column sums are the ones closest to
        // 1; swapping the two calls would change the result.
        for (std::int64_t round = 1; round < iterations; ++round) {
            normaliseRows();
            normaliseColumns();
        }
        for (std::int64_t j = 0; j < m * m; ++j) split.combination.at(i, j) = c[at(j)];
    }
    return split;
}

// Projects the root-mean-square-normalised residual. The norm factor is multiplied in after the
// dot product, which equals normalising the row first, so the residual needs no copy.
Matrix hyperMixes(const Matrix& residual, const Matrix& function, double normEpsilon) {
    Matrix out = Matrix::zeros(residual.rows, function.rows);
    for (std::int64_t i = 0; i < residual.rows; ++i) {
        const double* x = &residual.values[at(i * residual.cols)];
        const double r = 1 / std::sqrt(dot(x, x, residual.cols) / static_cast<double>(residual.cols) + normEpsilon);
        for (std::int64_t o = 0; o < function.rows; ++o)
            out.at(i, o) = dot(x, &function.values[at(o * function.cols)], function.cols) * r;
    }
    return out;
}

// A residual row holds m streams of equal width end to end; this collapses them into one by a
// weighted sum, using one weight per stream.
Matrix hyperInput(const Matrix& residual, const Matrix& pre, std::int64_t m) {
    const std::int64_t hidden = residual.cols / m;
    Matrix out = Matrix::zeros(residual.rows, hidden);
    for (std::int64_t i = 0; i < residual.rows; ++i)
        for (std::int64_t a = 0; a < m; ++a)
            for (std::int64_t c = 0; c < hidden; ++c) out.at(i, c) += pre.at(i, a) * residual.at(i, a * hidden + c);
    return out;
}

// New stream a is the branch output times post[a] plus a blend of all the old streams by row a of
// the combination. Reading from residual and writing to a separate matrix matters, because each
// new stream needs every old one unchanged.
Matrix hyperMerge(const Matrix& branch, const Matrix& residual, const Matrix& post, const Matrix& combination,
                  std::int64_t m) {
    const std::int64_t hidden = branch.cols;
    Matrix out = Matrix::zeros(residual.rows, residual.cols);
    for (std::int64_t i = 0; i < residual.rows; ++i)
        for (std::int64_t a = 0; a < m; ++a)
            for (std::int64_t c = 0; c < hidden; ++c) {
                double v = post.at(i, a) * branch.at(i, c);
                for (std::int64_t b = 0; b < m; ++b) v += combination.at(i, a * m + b) * residual.at(i, b * hidden + c);
                out.at(i, a * hidden + c) = v;
            }
    return out;
}

// Collapses the streams with input weights alone, formed as the pre part of sinkhorn is, with no
// output weights or combination. function therefore needs only m rows.
Matrix hyperHeadMix(const Matrix& residual, const Matrix& function, const std::vector<double>& scale,
                    const std::vector<double>& base, std::int64_t m, double epsilon, double normEpsilon) {
    const Matrix h = hyperMixes(residual, function, normEpsilon);
    Matrix pre = Matrix::zeros(residual.rows, m);
    for (std::int64_t i = 0; i < residual.rows; ++i)
        for (std::int64_t a = 0; a < m; ++a)
            pre.at(i, a) = 1 / (1 + std::exp(-(h.at(i, a) * scale[0] + base[at(a)]))) + epsilon;
    return hyperInput(residual, pre, m);
}

namespace {

// The router's score of one logit, in float32 as the runner computes it: sqrt(softplus(x)) with
// softplus as max(x, 0) + log1p(exp(-|x|)).
float routerScore(double logit) {
    // The logit is narrowed before any arithmetic. The exponential never exceeds 1 in this form,
    // so large logits do not overflow; a logit of 0 gives sqrt(ln 2), about 0.83.
    const float x = static_cast<float>(logit);
    return std::sqrt(std::max(x, 0.0f) + std::log1p(std::exp(-std::fabs(x))));
}

}  // namespace

// Picks k experts for each token, by biased score when a bias is given and from hashIds otherwise,
// then weights them. The bias affects only which experts are picked: the weights come from the
// unbiased scores. Margins are recorded only on the biased path.
RouterChoice route(const Matrix& logits, const std::vector<double>& bias,
                   const std::vector<std::vector<std::int64_t>>& hashIds, std::int64_t k, bool normalize,
                   double routingScale) {
    RouterChoice choice{{}, Matrix::zeros(logits.rows, k), {}};
    for (std::int64_t t = 0; t < logits.rows; ++t) {
        // Scores, biased scores and weights are float32 values; the margin is taken in double.
        std::vector<float> scores(at(logits.cols));
        for (std::int64_t e = 0; e < logits.cols; ++e) scores[at(e)] = routerScore(logits.at(t, e));
        std::vector<std::int64_t> ids;
        if (!bias.empty()) {
            std::vector<float> biased(scores);
            for (std::size_t e = 0; e < biased.size(); ++e) biased[e] += static_cast<float>(bias[e]);
            std::vector<std::int64_t> order(biased.size());
            std::iota(order.begin(), order.end(), 0);
            // The stable sort sends equal scores to the lower expert number, which makes the
            // choice repeatable.
            std::stable_sort(order.begin(), order.end(),
                             [&](std::int64_t a, std::int64_t b) { return biased[at(a)] > biased[at(b)]; });
            ids.assign(order.begin(), order.begin() + k);
            // The margin compares the last expert picked with the first one left out, relative to
            // the larger size: 0.9 against 0.6 gives about 0.33. Reading order[k] requires k to be
            // at least 1 and below the number of experts.
            const double a = biased[at(order[at(k - 1)])];
            const double b = biased[at(order[at(k)])];
            const double largest = std::max(std::fabs(a), std::fabs(b));
            choice.margins.push_back(largest == 0 ? 0.0 : (a - b) / largest);
        } else {
            ids = hashIds[at(t)];
        }
        // The sum covers the chosen experts only, so normalised weights add up to 1 before
        // routingScale is applied.
        float sum = 0;
        for (const std::int64_t e : ids) sum += scores[at(e)];
        for (std::int64_t j = 0; j < k; ++j) {
            const float weight = normalize ? scores[at(ids[at(j)])] / sum : scores[at(ids[at(j)])];
            choice.weights.at(t, j) = weight * static_cast<float>(routingScale);
        }
        choice.ids.push_back(ids);
    }
    return choice;
}

namespace {

// Rows of x [n, heads·width] seen as n·heads rows of `width`.
Matrix headRows(const Matrix& x, std::int64_t width) { return Matrix{x.rows * (x.cols / width), width, x.values}; }

// Undoes headRows by viewing each run of heads rows as one long row. Row-major storage means that
// no value moves.
Matrix mergeHeads(const Matrix& rows, std::int64_t heads) {
    return Matrix{rows.rows / heads, rows.cols * heads, rows.values};
}

// Lists one position per head row: count 2, heads 3 and step 4 give 0, 0, 0, 4, 4, 4.
std::vector<std::int64_t> repeatedPositions(std::int64_t count, std::int64_t heads, std::int64_t step) {
    std::vector<std::int64_t> positions;
    for (std::int64_t t = 0; t < count; ++t)
        for (std::int64_t h = 0; h < heads; ++h) positions.push_back(t * step);
    return positions;
}

// Takes the captured rows for `positions` in place of `own` (when captured), noting how far they
// differ from the reference's own values and how close any sits to a rounding boundary.
struct CaptureUse {
    // When this is null, take returns the reference's own rows and the three measurements below
    // keep their starting values.
    const CapturedRounding* captured = nullptr;
    double largestOwn = 0;
    double largestDifference = 0;
    // The distance is a fraction of the gap between two grid values. A measured number is at most
    // 0.5 from the midpoint of its own gap, so a value of 1 means that nothing was measured.
    double nearestBoundary = 1;

    Matrix take(const Matrix& own, const std::map<std::int64_t, std::vector<double>>* rows,
                const std::vector<std::int64_t>& positions, std::int64_t rowsPerPosition, bool fp8) {
        if (captured == nullptr) return own;
        Matrix out = own;
        // A captured entry holds all the rows of one position end to end, which is why the loop
        // steps over positions in strides of rowsPerPosition.
        const std::int64_t width = own.cols * rowsPerPosition;
        for (std::size_t p = 0; p < positions.size(); p += static_cast<std::size_t>(rowsPerPosition)) {
            const auto found = rows->find(positions[p]);
            // A missing or wrongly sized entry stops the run; falling back to the reference's own
            // row would hide that the comparison no longer uses captured input.
            if (found == rows->end() || static_cast<std::int64_t>(found->second.size()) != width)
                throw std::invalid_argument("captured rounding lacks position " + std::to_string(positions[p]));
            for (std::int64_t j = 0; j < width; ++j) {
                const std::size_t slot = p * static_cast<std::size_t>(own.cols) + static_cast<std::size_t>(j);
                // Both maxima build up over all the calls on this object, so the final ratio
                // covers every kind of captured row together.
                largestOwn = std::max(largestOwn, std::fabs(own.values[slot]));
                largestDifference = std::max(largestDifference, std::fabs(own.values[slot] - found->second[at(j)]));
                out.values[slot] = found->second[at(j)];
            }
        }
        // Boundaries are measured on the substituted rows, since those are what gets rounded next.
        // The block sizes 64 and 32 must agree with the ones the callers round with.
        noteBoundaries(out, fp8 ? 64 : 32, fp8);
        return out;
    }

    // The distance of each block value (divided by its block scale) from the nearest midpoint.
    void noteBoundaries(const Matrix& x, std::int64_t block, bool fp8) {
        const auto& grid = fp8 ? e4m3Grid() : e2m1Grid();
        // These floors repeat those of fp8RoundTrip and fp4RoundTrip. If they drift apart, the
        // distances refer to a different scale from the one used for rounding.
        const float floorValue = fp8 ? 1e-4f : 3.0f * std::ldexp(1.0f, -125);
        for (std::int64_t r = 0; r < x.rows; ++r)
            for (std::int64_t b = 0; b < x.cols / block; ++b) {
                float amax = 0;
                for (std::int64_t j = 0; j < block; ++j)
                    amax = std::max(amax, std::fabs(static_cast<float>(x.at(r, b * block + j))));
                const double scale = powerOfTwoAtLeast(
                    static_cast<double>(std::max(amax, floorValue) / static_cast<float>(grid.back())));
                for (std::int64_t j = 0; j < block; ++j) {
                    const double a = std::min(std::fabs(x.at(r, b * block + j)) / scale, grid.back());
                    for (std::size_t g = 0; g + 1 < grid.size(); ++g) {
                        // On the E2M1 grid, a scaled value of 2.4 is 0.1 from the midpoint 2.5 in
                        // a gap of 1, so it counts as 0.1.
                        const double midpoint = (grid[g] + grid[g + 1]) / 2;
                        nearestBoundary = std::min(nearestBoundary, std::fabs(a - midpoint) / (grid[g + 1] - grid[g]));
                    }
                }
            }
    }
};

// RMS norm (weighted), rotary tail at the positions, FP8 round trip of the first D − R features.
Matrix keyValueRows(const Matrix& x, const std::vector<double>& weight, const CompressedLayer& layer,
                    const std::vector<std::int64_t>& positions, CaptureUse& capture,
                    const std::map<std::int64_t, std::vector<double>>* captured) {
    Matrix rows = rotateTails(rmsNorm(x, weight, layer.epsilon), positions, layer.frequencies, false);
    // The last ropeDimension features, which carry the turn, keep full precision; only those
    // before them are rounded. If there are none, the rows are returned straight away.
    const std::int64_t plain = layer.headDimension - layer.ropeDimension;
    if (plain == 0) return rows;
    // Captured values replace the rows after normalising but before rounding, so the reference
    // still does the rounding itself.
    const Matrix rounded = fp8RoundTrip(capture.take(rows.columns(0, plain), captured, positions, 1, true), 64);
    for (std::int64_t r = 0; r < rows.rows; ++r)
        for (std::int64_t c = 0; c < plain; ++c) rows.at(r, c) = rounded.at(r, c);
    return rows;
}

Matrix indexRows(const Matrix& x, const CompressedLayer& layer, const std::vector<std::int64_t>& positions,
                 std::int64_t rowsPerPosition, CaptureUse& capture,
                 const std::map<std::int64_t, std::vector<double>>* captured) {
    // The turn comes first, then the Hadamard transform spreads it over the whole row, and the
    // 4-bit rounding comes last. The order matters, since rounding does not commute with the other
    // two steps.
    const Matrix turned = rotateTails(x, positions, layer.frequencies, false);
    const Matrix transformed = hadamard(turned, 1 / std::sqrt(static_cast<double>(x.cols)));
    return fp4RoundTrip(capture.take(transformed, captured, positions, rowsPerPosition, false));
}

}  // namespace

// Runs one attention layer over a whole sequence. Each token attends to its recent window and to
// compressed rows pooled from finished groups of ratio tokens. Ratio 0 has no compressed rows,
// ratio 128 uses every visible one, and ratio 4 pools with overlap and picks the best ones by
// index score.
CompressedLayerOutput compressedAttention(const CompressedLayer& layer) {
    const std::int64_t S = layer.queries.rows;
    const std::int64_t H = layer.heads;
    const std::int64_t D = layer.headDimension;
    const std::int64_t r = layer.ratio;
    const bool overlap = r == 4;
    if (r != 0 && r != 4 && r != 128) throw std::invalid_argument("reference compression ratio must be 0, 4 or 128");

    // Queries are normalised without a learned weight, one row per token and head, and every head
    // of a token turns by that token's position.
    const Matrix queries = rotateTails(rmsNorm(headRows(layer.queries, D), {}, layer.epsilon),
                                       repeatedPositions(S, H, 1), layer.frequencies, false);
    std::vector<std::int64_t> positions(at(S));
    std::iota(positions.begin(), positions.end(), 0);
    CaptureUse capture{layer.captured};
    const CapturedRounding* c = layer.captured;
    const Matrix window = keyValueRows(layer.windowKeyValues, layer.keyValueNorm, layer, positions, capture,
                                       c ? &c->windowKeyValues : nullptr);
    const Matrix pooled = r == 0 ? Matrix::zeros(0, D)
                                 : compressorPool(layer.compressorValues, layer.compressorScores,
                                                  layer.compressorPositionalBias, r, overlap);
    const std::int64_t n = pooled.rows;
    // Compressed row j turns by position j · ratio, the first token of its window.
    const Matrix compressed = n > 0 ? keyValueRows(pooled, layer.compressorNorm, layer, repeatedPositions(n, 1, r),
                                                   capture, c ? &c->compressedKeyValues : nullptr)
                                    : pooled;

    CompressedLayerOutput output{Matrix::zeros(S, H * D), {}, {}};
    Matrix scores;
    if (overlap && n > 0) {
        const std::int64_t IH = layer.indexHeads;
        const std::int64_t ID = layer.indexHeadDimension;
        // The rows are split by head so that each head is turned, transformed and rounded on its
        // own, then joined again because indexScores expects the heads side by side.
        const Matrix indexQueries =
            mergeHeads(indexRows(headRows(layer.indexQueries, ID), layer, repeatedPositions(S, IH, 1), IH, capture,
                                 c ? &c->indexQueries : nullptr),
                       IH);
        const Matrix indexPooled = compressorPool(layer.indexCompressorValues, layer.indexCompressorScores,
                                                  layer.indexCompressorPositionalBias, r, true);
        const Matrix indexKeys = indexRows(rmsNorm(indexPooled, layer.indexCompressorNorm, layer.epsilon), layer,
                                           repeatedPositions(n, 1, r), 1, capture, c ? &c->indexKeys : nullptr);
        // The weights are copied before scaling so that the caller's layer is left as it was.
        Matrix weights = layer.indexHeadWeights;
        for (double& w : weights.values) w *= 1 / std::sqrt(static_cast<double>(IH * ID));
        scores = indexScores(indexQueries, IH, indexKeys, weights);
    }
    // Reported relative to the largest reference value, or as a plain difference when that is
    // zero; without captured input it is 0.
    output.capturedDifference =
        capture.largestOwn == 0 ? capture.largestDifference : capture.largestDifference / capture.largestOwn;
    output.nearestBoundary = capture.nearestBoundary;

    // Window rows fill places 0 to S - 1 and compressed rows follow from S, so one list of row
    // numbers can address both kinds.
    Matrix table = Matrix::zeros(S + n, D);
    std::copy(window.values.begin(), window.values.end(), table.values.begin());
    std::copy(compressed.values.begin(), compressed.values.end(), table.values.begin() + S * D);
    // The scale is computed in float32 and then widened, so it carries float32 rounding.
    const double scale = static_cast<double>(1 / std::sqrt(static_cast<float>(D)));
    output.compressedRows.resize(at(S));
    // Infinity marks a token for which no close choice between rows was made.
    output.indexMargins.assign(at(S), std::numeric_limits<double>::infinity());
    // Tokens before firstQuery are skipped: their attention stays zero and their row lists empty.
    for (std::int64_t t = std::max<std::int64_t>(0, layer.firstQuery); t < S; ++t) {
        std::vector<std::int64_t> rows;
        // The window ends at the token itself: token 5 with a window of 3 reads rows 3, 4 and 5,
        // and early tokens start at row 0.
        for (std::int64_t p = std::max<std::int64_t>(0, t - layer.window + 1); p <= t; ++p) rows.push_back(p);
        // Only windows that end at or before token t count, which keeps later tokens out of view.
        // At ratio 4, token 6 sees 1 compressed row and token 7 sees 2.
        const std::int64_t visible = r == 0 ? 0 : (t + 1) / r;
        std::vector<std::int64_t> chosen(at(visible));
        std::iota(chosen.begin(), chosen.end(), 0);
        if (overlap && visible > 0) {
            std::stable_sort(chosen.begin(), chosen.end(),
                             [&](std::int64_t a, std::int64_t b) { return scores.at(t, a) > scores.at(t, b); });
            const std::int64_t k = std::min(visible, layer.indexTopK);
            // A margin exists only if a row is left out; with k equal to visible, chosen[k] would
            // lie past the end.
            if (k < visible) {
                const double a = scores.at(t, chosen[at(k - 1)]);
                const double b = scores.at(t, chosen[at(k)]);
                const double largest = std::max(std::fabs(a), std::fabs(b));
                // Scores that are exactly equal come from equal products of the same rounded codes
                // (or from heads all clamped to zero): they tie on either side and the tie goes to
                // the lower row, so no margin is at stake.
                output.indexMargins[at(t)] = a == b ? std::numeric_limits<double>::infinity() : (a - b) / largest;
            }
            chosen.resize(at(k));
        }
        for (const std::int64_t j : chosen) rows.push_back(S + j);
        // The list is stored in score order and without the shift by S, so it numbers compressed
        // rows from 0.
        output.compressedRows[at(t)] = chosen;
        for (std::int64_t h = 0; h < H; ++h) {
            const std::vector<double> q = queries.row(t * H + h);
            std::vector<double> o = attendWithSink(q, table, rows, layer.sinks[at(h)], scale);
            const std::int64_t R = layer.ropeDimension;
            // The values read from the table carry the turns of their own positions, so the tail
            // of the output is turned back by the token's position t.
            const std::vector<double> tail(o.end() - R, o.end());
            const std::vector<double> back = rotate(tail, t, layer.frequencies, true);
            std::copy(back.begin(), back.end(), o.end() - R);
            std::copy(o.begin(), o.end(), output.attention.values.begin() + (t * H + h) * D);
        }
    }
    return output;
}

}  // namespace corvane::v4reference

/*
 * Turns float matrices into in-memory MXFP4 tiles and lends them out by pointer. snappedToMXFP4
 * and the constructor share groupExponent, so both choose a group's scale by the same rule. The
 * first rounds values to what the format can hold; the second encodes, decodes again and refuses
 * any matrix that does not come back equal. Values are therefore normally snapped before a stack
 * is built from them.
 */
#include "experts/testing/MXFP4ExpertStack.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "tensor/quantized/MicroscalingCodes.hpp"
#include "tensor/quantized/QuantizationMode.hpp"
#include "tensor/quantized/QuantizeRows.hpp"

namespace corvane::testing {

namespace {

constexpr std::int64_t groupWidth = tensor::microscalingGroupSize;

// Rows and columns are checked before the count, so the product below is taken only of positive
// numbers. Whole groups per row let the callers walk a matrix as one run of groups without a group
// crossing into the next row.
void checkShape(std::size_t count, std::int64_t rows, std::int64_t columns) {
    if (rows < 1 || columns < 1 || columns % groupWidth != 0) {
        throw std::invalid_argument("MXFP4 matrices need rows and a multiple of 32 columns, got " +
                                    std::to_string(rows) + " x " + std::to_string(columns));
    }
    if (count != static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns)) {
        throw std::invalid_argument("an MXFP4 matrix of " + std::to_string(rows) + " x " + std::to_string(columns) +
                                    " has " + std::to_string(count) + " values");
    }
}

// The exponent of the least power of two p with amax / p <= 6 (0 for an all-zero group).
int groupExponent(const float* group) {
    float amax = 0;
    for (std::int64_t i = 0; i < groupWidth; ++i) {
        if (!std::isfinite(group[i])) throw std::invalid_argument("an MXFP4 value is not finite");
        amax = std::max(amax, std::fabs(group[i]));
    }
    // An all-zero group has no logarithm to take; any scale would represent it, and 0 keeps it in
    // range.
    if (amax == 0) return 0;
    // The logarithm gives a first guess and the two loops correct its rounding at exact
    // boundaries. For a largest magnitude of 7 the guess is 1, which stays because 12 holds 7 and
    // 6 does not; for exactly 6 the result is 0.
    int exponent = static_cast<int>(std::ceil(std::log2(amax / 6.0f)));
    while (std::ldexp(6.0f, exponent) < amax) ++exponent;
    while (std::ldexp(6.0f, exponent - 1) >= amax) --exponent;
    // With the bias of 127 added, this range is stored as bytes 1 to 254.
    if (exponent < -126 || exponent > 127) throw std::invalid_argument("an MXFP4 group's scale is out of range");
    return exponent;
}

}  // namespace

std::vector<float> snappedToMXFP4(std::span<const float> values, std::int64_t rows, std::int64_t columns) {
    checkShape(values.size(), rows, columns);
    std::vector<float> snapped(values.begin(), values.end());
    for (std::size_t at = 0; at < snapped.size(); at += groupWidth) {
        float* group = snapped.data() + at;
        const int exponent = groupExponent(group);
        for (std::int64_t i = 0; i < groupWidth; ++i) {
            // Scale down, round to a code, scale back. In a group whose largest value is 11 the
            // exponent is 1, so 11 becomes 5.5, rounds to 6 and returns as 12, while 2.2 becomes
            // 1.1, rounds to 1 and returns as 2.
            group[i] = std::ldexp(tensor::e2m1Values[tensor::encodeE2M1(std::ldexp(group[i], -exponent))], exponent);
        }
    }
    return snapped;
}

MXFP4ExpertStack::MXFP4ExpertStack(std::int64_t rows, std::int64_t columns,
                                   const std::vector<std::vector<float>>& experts)
    : rows_(rows), columns_(columns) {
    if (experts.empty()) throw std::invalid_argument("an MXFP4 expert stack needs experts");
    const std::int64_t groups = columns / groupWidth;
    for (const std::vector<float>& matrix : experts) {
        checkShape(matrix.size(), rows, columns);
        // Starts at zero because the codes are ORed in below.
        std::vector<std::uint32_t> codes(static_cast<std::size_t>(rows * tensor::packedWords(columns, 4)), 0);
        std::vector<std::uint8_t> scales(static_cast<std::size_t>(rows * groups));
        for (std::int64_t g = 0; g < rows * groups; ++g) {
            const float* group = matrix.data() + g * groupWidth;
            // For snapped values this may be one less than the exponent they were snapped with: a
            // largest value of 3.2 snaps to 3 at exponent 0, and 3 alone gives exponent -1. The
            // values stay exact, since 0.5, 1, 1.5, 2 and 3 double to 1, 2, 3, 4 and 6.
            const int exponent = groupExponent(group);
            scales[static_cast<std::size_t>(g)] = static_cast<std::uint8_t>(exponent + 127);
            for (std::int64_t i = 0; i < groupWidth; ++i) {
                const std::uint8_t code = tensor::encodeE2M1(std::ldexp(group[i], -exponent));
                const std::int64_t at = g * groupWidth + i;
                // Eight codes fill a word from the low bits up: value 37 goes to word 4, shifted
                // by 20 bits.
                codes[static_cast<std::size_t>(at / 8)] |= std::uint32_t{code} << (4 * (at % 8));
            }
        }
        // The tile must give back exactly the values it was made from.
        std::vector<float> decoded(matrix.size());
        tensor::dequantizeRows({tensor::QuantizationMode::mxfp4, static_cast<int>(groupWidth), 4, rows, columns},
                               codes.data(), scales.data(), nullptr, tensor::KernelScalar::uint8, decoded.data(),
                               tensor::KernelScalar::float32);
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            // Exact comparison is intended: 5 in a group whose largest value is 6 lies between the
            // codes 4 and 6 and is refused.
            if (decoded[i] != matrix[i]) {
                throw std::invalid_argument("value " + std::to_string(i) +
                                            " of an expert matrix is not MXFP4: " + std::to_string(matrix[i]));
            }
        }
        codes_.push_back(std::move(codes));
        scales_.push_back(std::move(scales));
    }
}

ExpertTileFormat MXFP4ExpertStack::format() const {
    ExpertTileFormat format;
    format.rowsPerTile = rows_;
    format.inFeatures = columns_;
    return format;
}

// The lent pointers refer to the stack's own vectors, so they hold only while the stack lives
// unchanged. A repeated id gets an entry for each position, and an empty request never calls
// compute.
void MXFP4ExpertStack::forEachLandedGroup(const std::vector<std::int64_t>& experts,
                                          const std::function<void(std::span<const LandedTile>)>& compute) const {
    std::vector<LandedTile> group;
    for (std::size_t i = 0; i < experts.size(); ++i) {
        if (experts[i] < 0 || experts[i] >= expertCount()) {
            throw std::out_of_range("expert " + std::to_string(experts[i]) + " of a stack of " +
                                    std::to_string(expertCount()));
        }
        const auto e = static_cast<std::size_t>(experts[i]);
        group.push_back({i, 0, codes_[e].data(), scales_[e].data(), nullptr});
    }
    if (!group.empty()) compute(group);
}

}  // namespace corvane::testing

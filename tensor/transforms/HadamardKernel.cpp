/*
 * Transforms each row in two stages that together apply the Kronecker product. A row of n values
 * is cut into m blocks of a power-of-two length, and each block gets the in-place butterfly
 * transform. For m above 1, the values at the same offset in all blocks are then combined through
 * the sign table of H_m. The scale is applied once, in the last stage that runs.
 */
#include "tensor/transforms/HadamardKernel.hpp"

#include <algorithm>
#include <vector>

#include "tensor/quantized/detail/ParallelFor.hpp"

namespace tensor {
namespace {

// Rows of H_12, H_20 and H_28: bit c set means +1 in column c.
constexpr uint32_t kH12[12] = {0xFFD, 0x554, 0xC37, 0x691, 0x0DF, 0xA45, 0x373, 0x919, 0xDC3, 0x469, 0x70F, 0x1A5};
constexpr uint32_t kH20[20] = {0x6CC21, 0xD1C42, 0xAB884, 0x5F108, 0xB6610, 0x9C83E, 0x3945D,
                               0x7289B, 0xE5117, 0xCA60F, 0xF05AC, 0xE8B58, 0xD92B1, 0xBA163,
                               0x7C2C6, 0x08592, 0x10B05, 0x2122A, 0x42074, 0x840C9};
constexpr uint32_t kH28[28] = {0x3296181, 0x6528382, 0xC854704, 0x92A8E08, 0x2751C10, 0x4CA7820, 0x994B0C0,
                               0x4B980BC, 0x9534178, 0x2A6C271, 0x54D8463, 0xA9B0847, 0x536500F, 0xA4CE01E,
                               0x7804CDA, 0xF009935, 0xE21326A, 0xC6224D5, 0x8E409AB, 0x1E81356, 0x3D0262D,
                               0x030ED66, 0x041DACD, 0x083B51B, 0x1072AB6, 0x20E15EC, 0x41C2B59, 0x81856B3};

// Any m other than 12 or 20 selects H_28, so m = 1 must be handled before coming here, as
// hadamardRows does.
const uint32_t* hadamardRowsOf(int m) {
    switch (m) {
        case 12:
            return kH12;
        case 20:
            return kH20;
        default:
            return kH28;
    }
}

// v & (v - 1) clears the lowest set bit, leaving 0 only for a single bit; v > 0 keeps out zero and
// negative values.
bool isPowerOfTwo(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

// In-place Sylvester transform of `n` (a power of two) values.
void powerOfTwoTransform(float* v, int64_t n) {
    // Each pass replaces pairs `half` apart by their sum and difference, doubling the finished
    // span. A length of 1 runs no pass and stays unchanged.
    for (int64_t half = 1; half < n; half *= 2) {
        for (int64_t base = 0; base < n; base += 2 * half) {
            for (int64_t i = base; i < base + half; ++i) {
                const float a = v[i];
                const float b = v[i + half];
                v[i] = a + b;
                v[i + half] = a - b;
            }
        }
    }
}

}  // namespace

std::optional<int> hadamardFactor(int64_t n) {
    if (isPowerOfTwo(n)) return 1;
    for (int m : {12, 20, 28}) {
        // At most one m can match, since the odd parts 3, 5 and 7 differ: 96 / 12 = 8 is accepted,
        // 36 / 12 = 3 is not.
        if (n % m == 0 && isPowerOfTwo(n / m)) return m;
    }
    return std::nullopt;
}

int hadamardEntry(int m, int r, int c) { return (hadamardRowsOf(m)[r] >> c) & 1u ? 1 : -1; }

void hadamardRows(const void* x, KernelScalar type, int64_t rows, int64_t n, float scale, void* out) {
    const int m = hadamardFactor(n).value_or(1);
    const int64_t block = n / m;
    // A task covers about 32768 values: 32 rows at n 1024, and a single row once n exceeds 16384.
    // The task count rounds up, and `last` trims the final task.
    const int64_t rowsPerTask = std::max<int64_t>(1, (int64_t{1} << 15) / n);
    const int64_t tasks = (rows + rowsPerTask - 1) / rowsPerTask;
    detail::parallelFor(tasks, [&](int64_t task) {
        std::vector<float> v(static_cast<size_t>(n));
        std::vector<float> column(static_cast<size_t>(m));
        const int64_t last = std::min(rows, (task + 1) * rowsPerTask);
        for (int64_t r = task * rowsPerTask; r < last; ++r) {
            loadScalars(x, type, r * n, n, v.data());
            for (int64_t j = 0; j < m; ++j) powerOfTwoTransform(v.data() + j * block, block);
            if (m == 1) {
                for (float& value : v) value *= scale;
            } else {
                for (float& value : v) value = roundTo(value, type);
                for (int64_t i = 0; i < block; ++i) {
                    // The column is copied first because the results overwrite the same m places
                    // in v while later rows still need the old values.
                    for (int j = 0; j < m; ++j) column[static_cast<size_t>(j)] = v[static_cast<size_t>(j * block + i)];
                    for (int row = 0; row < m; ++row) {
                        float sum = 0.0f;
                        for (int c = 0; c < m; ++c) {
                            const float value = column[static_cast<size_t>(c)];
                            sum += hadamardEntry(m, row, c) > 0 ? value : -value;
                        }
                        v[static_cast<size_t>(row * block + i)] = sum * scale;
                    }
                }
            }
            storeScalars(v.data(), n, type, out, r * n);
        }
    });
}

}  // namespace tensor

// The row-major float64 matrix every function of the DeepSeek V4.1 reference takes and returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::v41reference {

struct Matrix {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<double> values;

    static Matrix zeros(std::int64_t rows, std::int64_t cols) {
        return Matrix{rows, cols, std::vector<double>(static_cast<std::size_t>(rows * cols), 0.0)};
    }
    double at(std::int64_t row, std::int64_t col) const { return values[static_cast<std::size_t>(row * cols + col)]; }
    double& at(std::int64_t row, std::int64_t col) { return values[static_cast<std::size_t>(row * cols + col)]; }
    std::vector<double> row(std::int64_t r) const {
        return std::vector<double>(values.begin() + r * cols, values.begin() + (r + 1) * cols);
    }
};

// a · bᵀ: [a.rows, b.rows].
Matrix multiplyTransposed(const Matrix& a, const Matrix& b);

}  // namespace corvane::v41reference

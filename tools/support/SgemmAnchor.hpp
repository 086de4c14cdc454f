// OpenBLAS sgemm as the anchor of matrix-product benchmarks: out = x . w^T in float32 with as
// many threads as tensor/'s pool, run two ways (OpenBLAS's own threads, and single-threaded calls
// over column blocks on the pool, as tensor/ runs BLAS), and the machine's multiply-add rate as
// the faster of the two.
#pragma once

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "tensor/quantized/detail/ParallelFor.hpp"
#include "tools/support/Median.hpp"

namespace corvane::tools {

// x (m, k) . w (n, k)^T into out (m, n) through OpenBLAS's own threads; BLAS is left on one
// thread afterwards, as tensor/ keeps it.
inline void sgemmOpenBLASThreads(int64_t m, int64_t n, int64_t k, const float* x, const float* w, float* out) {
    openblas_set_num_threads(tensor::detail::parallelism());
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(m), static_cast<blasint>(n),
                static_cast<blasint>(k), 1.0f, x, static_cast<blasint>(k), w, static_cast<blasint>(k), 0.0f, out,
                static_cast<blasint>(n));
    openblas_set_num_threads(1);
}

// The same product as single-threaded sgemm calls over blocks of 128 columns on tensor/'s pool.
inline void sgemmPoolBlocks(int64_t m, int64_t n, int64_t k, const float* x, const float* w, float* out) {
    constexpr int64_t kColumns = 128;
    openblas_set_num_threads(1);
    tensor::detail::parallelForEach((n + kColumns - 1) / kColumns, [&](int64_t task) {
        const int64_t first = task * kColumns;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(m),
                    static_cast<blasint>(std::min(kColumns, n - first)), static_cast<blasint>(k), 1.0f, x,
                    static_cast<blasint>(k), w + first * k, static_cast<blasint>(k), 0.0f, out + first,
                    static_cast<blasint>(n));
    });
}

struct SgemmRate {
    double multiplyAddsPerSecond = 0;  // the faster way's median
    double openBLASThreadsPerSecond = 0;
    double poolBlocksPerSecond = 0;
    int64_t m = 0, n = 0, k = 0;
};

// Median rates of `runs` products of (m, k) . (n, k)^T on random values.
inline SgemmRate measureSgemmRate(int64_t m, int64_t n, int64_t k, int runs) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(m * k)), w(static_cast<size_t>(n * k)), out(static_cast<size_t>(m * n));
    for (float& v : x) v = value(rng);
    for (float& v : w) v = value(rng);
    const auto rate = [&](auto product) {
        std::vector<double> rates;
        for (int r = -1; r < runs; ++r) {
            const auto start = std::chrono::steady_clock::now();
            product(m, n, k, x.data(), w.data(), out.data());
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (r >= 0) rates.push_back(static_cast<double>(m * n * k) / seconds);
        }
        return median(rates);
    };
    SgemmRate result;
    result.m = m;
    result.n = n;
    result.k = k;
    result.openBLASThreadsPerSecond = rate(&sgemmOpenBLASThreads);
    result.poolBlocksPerSecond = rate(&sgemmPoolBlocks);
    result.multiplyAddsPerSecond = std::max(result.openBLASThreadsPerSecond, result.poolBlocksPerSecond);
    return result;
}

}  // namespace corvane::tools

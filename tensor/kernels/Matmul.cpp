#include "tensor/kernels/Matmul.hpp"

#include <cblas.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "tensor/kernels/Convert.hpp"
#include "tensor/kernels/FastFloat.hpp"
#include "tensor/kernels/Strided.hpp"
#include "tensor/memory/WorkingFloats.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace tensor::kernels {
namespace {

// A 2-D operand slice: element (r, c) at base + r * rowStride + c * colStride.
struct Matrix {
    const char* base;
    Dtype dtype;
    int64_t rows;
    int64_t cols;
    int64_t rowStride;
    int64_t colStride;

    const char* at(int64_t r, int64_t c) const {
        return base + (r * rowStride + c * colStride) * static_cast<int64_t>(dtype.size);
    }
};

// How BLAS can read a float32 matrix in place, if it can.
struct BlasView {
    bool usable = false;
    CBLAS_TRANSPOSE trans = CblasNoTrans;
    int64_t ld = 0;
};

BlasView blasView(const Matrix& m) {
    BlasView view;
    if (m.dtype != float32) return view;
    const bool rowMajor = (m.cols == 1 || m.colStride == 1) && (m.rows == 1 || m.rowStride >= m.cols);
    const bool colMajor = (m.rows == 1 || m.rowStride == 1) && (m.cols == 1 || m.colStride >= m.rows);
    if (rowMajor) {
        view = {true, CblasNoTrans,
                m.rows == 1 ? std::max<int64_t>(m.cols, 1) : std::max<int64_t>(m.rowStride, m.cols)};
    } else if (colMajor) {
        view = {true, CblasTrans, m.cols == 1 ? std::max<int64_t>(m.rows, 1) : std::max<int64_t>(m.colStride, m.rows)};
    }
    return view;
}

// BLAS runs on the calling thread only: tensor/'s own pool parallelises products (below, over
// fixed blocks of rows or columns), so that BLAS workers never spin beside the pool's threads
// after a call, and a product's rounding never depends on how many cores the machine has.
void useCallingThreadForBlas() {
    static const bool once = [] {
        openblas_set_num_threads(1);
        return true;
    }();
    (void)once;
}

// Rows (sgemm) or outputs (sgemv) per pool task: fixed, whatever the core count.
constexpr int64_t kBlasRowsPerTask = 64;
constexpr int64_t kBlasOutputsPerTask = 512;
// Products smaller than this many multiply-adds run as one call.
constexpr int64_t kBlasSplitWork = int64_t{1} << 18;

// Multiply-adds per pool task of a few rows against a half-precision matrix: a task streams about
// 64 KiB of weights, several times what handing it to a warm worker costs.
constexpr int64_t kHalfRowsSplitWork = int64_t{1} << 15;

// Calls outputs(first, count) over the blocks of N outputs of a matrix-vector product with K inputs:
// all at once when the work is small, else in blocks of kBlasOutputsPerTask on the pool. Every
// matrix-vector path splits through here, so their results stay the same bit for bit.
// When each output is a dot product of a stored row (the weights are rows of b^T), products of up
// to kBlasOutputsPerTask outputs with this many multiply-adds or more go to the pool in blocks of
// kBlasSmallOutputsPerTask: BLAS's row-dot kernel takes outputs a few at a time from the first one
// given, so these blocks give each output the bits one call over all of them gives. (Its kernel
// for columns of a row-major matrix does not: there the blocks stay as they were.)
constexpr int64_t kBlasSmallSplitWork = int64_t{1} << 15;
constexpr int64_t kBlasSmallOutputsPerTask = 128;
template <class Outputs>
void forEachOutputBlock(int64_t N, int64_t K, bool rowDots, const Outputs& outputs) {
    const bool small = rowDots && N <= kBlasOutputsPerTask;
    const bool split = small ? N > kBlasSmallOutputsPerTask && N * K >= kBlasSmallSplitWork
                             : N * K >= kBlasSplitWork && N > kBlasOutputsPerTask;
    if (!split) {
        outputs(0, N);
        return;
    }
    const int64_t block = small ? kBlasSmallOutputsPerTask : kBlasOutputsPerTask;
    const auto tasks = static_cast<size_t>((N + block - 1) / block);
    parallel_for_each(tasks, [&](size_t task) {
        const int64_t first = static_cast<int64_t>(task) * block;
        outputs(first, std::min(block, N - first));
    });
}

// Working floats of one product from 128 KiB on (the size from which the heap maps a block on its
// own, a threshold every program of the tensor library fixes at its start) come from the array
// allocator: a widened copy of an operand the size of a matrix then reuses the pages the last
// product of its size faulted in.
constexpr size_t kWorkingAllocatorBytes = size_t{128} << 10;

WorkingFloats workingFloats(size_t count) { return WorkingFloats(count, kWorkingAllocatorBytes); }

// Dense row-major float32 copy of a matrix.
WorkingFloats widen(const Matrix& m) {
    WorkingFloats dense = workingFloats(static_cast<size_t>(m.rows * m.cols));
    const ConvertFunction convert = convert_function(m.dtype, float32);
    parallel_for(static_cast<size_t>(m.rows), std::max<int64_t>(1, (int64_t{1} << 15) / std::max<int64_t>(m.cols, 1)),
                 [&](size_t begin, size_t end) {
                     for (size_t r = begin; r < end; ++r) {
                         const int64_t row = static_cast<int64_t>(r);
                         convert(m.at(row, 0), m.colStride, dense.data() + row * m.cols, static_cast<size_t>(m.cols));
                     }
                 });
    return dense;
}

// out (M, N) float32 dense = a . b.
void gemm(const Matrix& a, const Matrix& b, float* out) {
    const int64_t M = a.rows, K = a.cols, N = b.cols;
    if (M == 0 || N == 0) return;
    if (K == 0) {
        std::fill(out, out + M * N, 0.0f);
        return;
    }
    // Few rows against a half-precision or float32 matrix stored as rows of b^T:
    // one dot product per output, weights widened on the fly.
    const bool halfB = b.dtype == bfloat16 || b.dtype == float16;
    if (M <= 8 && halfB && (K == 1 || b.rowStride == 1)) {
        // Rows of a that are dense float32 already are read in place; others are widened first.
        const bool denseRows = a.dtype == float32 && (K == 1 || a.colStride == 1) && (M == 1 || a.rowStride == K);
        const WorkingFloats widened = denseRows ? WorkingFloats{} : widen(a);
        const float* x = denseRows ? reinterpret_cast<const float*>(a.base) : widened.data();
        // Each output is one dot product, so how the outputs are shared out never changes one;
        // small products stay on the calling thread, where handing them over would cost more.
        const size_t grain = M * N * K < kHalfRowsSplitWork
                                 ? static_cast<size_t>(N)
                                 : std::max<size_t>(16, static_cast<size_t>(kHalfRowsSplitWork / (M * K)));
        const auto rows = b.dtype == bfloat16 ? fast::dot_bf16_rows : fast::dot_f16_rows;
        const auto stride = static_cast<ptrdiff_t>(b.colStride);
        parallel_for(static_cast<size_t>(N), grain, [&](size_t begin, size_t end) {
            const auto* first = reinterpret_cast<const uint16_t*>(b.at(0, static_cast<int64_t>(begin)));
            for (int64_t m = 0; m < M; ++m) {
                rows(x + m * K, first, stride, static_cast<size_t>(K), end - begin, out + m * N + begin);
            }
        });
        return;
    }
    if (M <= 8 && b.dtype == bfloat16 && b.colStride == 1) {
        const WorkingFloats widened = widen(a);
        const float* x = widened.data();
        parallel_for(static_cast<size_t>(N), 256, [&](size_t begin, size_t end) {
            const size_t width = end - begin;
            for (int64_t m = 0; m < M; ++m) {
                float* target = out + m * N + static_cast<int64_t>(begin);
                std::fill(target, target + width, 0.0f);
                for (int64_t k = 0; k < K; ++k) {
                    const auto* row = reinterpret_cast<const uint16_t*>(b.at(k, static_cast<int64_t>(begin)));
                    fast::axpy_bf16(x[m * K + k], row, target, width);
                }
            }
        });
        return;
    }
    if (M == 1 && a.dtype == float32 && b.dtype == float32 && a.colStride > 0) {
        // A row times a matrix: BLAS's matrix-vector product reads b once, in parallel.
        const BlasView bv = blasView(b);
        if (bv.usable) {
            useCallingThreadForBlas();
            const auto* x = reinterpret_cast<const float*>(a.base);
            const auto* w = reinterpret_cast<const float*>(b.base);
            // Outputs [first, first + count): columns of b, which is K x N (rows of b^T).
            const auto outputs = [&](int64_t first, int64_t count) {
                if (bv.trans == CblasNoTrans) {
                    cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<blasint>(K), static_cast<blasint>(count), 1.0f,
                                w + first, static_cast<blasint>(bv.ld), x, static_cast<blasint>(a.colStride), 0.0f,
                                out + first, 1);
                } else {
                    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(count), static_cast<blasint>(K), 1.0f,
                                w + first * bv.ld, static_cast<blasint>(bv.ld), x, static_cast<blasint>(a.colStride),
                                0.0f, out + first, 1);
                }
            };
            forEachOutputBlock(N, K, bv.trans == CblasTrans, outputs);
            return;
        }
    }
    WorkingFloats aDense, bDense;
    BlasView av = blasView(a);
    BlasView bv = blasView(b);
    const float* ap = reinterpret_cast<const float*>(a.base);
    const float* bp = reinterpret_cast<const float*>(b.base);
    if (!av.usable) {
        aDense = widen(a);
        ap = aDense.data();
        av = {true, CblasNoTrans, K};
    }
    if (!bv.usable) {
        bDense = widen(b);
        bp = bDense.data();
        bv = {true, CblasNoTrans, N};
    }
    useCallingThreadForBlas();
    // Rows [first, first + count) of a . b; op(a)'s rows are stored rows, or columns when
    // a is read transposed.
    const auto rows = [&](int64_t first, int64_t count) {
        const float* rowsOfA = av.trans == CblasNoTrans ? ap + first * av.ld : ap + first;
        cblas_sgemm(CblasRowMajor, av.trans, bv.trans, static_cast<blasint>(count), static_cast<blasint>(N),
                    static_cast<blasint>(K), 1.0f, rowsOfA, static_cast<blasint>(av.ld), bp,
                    static_cast<blasint>(bv.ld), 0.0f, out + first * N, static_cast<blasint>(N));
    };
    if (M * N * K < kBlasSplitWork || M <= kBlasRowsPerTask) {
        rows(0, M);
        return;
    }
    const auto tasks = static_cast<size_t>((M + kBlasRowsPerTask - 1) / kBlasRowsPerTask);
    parallel_for_each(tasks, [&](size_t task) {
        const int64_t first = static_cast<int64_t>(task) * kBlasRowsPerTask;
        rows(first, std::min(kBlasRowsPerTask, M - first));
    });
}

// Largest scratch a thread keeps between products (4 MiB); larger requests are freed after use.
constexpr size_t kKeptScratchFloats = size_t{1} << 20;

// Page-aligned float32 scratch of one thread, grown on demand: the rows a matrix-vector task
// widens live here, where the float32 copy of a whole matrix would otherwise sit, at the same
// alignment within a page. `spare` holds a request above the kept size until the next call.
float* threadScratch(size_t floats, std::unique_ptr<float, decltype(&std::free)>& spare) {
    struct Scratch {
        std::unique_ptr<float, decltype(&std::free)> data{nullptr, &std::free};
        size_t capacity = 0;
    };
    thread_local Scratch scratch;
    if (floats > kKeptScratchFloats) {
        void* raw = nullptr;
        if (posix_memalign(&raw, 4096, floats * sizeof(float)) != 0 || raw == nullptr) throw std::bad_alloc();
        spare.reset(static_cast<float*>(raw));
        return spare.get();
    }
    if (scratch.capacity < floats) {
        void* raw = nullptr;
        if (posix_memalign(&raw, 4096, floats * sizeof(float)) != 0 || raw == nullptr) throw std::bad_alloc();
        scratch.data.reset(static_cast<float*>(raw));
        scratch.capacity = floats;
    }
    return scratch.data.get();
}

}  // namespace

void matmulTransposedWidened(const array& a, const array& w, array& out) {
    out.set_data(allocator::malloc(out.nbytes()));
    if (out.size() == 0) return;
    const int64_t M = a.shape()[0];
    const int64_t K = a.shape()[1];
    const int64_t N = w.shape()[0];
    const Matrix left{static_cast<const char*>(a.desc().dataPtr), a.dtype(), M, K, a.strides()[0], a.strides()[1]};
    const ConvertFunction convert = convert_function(w.dtype(), float32);
    const auto* wBase = static_cast<const char*>(w.desc().dataPtr);
    const auto wItem = static_cast<int64_t>(w.itemsize());
    const int64_t wRowStride = w.strides()[0];
    const int64_t wColStride = w.strides()[1];
    // Rows [first, first + count) of w as dense float32 rows of K values at dst.
    const auto widenRows = [&](int64_t first, int64_t count, float* dst) {
        for (int64_t r = 0; r < count; ++r) {
            convert(wBase + (first + r) * wRowStride * wItem, wColStride, dst + r * K, static_cast<size_t>(K));
        }
    };
    auto* target = out.data<float>();
    // A row against a matrix: the same matrix-vector calls over the same blocks of outputs as
    // the product with the widened matrix (read transposed, leading dimension K), each block
    // widened into this thread's scratch just before its call.
    if (M == 1 && N > 1 && K > 1 && a.dtype() == float32 && left.colStride > 0) {
        useCallingThreadForBlas();
        const auto* x = reinterpret_cast<const float*>(left.base);
        const auto outputs = [&](int64_t first, int64_t count) {
            std::unique_ptr<float, decltype(&std::free)> spare{nullptr, &std::free};
            float* rows = threadScratch(static_cast<size_t>(count * K), spare);
            widenRows(first, count, rows);
            cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(count), static_cast<blasint>(K), 1.0f, rows,
                        static_cast<blasint>(K), x, static_cast<blasint>(left.colStride), 0.0f, target + first, 1);
        };
        forEachOutputBlock(N, K, true, outputs);
        return;
    }
    // Otherwise the widened matrix itself, laid out as a dense [N, K] copy read transposed.
    const WorkingFloats dense = workingFloats(static_cast<size_t>(N * K));
    parallel_for(static_cast<size_t>(N), std::max<int64_t>(1, (int64_t{1} << 15) / std::max<int64_t>(K, 1)),
                 [&](size_t begin, size_t end) {
                     widenRows(static_cast<int64_t>(begin), static_cast<int64_t>(end - begin),
                               dense.data() + static_cast<int64_t>(begin) * K);
                 });
    const Matrix right{reinterpret_cast<const char*>(dense.data()), float32, K, N, 1, K};
    gemm(left, right, target);
}

void matmulFloat32(const float* a, int64_t M, int64_t K, int64_t aRowStride, int64_t aColStride, const float* b,
                   int64_t N, int64_t bRowStride, int64_t bColStride, float* out) {
    const Matrix left{reinterpret_cast<const char*>(a), float32, M, K, aRowStride, aColStride};
    const Matrix right{reinterpret_cast<const char*>(b), float32, K, N, bRowStride, bColStride};
    gemm(left, right, out);
}

void matmul(const array& a, const array& b, array& out) {
    out.set_data(allocator::malloc(out.nbytes()));
    if (out.size() == 0) return;
    const int nd = out.ndim();
    const int64_t M = out.shape()[static_cast<size_t>(nd - 2)];
    const int64_t N = out.shape()[static_cast<size_t>(nd - 1)];
    const int64_t K = a.shape()[static_cast<size_t>(nd - 1)];
    const size_t matrix = static_cast<size_t>(M * N);
    const size_t batches = out.size() / matrix;
    Shape batchShape(out.shape().begin(), out.shape().end() - 2);
    Strides aBatch(a.strides().begin(), a.strides().end() - 2);
    Strides bBatch(b.strides().begin(), b.strides().end() - 2);
    const StridedLayout layout = collapse(batchShape, {aBatch, bBatch});
    const bool direct = out.dtype() == float32;
    const WorkingFloats staging = workingFloats(direct ? 0 : matrix);
    const ConvertFunction toOut = convert_function(float32, out.dtype());
    char* outBase = out.data<char>();
    for_each_run(layout, 0, batches, [&](const int64_t* offsets, size_t count, size_t position) {
        for (size_t i = 0; i < count; ++i) {
            const int64_t step = static_cast<int64_t>(i);
            const Matrix left{static_cast<const char*>(a.desc().dataPtr) +
                                  (offsets[0] + step * inner_stride(layout, 0)) * static_cast<int64_t>(a.itemsize()),
                              a.dtype(),
                              M,
                              K,
                              a.strides()[static_cast<size_t>(nd - 2)],
                              a.strides()[static_cast<size_t>(nd - 1)]};
            const Matrix right{static_cast<const char*>(b.desc().dataPtr) +
                                   (offsets[1] + step * inner_stride(layout, 1)) * static_cast<int64_t>(b.itemsize()),
                               b.dtype(),
                               K,
                               N,
                               b.strides()[static_cast<size_t>(nd - 2)],
                               b.strides()[static_cast<size_t>(nd - 1)]};
            char* target = outBase + (position + i) * matrix * out.itemsize();
            if (direct) {
                gemm(left, right, reinterpret_cast<float*>(target));
            } else {
                gemm(left, right, staging.data());
                toOut(staging.data(), 1, target, matrix);
            }
        }
    });
}

}  // namespace tensor::kernels

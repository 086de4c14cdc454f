/*
 * Checks matrix products and einsum in two ways: against naive double-precision loops within a
 * tolerance, and bit for bit against single dot products, single BLAS calls or the same product
 * spelled differently. Operands are random HostArrays, which pair an array with its values read
 * back as doubles for the reference loops. Generators have fixed seeds, so a failure repeats as
 * long as the order of draws stays the same. The cache test also watches the allocator's figures
 * and has to put the process-wide cache limit back.
 */
#include <cblas.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>

#include "tensor/core/Half.hpp"
#include "tensor/kernels/FastFloat.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tests/TestSupport.hpp"

namespace tensor {
namespace {

using testing::values;

// Dense row-major host copy of random values, and the array holding them.
struct HostArray {
    Shape shape;
    std::vector<double> data;  // values as stored (after rounding to the dtype)
    array value;
};

// Draws float32 values, casts them, then reads them back from the cast array. The reference thus
// starts from the rounded numbers, and rounding to bfloat16 or float16 on input never counts as an
// error of the product. The generator is advanced by each call, so inserting or reordering calls
// changes all later operands.
HostArray randomArray(const Shape& shape, Dtype dtype, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> host(shape_size(shape));
    for (float& v : host) v = dist(rng);
    array a = astype(array(host.data(), shape, float32), dtype);
    return {shape, values(a), a};
}

// Folds the index from the outermost axis inwards: shape {2,3,4} with index {1,2,3} goes 1, 1*3+2
// = 5, 5*4+3 = 23. An empty shape gives 0, which the scalar outputs of referenceEinsum rely on.
// Indices must already be in range and not negative; nothing is checked here.
size_t flatIndex(const Shape& shape, const std::vector<int64_t>& index) {
    size_t flat = 0;
    for (size_t i = 0; i < shape.size(); ++i)
        flat = flat * static_cast<size_t>(shape[i]) + static_cast<size_t>(index[i]);
    return flat;
}

// Naive double-precision matmul with NumPy batching of both operands (at least 2-D).
std::vector<double> referenceMatmul(const HostArray& a, const HostArray& b, Shape& outShape) {
    const size_t na = a.shape.size(), nb = b.shape.size();
    const int64_t M = a.shape[na - 2], K = a.shape[na - 1], N = b.shape[nb - 1];
    // Unsigned arithmetic: with a 1-D operand the subtractions of 2 here and below would wrap
    // around.
    const size_t batchDims = std::max(na, nb) - 2;
    Shape batch(batchDims);
    for (size_t i = 0; i < batchDims; ++i) {
        // Batch axes are aligned at the right and missing leading ones count as 1. For {2,1,5,3}
        // and {4,3,6}, a contributes 2,1 and b contributes 1,4, giving the batch {2,4}. Taking the
        // larger size is only right for shapes that do broadcast.
        const int32_t x = i + (na - 2) >= batchDims ? a.shape[i + (na - 2) - batchDims] : 1;
        const int32_t y = i + (nb - 2) >= batchDims ? b.shape[i + (nb - 2) - batchDims] : 1;
        batch[i] = std::max(x, y);
    }
    outShape = batch;
    outShape.push_back(static_cast<int32_t>(M));
    outShape.push_back(static_cast<int32_t>(N));
    std::vector<double> out(shape_size(outShape));
    std::vector<int64_t> bi(batchDims, 0);
    const size_t batches = shape_size(batch);
    for (size_t flat = 0; flat < batches; ++flat) {
        size_t rest = flat;
        // Splits the flat batch number into one index per axis, last axis fastest: 6 in a batch of
        // {2,4} gives 6 % 4 = 2, then 1 % 2 = 1, so {1,2}.
        for (size_t d = batchDims; d-- > 0;) {
            bi[d] = static_cast<int64_t>(rest % static_cast<size_t>(batch[d]));
            rest /= static_cast<size_t>(batch[d]);
        }
        auto indexFor = [&](const HostArray& x, int64_t r, int64_t c) {
            const size_t n = x.shape.size();
            std::vector<int64_t> idx(n);
            for (size_t d = 0; d + 2 < n; ++d) {
                // The operand's axis d sits this far to the right among the broadcast axes. An
                // axis of size 1 is read at 0 for every batch.
                const size_t bd = d + batchDims - (n - 2);
                idx[d] = x.shape[d] == 1 ? 0 : bi[bd];
            }
            idx[n - 2] = r;
            idx[n - 1] = c;
            return flatIndex(x.shape, idx);
        };
        for (int64_t m = 0; m < M; ++m) {
            for (int64_t n = 0; n < N; ++n) {
                // With K = 0 the sum stays 0, so the {4,0} by {0,3} row expects a 4 by 3 matrix of
                // zeros.
                double acc = 0;
                for (int64_t k = 0; k < K; ++k) acc += a.data[indexFor(a, m, k)] * b.data[indexFor(b, k, n)];
                out[flat * static_cast<size_t>(M * N) + static_cast<size_t>(m * N + n)] = acc;
            }
        }
    }
    return out;
}

// The allowed error is absolute near zero and relative for large values: at 1e-5 an expected 3 may
// be off by 4e-5. The size check is fatal because the loop indexes both vectors. A fatal failure
// leaves only this helper; the calling test goes on.
void expectClose(const std::vector<double>& got, const std::vector<double>& expected, double tolerance) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], expected[i], tolerance * (1 + std::fabs(expected[i]))) << "at " << i;
    }
}

TEST(Matmul, RandomShapesAgainstDoubleReference) {
    std::mt19937 rng(7);
    struct Row {
        Shape a, b;
        Dtype da, db;
    };
    // The empty inner dimension is included because its result has elements although neither
    // operand has any.
    const Row rows[] = {
        {{5, 7}, {7, 3}, float32, float32},          {{1, 64}, {64, 33}, float32, float32},
        {{2, 1, 5, 3}, {4, 3, 6}, float32, float32},  // batch broadcasting
        {{3, 4, 5}, {5, 2}, float32, float32},        // only a batched
        {{4, 6}, {3, 6, 2}, float32, float32},        // only b batched
        {{3, 40}, {40, 17}, bfloat16, bfloat16},     {{2, 9}, {9, 5}, float16, float32},
        {{4, 0}, {0, 3}, float32, float32},
    };
    for (const Row& row : rows) {
        HostArray a = randomArray(row.a, row.da, rng);
        HostArray b = randomArray(row.b, row.db, rng);
        Shape outShape;
        const std::vector<double> expected = referenceMatmul(a, b, outShape);
        array product = matmul(a.value, b.value);
        EXPECT_EQ(product.shape(), outShape);
        EXPECT_EQ(product.dtype(), promote_types(row.da, row.db));
        // bfloat16 keeps 8 significant bits, so storing a result near 1 can move it by about
        // 0.004. The tight bound would reject correct products there.
        const double tolerance = product.dtype() == float32 ? 1e-5 : 1e-2;
        expectClose(values(product), expected, tolerance);
    }
}

TEST(Matmul, TransposedAndBfloat16WeightViews) {
    std::mt19937 rng(11);
    // x (M, K) float32 times w^T with w (N, K) bfloat16: the decode-path product.
    for (int M : {1, 3, 8, 20}) {
        HostArray x = randomArray({M, 96}, float32, rng);
        HostArray w = randomArray({50, 96}, bfloat16, rng);
        // The array is a transposed view, while the host copy is filled by the loops below. The
        // reference therefore doesn't depend on the library's own transpose.
        HostArray wt{{96, 50}, {}, transpose(w.value)};
        wt.data.resize(96 * 50);
        for (int k = 0; k < 96; ++k) {
            for (int n = 0; n < 50; ++n)
                wt.data[static_cast<size_t>(k) * 50 + static_cast<size_t>(n)] =
                    w.data[static_cast<size_t>(n) * 96 + static_cast<size_t>(k)];
        }
        Shape outShape;
        // The reference is needed once for three products below, all of which have the numbers of
        // wt.
        const std::vector<double> expected = referenceMatmul(x, wt, outShape);
        array product = matmul(x.value, wt.value);
        EXPECT_EQ(product.dtype(), float32);
        // The tight tolerance holds despite bfloat16 weights: they were rounded before the
        // reference read them, and the product itself is float32.
        expectClose(values(product), expected, 1e-5);
        // Row-major bfloat16 (K, N) weights, and float32 transposed operands through BLAS.
        HostArray dense = randomArray({96, 50}, bfloat16, rng);
        expectClose(values(matmul(x.value, dense.value)), referenceMatmul(x, dense, outShape), 1e-5);
        // Here the cast is applied to the transposed view, on the next line the transpose is
        // applied to the cast weights. The numbers are equal, only the way the operand is built
        // differs.
        expectClose(values(matmul(x.value, astype(wt.value, float32))), expected, 1e-5);
        expectClose(values(matmul(x.value, transpose(astype(w.value, float32)))), expected, 1e-5);
    }
}

// Float32 bit patterns of an array's values.
std::vector<uint32_t> floatBits(const array& a) {
    std::vector<uint32_t> bits;
    // values() hands out doubles; a float32 widened to double and narrowed again is unchanged, so
    // these are the array's own bits. Comparing bits also tells 0.0 from -0.0, which comparing
    // floats would not.
    for (const double v : values(a)) bits.push_back(std::bit_cast<uint32_t>(static_cast<float>(v)));
    return bits;
}

// A few rows against half-precision weights: dense float32 rows are read where they lie, any
// other rows (a column-major view, columns sliced from wider rows) are widened first; the bits
// are the same.
TEST(Matmul, RowsReadInPlaceAndRowsWidenedGiveTheSameBits) {
    std::mt19937 rng(23);
    for (const Dtype weights : {bfloat16, float16}) {
        for (int M : {1, 3, 8}) {
            HostArray x = randomArray({M, 96}, float32, rng);
            HostArray w = randomArray({40, 64}, weights, rng);
            const array wt = transpose(w.value);
            // Columns 16 to 79 of 96: the 64 that match the weights' K, while successive rows
            // still lie 96 floats apart.
            const array columns = slice(x.value, {0, 16}, {M, 80});
            // contiguous packs the sliced rows densely, which makes this the in-place case that
            // the other two layouts are measured against.
            const std::vector<uint32_t> inPlace = floatBits(matmul(contiguous(columns), wt));
            EXPECT_EQ(floatBits(matmul(columns, wt)), inPlace) << "sliced, M " << M;
            // Packing the transpose and transposing back keeps the values but puts neighbours in a
            // row M floats apart. With M = 1 they still touch, so only M = 3 and 8 are truly
            // column-major.
            const array columnMajor = transpose(contiguous(transpose(columns)));
            EXPECT_EQ(floatBits(matmul(columnMajor, wt)), inPlace) << "column-major, M " << M;
        }
    }
}

// The rows kernel is dot_bf16 / dot_f16 row by row, bit for bit: pairs of rows, the odd row after
// them, lengths with and without vector tails, rows packed or spaced apart or read backwards.
TEST(FastDot, HalfRowsEqualOneDotPerRow) {
    struct Case {
        size_t n;
        size_t rows;
        ptrdiff_t gap;  // row stride minus n; rows read from the last one back when negative
    };
    // The first case has n = 0, where the rows kernel must still write what the single dot returns
    // for no elements.
    const Case cases[] = {{0, 3, 0},  {1, 1, 0},   {7, 2, 1},    {8, 5, 0},
                          {33, 4, 3}, {128, 9, 0}, {1000, 2, 5}, {64, 3, -1}};
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    for (const bool brain : {true, false}) {
        for (const Case& c : cases) {
            // The distance between rows grows with the gap whatever its sign: {33, 4, 3} uses 36,
            // {64, 3, -1} uses 65.
            const size_t stride = c.n + static_cast<size_t>(std::abs(c.gap));
            std::vector<float> x(c.n);
            for (float& v : x) v = dist(rng);
            // At least one element is kept so that data() has storage behind it when n is 0.
            std::vector<uint16_t> weights(std::max<size_t>(1, stride * c.rows));
            for (uint16_t& w : weights) w = brain ? float_to_bfloat_bits(dist(rng)) : float_to_half_bits(dist(rng));
            // For a backward walk the first row is the last one stored. With stride 65 and 3 rows
            // it starts at 130 and goes on to 65 and 0, so the kernel never steps before the
            // buffer.
            const uint16_t* first = c.gap < 0 ? weights.data() + stride * (c.rows - 1) : weights.data();
            const ptrdiff_t rowStride = c.gap < 0 ? -static_cast<ptrdiff_t>(stride) : static_cast<ptrdiff_t>(stride);
            // The fill value makes an output that the kernel leaves unwritten stand out against
            // the single dot.
            std::vector<float> out(c.rows, 42.0f);
            (brain ? kernels::fast::dot_bf16_rows : kernels::fast::dot_f16_rows)(x.data(), first, rowStride, c.n,
                                                                                 c.rows, out.data());
            for (size_t r = 0; r < c.rows; ++r) {
                // The same signed step the kernel is given, so row r means the same weights on
                // both sides.
                const uint16_t* row = first + static_cast<ptrdiff_t>(r) * rowStride;
                const float one =
                    brain ? kernels::fast::dot_bf16(x.data(), row, c.n) : kernels::fast::dot_f16(x.data(), row, c.n);
                // Compared as bits, because the rows kernel must add in the same order as the
                // single dot; a merely close sum would hide a different order.
                EXPECT_EQ(std::bit_cast<uint32_t>(out[r]), std::bit_cast<uint32_t>(one))
                    << (brain ? "bfloat16" : "float16") << " n " << c.n << " row " << r;
            }
        }
    }
}

// A few rows against transposed half-precision weights large enough to be shared out over the
// pool: every output is still the one dot product of its row and column.
TEST(Matmul, SharedOutRowsAgainstHalfWeightsAreOneDotProductEach) {
    std::mt19937 rng(31);
    struct Case {
        int M, N, K;
    };
    for (const Dtype dtype : {bfloat16, float16}) {
        // Varies which size dominates: many outputs for one row, few long columns with an odd
        // count, and eight rows with a K of 96.
        for (const Case c : {Case{1, 1024, 128}, Case{3, 129, 1024}, Case{8, 300, 96}}) {
            HostArray x = randomArray({c.M, c.K}, float32, rng);
            HostArray w = randomArray({c.N, c.K}, dtype, rng);
            const array product = matmul(x.value, transpose(w.value));
            const std::vector<uint32_t> bits = floatBits(product);
            ASSERT_EQ(bits.size(), static_cast<size_t>(c.M) * static_cast<size_t>(c.N));
            const array xs = contiguous(x.value);
            const array ws = contiguous(w.value);
            // data() needs evaluated arrays, and the pointer arithmetic below needs dense rows,
            // hence contiguous and then eval.
            eval({xs, ws});
            const float* xp = xs.data<float>();
            const auto* wp = ws.data<uint16_t>();
            for (int m = 0; m < c.M; ++m) {
                for (int n = 0; n < c.N; ++n) {
                    const float* row = xp + static_cast<ptrdiff_t>(m) * c.K;
                    // Column n of the transposed weights is row n of w, which lies dense in
                    // memory, so one plain dot covers it.
                    const uint16_t* col = wp + static_cast<ptrdiff_t>(n) * c.K;
                    const auto k = static_cast<size_t>(c.K);
                    const float one =
                        dtype == bfloat16 ? kernels::fast::dot_bf16(row, col, k) : kernels::fast::dot_f16(row, col, k);
                    // Fatal, so that a broken kernel reports its first wrong output rather than up
                    // to 2400 of them.
                    ASSERT_EQ(bits[static_cast<size_t>(m * c.N + n)], std::bit_cast<uint32_t>(one))
                        << "M " << c.M << " N " << c.N << " output " << m << "," << n;
                }
            }
        }
    }
}

// A row against float32 weights stored as rows of w^T, shared out over the pool in blocks of
// outputs: each output has the bits of one BLAS call over every output, for output counts that
// fill the blocks or leave a short last one, and through the widened-weights path.
TEST(Matmul, OneRowSharedOutMatchesOneBlasCall) {
    struct Case {
        int N, K;
    };
    std::mt19937 rng(41);
    for (const Case c : {Case{448, 128}, Case{200, 300}, Case{70, 1024}, Case{511, 96}, Case{1500, 200}}) {
        HostArray x = randomArray({1, c.K}, float32, rng);
        HostArray w = randomArray({c.N, c.K}, float32, rng);  // rows of w^T
        const array xs = contiguous(x.value);
        const array ws = contiguous(w.value);
        eval({xs, ws});
        std::vector<float> rowsCall(static_cast<size_t>(c.N));
        // One row times w^T equals w times that row as a column, so a single matrix-vector call
        // over N rows of length K gives every output. With beta at 0 the previous contents of the
        // result don't matter.
        cblas_sgemv(CblasRowMajor, CblasNoTrans, c.N, c.K, 1.0f, ws.data<float>(), c.K, xs.data<float>(), 1, 0.0f,
                    rowsCall.data(), 1);
        const auto bitsOf = [](const std::vector<float>& v) {
            std::vector<uint32_t> bits;
            for (const float f : v) bits.push_back(std::bit_cast<uint32_t>(f));
            return bits;
        };
        EXPECT_EQ(floatBits(matmul(x.value, transpose(w.value))), bitsOf(rowsCall)) << "w^T rows, N " << c.N;
        // bfloat16 weights widened a block at a time, against one call over the widened matrix.
        const array half = astype(w.value, bfloat16);
        // Widened from `half`, not taken from w.value: the rounding to bfloat16 has changed the
        // numbers, and the product below sees the rounded ones.
        const array widened = contiguous(astype(half, float32));
        eval({widened});
        std::vector<float> widenedCall(static_cast<size_t>(c.N));
        cblas_sgemv(CblasRowMajor, CblasNoTrans, c.N, c.K, 1.0f, widened.data<float>(), c.K, xs.data<float>(), 1, 0.0f,
                    widenedCall.data(), 1);
        // Takes the weights as (N, K) and transposes them itself, unlike the matmul above, which
        // is given the transposed view.
        EXPECT_EQ(floatBits(matmul_transposed_widened(x.value, half)), bitsOf(widenedCall)) << "widened, N " << c.N;
    }
}

TEST(Matmul, TransposedWidenedMatchesWidenedProductBitForBit) {
    struct Case {
        const char* name;
        int32_t M, N, K;
        Dtype dtype;
        int32_t rowOffset;      // w is rows [offset, offset + N) of a taller table
        bool transposedSource;  // w is the transpose of a (K, N) array, not row-contiguous
    };
    const Case cases[] = {
        {"one row, many blocks of outputs with a partial last", 1, 4100, 512, bfloat16, 0, false},
        {"one row, a row slice of a taller table", 1, 1536, 256, bfloat16, 700, false},
        {"one row, a single matrix-vector call", 1, 300, 96, bfloat16, 0, false},
        {"one row, blocks wider than the kept scratch", 1, 1100, 2560, bfloat16, 0, false},
        {"one row, float16 weights", 1, 2048, 160, float16, 0, false},
        {"one row, float32 weights", 1, 1030, 256, float32, 0, false},
        {"one row, a transposed weight view", 1, 700, 64, bfloat16, 0, true},
        {"one output", 1, 1, 96, bfloat16, 0, false},
        {"several rows", 5, 900, 128, bfloat16, 0, false},
    };
    std::mt19937 rng(23);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostArray x = randomArray({c.M, c.K}, float32, rng);
        // Both branches yield an (N, K) matrix. The first draws (K, N) and transposes it, so its
        // rows aren't contiguous; the second cuts N rows out of a table of rowOffset + N, for
        // instance rows 700 to 2235 of 2236.
        const array w = c.transposedSource ? transpose(randomArray({c.K, c.N}, c.dtype, rng).value)
                                           : slice(randomArray({c.rowOffset + c.N, c.K}, c.dtype, rng).value,
                                                   {c.rowOffset, 0}, {c.rowOffset + c.N, c.K});
        const array fused = matmul_transposed_widened(x.value, w);
        EXPECT_EQ(fused.dtype(), float32);
        EXPECT_EQ(fused.shape(), (Shape{c.M, c.N}));
        // The expected bits come from the same product in separate steps: widen all of w,
        // transpose, multiply. Any difference in how the fused form splits its work must not reach
        // the result.
        EXPECT_EQ(floatBits(fused), floatBits(matmul(x.value, transpose(astype(w, float32)))));
    }
    testing::expect_argument_errors({
        {[] {
             matmul_transposed_widened(zeros({1, 4}), zeros({3, 5}, bfloat16));
         },
         "[matmul_transposed_widened] Inputs must be matrices (M, K) and (N, K); got (1,4) and (3,5)."},
        {[] {
             // The shapes agree here (K is 4 on both sides), so the dtype of the row input is the
             // only thing left to refuse.
             matmul_transposed_widened(zeros({1, 4}, bfloat16), zeros({3, 4}, bfloat16));
         },
         "[matmul_transposed_widened] The row input must be float32 and the matrix floating; got bfloat16 and "
         "bfloat16."},
    });
}

// Many rows against half-precision weights widen a float32 copy of the matrix for each product:
// that copy (the size of the matrix) comes from the array allocator and goes back to its cache, so
// the products after it reuse its pages (no growth of the cache, nothing left active) rather than
// faulting in a fresh mapping each; with the cache off it is freed. The bits never change.
TEST(Matmul, ManyRowsReuseTheCachedWidenedCopyOfTheirWeights) {
    std::mt19937 rng(29);
    const HostArray x = randomArray({70, 256}, float32, rng);
    const array w = randomArray({300, 256}, bfloat16, rng).value;        // 300 KiB widened
    // Also 76800 elements, so both widened copies take 307200 bytes and one cached buffer is large
    // enough for either.
    const array columns = randomArray({256, 300}, bfloat16, rng).value;  // widened as b (K, N)
    // A limit of 1 GiB keeps the cache from dropping buffers for lack of room, which would upset
    // the equal figures checked below.
    const size_t previousLimit = set_cache_limit(size_t{1} << 30);
    // Starts from an empty cache, so what is measured next was put there by the two products that
    // follow.
    clear_cache();
    const std::vector<uint32_t> fused = floatBits(matmul_transposed_widened(x.value, w));
    const std::vector<uint32_t> widened = floatBits(matmul(x.value, columns));
    const size_t cached = get_cache_memory();
    EXPECT_GE(cached, size_t{300 * 256} * sizeof(float)) << "the widened copy went back to the cache";
    for (int again = 0; again < 3; ++again) {
        // Taken anew in each round. The products are temporaries that are gone by the time the
        // figure is compared, so anything extra was left behind by the multiplication.
        const size_t active = get_active_memory();
        EXPECT_EQ(floatBits(matmul_transposed_widened(x.value, w)), fused);
        EXPECT_EQ(floatBits(matmul(x.value, columns)), widened);
        // Equality checks both directions: a fresh allocation would make the cache grow once
        // released, and a copy not handed back would make it shrink.
        EXPECT_EQ(get_cache_memory(), cached) << "a product of the same shape reuses the cached copy";
        EXPECT_EQ(get_active_memory(), active);
    }
    // The limit goes to 0 before the clearing, so nothing released afterwards can be kept.
    set_cache_limit(0);
    clear_cache();
    EXPECT_EQ(floatBits(matmul_transposed_widened(x.value, w)), fused);
    EXPECT_EQ(get_cache_memory(), 0u) << "with no cache the copy is freed";
    // The limit outlives this test. The checks above are all non-fatal, so a mismatch doesn't skip
    // this line.
    set_cache_limit(previousLimit);
}

TEST(Matmul, OneDimensionalOperandsAndErrors) {
    array v = array({1.0f, 2.0f, 3.0f});
    array m = reshape(astype(arange(6), float32), {3, 2});
    EXPECT_EQ(matmul(v, v).shape(), Shape{});
    EXPECT_EQ(values(matmul(v, v))[0], 14.0);
    // The rows of m are {0,1}, {2,3}, {4,5}: 1*0 + 2*2 + 3*4 = 16 and 1*1 + 2*3 + 3*5 = 22.
    EXPECT_EQ(values(matmul(v, m)), (std::vector<double>{16, 22}));
    EXPECT_EQ(matmul(transpose(m), v).shape(), (Shape{2}));
    // A vector on the right acts as a column and on the left as a row, for each batch; the axis
    // added for it is dropped from the result.
    EXPECT_EQ(matmul(zeros({4, 2, 3}), v).shape(), (Shape{4, 2}));
    EXPECT_EQ(matmul(v, zeros({4, 3, 5})).shape(), (Shape{4, 5}));
    testing::expect_argument_errors({
        {[] { matmul(array(1.0f, float32), zeros({2})); },
         "[matmul] Got 0 dimension input. Inputs must have at least one dimension."},
        {[] {
             matmul(zeros({2, 3}), zeros({4, 5}));
         },
         "[matmul] Last dimension of first input with shape (2,3) must match second to last dimension of second "
         "input with shape (4,5)."},
        {[] {
             matmul(zeros({2, 2}, int32), zeros({2, 2}, int32));
         },
         "[matmul] Only inexact types are supported but int32 and int32 were provided which results in int32, which "
         "is not a floating point type."},
    });
}

// Naive einsum over explicit subscripts (no ellipsis) in double precision.
std::vector<double> referenceEinsum(const std::string& inputs, const std::string& output,
                                    const std::vector<HostArray>& operands, Shape& outShape) {
    std::map<char, int32_t> sizes;
    std::vector<std::string> subs;
    size_t start = 0;
    for (;;) {
        const size_t comma = inputs.find(',', start);
        // For the last operand comma is npos; the count is then far too large and substr stops at
        // the end of the string.
        subs.push_back(inputs.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    for (size_t k = 0; k < subs.size(); ++k) {
        for (size_t i = 0; i < subs[k].size(); ++i) {
            // A letter not seen before starts at 0. Taking the maximum lets an axis of size 1
            // broadcast: in "ij,ij" with {3,4} and {1,4}, i becomes 3.
            sizes[subs[k][i]] = std::max(sizes[subs[k][i]], operands[k].shape[i]);
        }
    }
    std::string letters;
    for (const auto& [c, n] : sizes) letters += c;
    outShape.clear();
    for (char c : output) outShape.push_back(sizes[c]);
    std::vector<double> out(shape_size(outShape), 0.0);
    std::map<char, int64_t> at;
    // Runs one nested loop per letter, whether or not the letter is in the output. Each full
    // assignment multiplies one element of every operand and adds it to its output cell, so
    // letters absent from the output are summed simply because their assignments share a cell.
    std::function<void(size_t)> loop = [&](size_t depth) {
        if (depth == letters.size()) {
            double product = 1;
            for (size_t k = 0; k < subs.size(); ++k) {
                // A repeated letter reads the same entry of `at` for both axes, so "ii" visits
                // only the diagonal.
                std::vector<int64_t> idx;
                for (size_t i = 0; i < subs[k].size(); ++i)
                    idx.push_back(operands[k].shape[i] == 1 ? 0 : at[subs[k][i]]);
                product *= operands[k].data[flatIndex(operands[k].shape, idx)];
            }
            std::vector<int64_t> oidx;
            for (char c : output) oidx.push_back(at[c]);
            // With an empty output every assignment lands in cell 0: "ii" to a scalar is the
            // trace.
            out[flatIndex(outShape, oidx)] += product;
            return;
        }
        for (int64_t i = 0; i < sizes[letters[depth]]; ++i) {
            at[letters[depth]] = i;
            loop(depth + 1);
        }
    };
    loop(0);
    return out;
}

TEST(Einsum, AgainstDoubleReference) {
    std::mt19937 rng(3);
    struct Row {
        std::string inputs, output;
        std::vector<Shape> shapes;
    };
    const std::vector<Row> rows = {
        {"shd,td", "sht", {{3, 2, 8}, {5, 8}}},
        {"tgd,grd", "tgr", {{2, 3, 4}, {3, 5, 4}}},
        {"thd,kd", "thk", {{4, 3, 6}, {7, 6}}},
        {"ij,jk", "ik", {{3, 4}, {4, 5}}},
        {"ii", "i", {{4, 4}}},
        {"ii", "", {{3, 3}}},
        {"ij", "ji", {{2, 5}}},
        {"i,j", "ij", {{3}, {4}}},
        {"bij,bjk,bkl", "bil", {{2, 3, 4}, {2, 4, 5}, {2, 5, 2}}},
        {"ij,ij", "", {{3, 4}, {1, 4}}},
        {"abc,cd", "adb", {{2, 3, 4}, {4, 3}}},
    };
    for (const Row& row : rows) {
        std::vector<HostArray> operands;
        std::vector<array> arrays;
        for (const Shape& shape : row.shapes) {
            operands.push_back(randomArray(shape, float32, rng));
            arrays.push_back(operands.back().value);
        }
        Shape expectedShape;
        const std::vector<double> expected = referenceEinsum(row.inputs, row.output, operands, expectedShape);
        // Only the library is given the arrow form; the reference takes inputs and output apart.
        array result = einsum(row.inputs + "->" + row.output, arrays);
        EXPECT_EQ(result.shape(), expectedShape) << row.inputs;
        SCOPED_TRACE(row.inputs + "->" + row.output);
        expectClose(values(result), expected, 1e-5);
    }
}

TEST(Einsum, ImplicitOutputEllipsisAndErrors) {
    array a = reshape(astype(arange(24), float32), {2, 3, 4});
    array b = reshape(astype(arange(8), float32), {4, 2});
    // Without an arrow, j is summed because it appears twice, and i and k form the output.
    EXPECT_EQ(einsum("ij,jk", {reshape(a, {6, 4}), b}).shape(), (Shape{6, 2}));
    // The ellipsis stands for the two leading axes of a. Exact comparison works because all sums
    // are small integers, which float32 holds exactly.
    EXPECT_EQ(values(einsum("...j,jk->...k", {a, b})), values(matmul(a, b)));
    // The implicit output is "ab", and a names the second axis, of size 3.
    EXPECT_EQ(einsum("ba", {zeros({2, 3})}).shape(), (Shape{3, 2}));  // letters in order
    testing::expect_argument_errors({
        {[] {
             einsum("ij->ii", {zeros({2, 2})});
         },
         "[einsum] Repeat indices not allowed in output."},
        {[] {
             einsum("ij->i", {zeros({2, 2, 2})});
         },
         "[einsum] Invalid number of subscripts 2 for input 0 with 3 dimensions."},
    });
}

TEST(Einsum, DecodeFormsRecordOneMatmul) {
    // shd,td->sht records Transpose, Reshape, Transpose, Matmul, Reshape, Transpose.
    const std::vector<float> host(24, 0.0f);
    // The zeros don't matter: the test inspects the recorded graph and never evaluates it.
    array q(host.data(), Shape{2, 3, 4});
    array k(host.data(), Shape{5, 4});
    array out = einsum("shd,td->sht", {q, k});
    std::vector<std::string> names;
    // Lists inputs before the operation that uses them, ending at arrays without a primitive such
    // as q and k. Visited nodes aren't remembered, so one reached by two paths would be listed
    // twice.
    std::function<void(const array&)> walk = [&](const array& x) {
        if (!x.has_primitive()) return;
        for (const array& in : x.inputs()) walk(in);
        names.push_back(x.primitive().name());
    };
    walk(out);
    // The whole list is compared, so one additional Transpose or Reshape fails the test as surely
    // as a second Matmul.
    EXPECT_EQ(names, (std::vector<std::string>{"Transpose", "Reshape", "Transpose", "Matmul", "Reshape", "Transpose"}));
}

}  // namespace
}  // namespace tensor

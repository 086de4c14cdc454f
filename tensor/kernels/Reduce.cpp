/*
 * Reduces strided arrays along chosen axes and computes softmax and logsumexp along the last axis,
 * converting values to a working type first and to the output's dtype last. A reduction picks its
 * working type from the kind and input dtype, splits the axes into kept and reduced layouts, then
 * either spreads the outputs over the pool or cuts long reductions into pieces. Softmax and
 * logsumexp share a row walker that hands them float32 copies to overwrite. These entry points
 * allocate the output buffer themselves. Float sums follow a fixed order of additions, because
 * other kernels rely on getting the same bits.
 */
#include "tensor/kernels/Reduce.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "tensor/kernels/Convert.hpp"
#include "tensor/kernels/ElementOps.hpp"
#include "tensor/kernels/ReductionOrder.hpp"
#include "tensor/kernels/Strided.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace tensor::kernels {
namespace {

// Float rounding depends on where a sum is cut, so this must stay equal to the run length in
// ReductionOrder.hpp: 2500 contiguous values in an unsplit reduction are added as runs of 1024,
// 1024 and 452. It also sizes the stack buffers below.
constexpr size_t kChunk = reductionRun;
constexpr size_t kGrain = size_t{1} << 15;  // elements read per parallel piece

// The arithmetic of one reduction kind in working type D. init() is the identity of combine(), so
// it can start every partial result without changing the total, and it is what remains when no
// value is accumulated.
template <typename D, ReduceKind K>
struct Accumulator {
    static D init() {
        if constexpr (K == ReduceKind::Sum || K == ReduceKind::Or) {
            return D(0);
        } else if constexpr (K == ReduceKind::Prod || K == ReduceKind::And) {
            return D(1);
        } else if constexpr (K == ReduceKind::Max) {
            // Infinity rather than lowest(), since a row of nothing but -infinity must reduce to
            // -infinity and not to the smallest finite float.
            if constexpr (std::is_same_v<D, float>) return -std::numeric_limits<float>::infinity();
            return std::numeric_limits<D>::lowest();
        } else {
            if constexpr (std::is_same_v<D, float>) return std::numeric_limits<float>::infinity();
            return std::numeric_limits<D>::max();
        }
    }
    // Also joins the partial results of separate pieces, so it has to be associative, up to
    // rounding for floats.
    static D combine(D acc, D x) {
        if constexpr (K == ReduceKind::Sum) {
            return ops::wrapAdd(acc, x);
        } else if constexpr (K == ReduceKind::Prod) {
            return ops::wrapMul(acc, x);
        } else if constexpr (K == ReduceKind::Max) {
            return ops::Maximum{}(acc, x);
        } else if constexpr (K == ReduceKind::Min) {
            return ops::Minimum{}(acc, x);
        } else if constexpr (K == ReduceKind::And) {
            return acc && x;
        } else {
            return acc || x;
        }
    }
    // Folds n contiguous values into acc. Float sums go through eight partials and a fixed tree,
    // and the finished tree is added to acc in one step; this order must match reductionOrderSum
    // and sumDownColumns, or their results stop agreeing bit for bit.
    static D accumulate(D acc, const D* x, size_t n) {
        if constexpr (K == ReduceKind::Sum && std::is_same_v<D, float>) {
            float partial[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            size_t i = 0;
            for (; i + 8 <= n; i += 8) {
                for (size_t j = 0; j < 8; ++j) partial[j] += x[i + j];
            }
            // The tail goes into the first partial: with n = 10, x[8] and x[9] both land in
            // partial[0].
            for (; i < n; ++i) partial[0] += x[i];
            return acc + (((partial[0] + partial[1]) + (partial[2] + partial[3])) +
                          ((partial[4] + partial[5]) + (partial[6] + partial[7])));
        } else {
            for (size_t i = 0; i < n; ++i) acc = combine(acc, x[i]);
            return acc;
        }
    }
};

// Float sums of `count` outputs lying side by side, each down `length` values `rowStride` apart:
// out[c] = sum of x[j * rowStride + c] over j. Each output keeps Accumulator::accumulate's eight
// partial sums, added in its order (the same bits), while a block of outputs is read a row at a
// time rather than gathered one column at a time.
void sumDownColumns(const float* x, int64_t rowStride, size_t length, size_t count, float* out) {
    constexpr size_t kBlock = 64;
    // Rows below this bound rotate through the eight partials and the rest go to partial 0. With
    // length 10 the bound is 8, so rows 8 and 9 join row 0, just as the scalar loop treats its
    // tail.
    const size_t lanes = length - length % 8;
    for (size_t first = 0; first < count; first += kBlock) {
        const size_t width = std::min(kBlock, count - first);
        alignas(64) float partial[8][kBlock] = {};
        for (size_t j = 0; j < length; ++j) {
            float* sums = partial[j < lanes ? j % 8 : 0];
            const float* row = x + static_cast<int64_t>(j) * rowStride + static_cast<int64_t>(first);
            for (size_t c = 0; c < width; ++c) sums[c] += row[c];
        }
        for (size_t c = 0; c < width; ++c) {
            // The leading zero stands for the initial accumulator that the one-column path adds
            // its tree to.
            out[first + c] = 0.0f + (((partial[0][c] + partial[1][c]) + (partial[2][c] + partial[3][c])) +
                                     ((partial[4][c] + partial[5][c]) + (partial[6][c] + partial[7][c])));
        }
    }
}

struct Axes {
    StridedLayout kept;
    StridedLayout reduced;
};

// Sorts the axes of `in` into kept and reduced ones, preserving their order, so that a position in
// the kept layout is also the row-major index of the output element. Axes must be non-negative: a
// negative one matches no i and would be kept.
Axes splitAxes(const array& in, const std::vector<int>& axes) {
    Shape keptShape, reducedShape;
    Strides keptStrides, reducedStrides;
    const auto rank = static_cast<size_t>(in.ndim());
    keptShape.reserve(rank);
    reducedShape.reserve(rank);
    keptStrides.reserve(rank);
    reducedStrides.reserve(rank);
    for (int i = 0; i < in.ndim(); ++i) {
        const size_t u = static_cast<size_t>(i);
        if (std::find(axes.begin(), axes.end(), i) != axes.end()) {
            reducedShape.push_back(in.shape()[u]);
            reducedStrides.push_back(in.strides()[u]);
        } else {
            keptShape.push_back(in.shape()[u]);
            keptStrides.push_back(in.strides()[u]);
        }
    }
    return {collapse(keptShape, {keptStrides}), collapse(reducedShape, {reducedStrides})};
}

// Reduces in working type D and converts only at the edges, so narrow inputs are not rounded or
// wrapped back to their own dtype between steps.
template <typename D, ReduceKind K>
void reduceTyped(const std::vector<int>& axes, const array& in, array& out) {
    using Acc = Accumulator<D, K>;
    out.set_data(allocator::malloc(out.nbytes()));
    const size_t outputs = out.size();
    if (outputs == 0) return;
    const Axes layout = splitAxes(in, axes);
    const size_t reducedSize = layout.reduced.size;
    const Dtype domain = dtype_of<D>();
    const ConvertFunction toDomain = convert_function(in.dtype(), domain);
    const ConvertFunction toOut = convert_function(domain, out.dtype());
    // Without a conversion to do, values can be read in place wherever they are also contiguous.
    const bool direct = in.dtype() == domain;
    const char* base = static_cast<const char*>(in.desc().dataPtr);
    const int64_t inSize = static_cast<int64_t>(in.itemsize());
    char* outBase = out.data<char>();
    const size_t outSize = out.itemsize();
    const int64_t reducedInner = inner_stride(layout.reduced, 0);
    const int64_t keptInner = inner_stride(layout.kept, 0);

    // Reduces positions [begin, end) of the reduced space at element offset `at`.
    auto reduceRange = [&](int64_t at, size_t begin, size_t end) {
        D acc = Acc::init();
        // Holds one chunk of converted or gathered values, which keeps the stack use fixed however
        // long the reduction is.
        alignas(64) D scratch[kChunk];
        for_each_run(layout.reduced, begin, end, [&](const int64_t* offsets, size_t count, size_t) {
            for (size_t done = 0; done < count; done += kChunk) {
                const size_t n = std::min(kChunk, count - done);
                const char* p = base + (at + offsets[0] + static_cast<int64_t>(done) * reducedInner) * inSize;
                const D* values = scratch;
                if (direct && reducedInner == 1) {
                    values = reinterpret_cast<const D*>(p);
                } else {
                    toDomain(p, reducedInner, scratch, n);
                }
                acc = Acc::accumulate(acc, values, n);
            }
        });
        return acc;
    };

    const size_t threads = parallel_thread_count();
    // Parallel over outputs when there are enough to occupy the threads, or when a reduction is
    // too short to be worth cutting up.
    if (outputs >= threads || reducedSize < 2 * kGrain) {
        // Outputs per piece, chosen so a piece reads about kGrain elements: a reduction of 1000
        // values gives 32 outputs, one of 40000 gives 1. The inner max avoids dividing by zero for
        // an empty reduction.
        const size_t grain = std::max<size_t>(1, kGrain / std::max<size_t>(reducedSize, 1));
        // The conditions below make the shortcut match the general path's bits: one collapsed
        // reduced axis of at most kChunk values means a single accumulate() call per output. For
        // shape [4, 100, 64] reduced over axis 1, keptInner is 1, reducedInner is 64, and 64
        // outputs are summed together.
        if constexpr (K == ReduceKind::Sum && std::is_same_v<D, float>) {
            // Sums down one axis of outputs that lie side by side (a middle axis of a dense array).
            if (direct && keptInner == 1 && reducedInner != 1 && layout.reduced.shape.size() == 1 &&
                reducedSize <= kChunk) {
                const auto* values = reinterpret_cast<const float*>(base);
                parallel_for(outputs, grain, [&](size_t begin, size_t end) {
                    for_each_run(layout.kept, begin, end, [&](const int64_t* offsets, size_t count, size_t position) {
                        // Here kChunk bounds the outputs handled per step, not the values summed
                        // into each.
                        alignas(64) float sums[kChunk];
                        for (size_t done = 0; done < count; done += kChunk) {
                            const size_t n = std::min(kChunk, count - done);
                            sumDownColumns(values + offsets[0] + static_cast<int64_t>(done), reducedInner, reducedSize,
                                           n, sums);
                            toOut(sums, 1, outBase + (position + done) * outSize, n);
                        }
                    });
                });
                return;
            }
        }
        parallel_for(outputs, grain, [&](size_t begin, size_t end) {
            for_each_run(layout.kept, begin, end, [&](const int64_t* offsets, size_t count, size_t position) {
                for (size_t i = 0; i < count; ++i) {
                    const D result = reduceRange(offsets[0] + static_cast<int64_t>(i) * keptInner, 0, reducedSize);
                    toOut(&result, 1, outBase + (position + i) * outSize, 1);
                }
            });
        });
        return;
    }
    // Few outputs over long reductions: split each reduction across the pool.
    const size_t pieces = std::min<size_t>(threads * 4, reducedSize / kGrain + 1);
    // Rounded up so the pieces cover the whole reduction; 65536 values in 3 pieces give 21846,
    // 21846 and 21844.
    const size_t pieceLength = (reducedSize + pieces - 1) / pieces;
    for_each_run(layout.kept, 0, outputs, [&](const int64_t* offsets, size_t count, size_t position) {
        for (size_t i = 0; i < count; ++i) {
            const int64_t at = offsets[0] + static_cast<int64_t>(i) * keptInner;
            std::vector<D> partial(pieces, Acc::init());
            parallel_for(pieces, 1, [&](size_t first, size_t last) {
                for (size_t p = first; p < last; ++p) {
                    const size_t begin = p * pieceLength;
                    const size_t end = std::min(reducedSize, begin + pieceLength);
                    // Rounding the length up can leave a last piece short or empty; an empty one
                    // keeps the identity.
                    if (begin < end) partial[p] = reduceRange(at, begin, end);
                }
            });
            D result = Acc::init();
            // Joined in piece order, not in order of completion, so scheduling does not affect the
            // result.
            for (const auto& value : partial) result = Acc::combine(result, value);
            toOut(&result, 1, outBase + (position + i) * outSize, 1);
        }
    });
}

// Chooses the working type. Logical kinds work on bool; the others use float, or a 64-bit integer
// of matching signedness, so that narrow integers have headroom while they accumulate.
template <ReduceKind K>
void reduceKind(const std::vector<int>& axes, const array& in, array& out) {
    if constexpr (K == ReduceKind::And || K == ReduceKind::Or) {
        reduceTyped<bool, K>(axes, in, out);
    } else {
        if (is_floating_point(in.dtype())) {
            reduceTyped<float, K>(axes, in, out);
        } else if (is_unsigned(in.dtype())) {
            reduceTyped<uint64_t, K>(axes, in, out);
        } else {
            reduceTyped<int64_t, K>(axes, in, out);
        }
    }
}

// Rounds x to what the 16-bit dtype can hold and returns it as float32; for other dtypes x passes
// through unchanged.
float roundTo(Dtype dtype, float x) {
    if (dtype == bfloat16) return bfloat_bits_to_float(float_to_bfloat_bits(x));
    if (dtype == float16) return half_bits_to_float(float_to_half_bits(x));
    return x;
}

// Calls fn(x, length, target) for every row along the last axis of `in`: x holds
// the row converted to float32 (scratch the callback may overwrite) and target
// points at the row's place in `out` (rows of out.shape().back() elements).
template <typename Fn>
void forEachFloatRow(const array& in, array& out, Fn&& fn) {
    out.set_data(allocator::malloc(out.nbytes()));
    if (out.size() == 0) return;
    const size_t length = static_cast<size_t>(in.shape().back());
    const int64_t step = in.strides().back();
    const ConvertFunction toFloat = convert_function(in.dtype(), float32);
    const char* base = static_cast<const char*>(in.desc().dataPtr);
    const int64_t inSize = static_cast<int64_t>(in.itemsize());
    char* outBase = out.data<char>();
    // Taken from out's own last axis, so the same walker serves softmax (a full row) and logsumexp
    // (one element).
    const size_t outRow = static_cast<size_t>(out.shape().back()) * out.itemsize();
    const Shape rowShape(in.shape().begin(), in.shape().end() - 1);
    const Strides rowStrides(in.strides().begin(), in.strides().end() - 1);
    // The last axis is left out here because `step` walks it; this layout only locates the start
    // of each row.
    const StridedLayout rows = collapse(rowShape, {rowStrides});
    const int64_t inner = inner_stride(rows, 0);
    const size_t grain = std::max<size_t>(1, kGrain / std::max<size_t>(length, 1));
    parallel_for(in.size() / length, grain, [&](size_t begin, size_t end) {
        // One buffer per parallel piece, refilled for each row, which is why callbacks may
        // overwrite it but must not keep pointers into it.
        std::vector<float> buffer(length);
        for_each_run(rows, begin, end, [&](const int64_t* offsets, size_t n, size_t position) {
            for (size_t i = 0; i < n; ++i) {
                toFloat(base + (offsets[0] + static_cast<int64_t>(i) * inner) * inSize, step, buffer.data(), length);
                fn(buffer.data(), length, outBase + (position + i) * outRow);
            }
        });
    });
}

// The row's maximum, NaN when the row holds one.
float rowMax(const float* x, size_t n) {
    float maxValue = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < n; ++i) {
        // Needs its own test: std::max(maxValue, NaN) compares false and would return maxValue,
        // silently dropping the NaN.
        if (std::isnan(x[i])) return x[i];
        maxValue = std::max(maxValue, x[i]);
    }
    return maxValue;
}

}  // namespace

// Turns the runtime kind into a template argument, so the inner loops carry no switch.
void reduce(ReduceKind kind, const std::vector<int>& axes, const array& in, array& out) {
    switch (kind) {
        case ReduceKind::And:
            return reduceKind<ReduceKind::And>(axes, in, out);
        case ReduceKind::Or:
            return reduceKind<ReduceKind::Or>(axes, in, out);
        case ReduceKind::Sum:
            return reduceKind<ReduceKind::Sum>(axes, in, out);
        case ReduceKind::Prod:
            return reduceKind<ReduceKind::Prod>(axes, in, out);
        case ReduceKind::Min:
            return reduceKind<ReduceKind::Min>(axes, in, out);
        case ReduceKind::Max:
            return reduceKind<ReduceKind::Max>(axes, in, out);
    }
}

// Subtracting the row's maximum keeps every exponent of a finite row at or below zero, so exp
// cannot overflow and the sum is at least 1. For [1000, 1001] the terms are 0.368 and 1, giving
// about 0.269 and 0.731. One-token attention promises the bits of the precise loop, so its plain
// left-to-right sum must not be reordered here alone.
void softmax(const array& in, array& out, bool precise) {
    const Dtype dtype = in.dtype();
    // Imitates arithmetic done in the input's own dtype by rounding the difference, the
    // exponential and the running sum after each step; precise mode rounds only on output.
    const bool emulate = !precise && dtype != float32;
    const ConvertFunction fromFloat = convert_function(float32, out.dtype());
    forEachFloatRow(in, out, [&](float* x, size_t length, char* target) {
        const float maxValue = rowMax(x, length);
        float sum = 0;
        for (size_t i = 0; i < length; ++i) {
            if (emulate) {
                x[i] = roundTo(dtype, std::exp(roundTo(dtype, x[i] - maxValue)));
                sum = roundTo(dtype, sum + x[i]);
            } else {
                x[i] = std::exp(x[i] - maxValue);
                sum += x[i];
            }
        }
        for (size_t i = 0; i < length; ++i) x[i] = x[i] / sum;
        fromFloat(x, 1, target, length);
    });
}

// Factors the maximum out as log(sum exp(x)) = max + log(sum exp(x - max)), which keeps large
// inputs finite: [1000, 1000] gives 1000 + log(2), about 1000.693.
void logsumexp(const array& in, array& out) {
    const ConvertFunction fromFloat = convert_function(float32, out.dtype());
    forEachFloatRow(in, out, [&](float* x, size_t length, char* target) {
        const float maxValue = rowMax(x, length);
        float result = maxValue;
        // With an infinite maximum x - max would be infinity minus infinity, a NaN. The maximum is
        // already the answer then, -infinity for a row holding nothing else, and a NaN maximum is
        // passed on as it is.
        if (!std::isnan(maxValue) && !std::isinf(maxValue)) {
            float sum = 0;
            for (size_t i = 0; i < length; ++i) sum += std::exp(x[i] - maxValue);
            result = maxValue + std::log(sum);
        }
        fromFloat(&result, 1, target, 1);
    });
}

}  // namespace tensor::kernels

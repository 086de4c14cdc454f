// The cached attention: the cache's held arrays evaluated, their rows handed to the core in place
// or widened into one float32 run, and the core's output as an array.
#include "qwen4/operators/Qwen4CachedAttention.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <string>

#include "qwen4/operators/Qwen4OperatorInput.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/core/Half.hpp"
#include "tensor/kernels/OneTokenAttention.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::Qwen4SparseAttention {
namespace {

using tensor::array;

[[noreturn]] void failCachedAttention(std::string message) {
    throw Qwen4SparseAttentionError::configuration(std::move(message));
}

// The held arrays of rows, in order, each evaluated and dense.
std::vector<array> heldArrays(const Qwen4BlockRows& rows) {
    std::vector<array> held = rows.blocks;
    if (rows.tail) held.push_back(*rows.tail);
    for (array& a : held) {
        if (!a.flags().row_contiguous) a = tensor::contiguous(a);
    }
    return held;
}

// Row `row` of a dense [n, width] array of float32, bfloat16 or float16, widened into `out`.
void widenRow(const array& held, std::int64_t row, std::int64_t width, float* out) {
    const auto offset = static_cast<std::size_t>(row * width);
    const auto count = static_cast<std::size_t>(width);
    if (held.dtype() == tensor::float32) {
        const float* in = held.data<float>() + offset;
        std::copy(in, in + count, out);
    } else if (held.dtype() == tensor::bfloat16) {
        const auto* in = held.data<std::uint16_t>() + offset;
        for (std::size_t i = 0; i < count; ++i) out[i] = tensor::bfloat_bits_to_float(in[i]);
    } else if (held.dtype() == tensor::float16) {
        const auto* in = held.data<std::uint16_t>() + offset;
        for (std::size_t i = 0; i < count; ++i) out[i] = tensor::half_bits_to_float(in[i]);
    } else {
        failCachedAttention(std::string("cached rows of ") + std::string(tensor::dtype_name(held.dtype())));
    }
}

// The rows at `positions` (or 0 .. count - 1) as one float32 run: in place when they are one
// float32 array whole, else widened into `copy`.
const float* rowRun(const std::vector<array>& held, std::int64_t blockRows, std::int64_t count,
                    const std::optional<std::vector<std::int64_t>>& positions, std::int64_t width,
                    std::vector<float>& copy) {
    // A selection is copied even from a single float32 array, because its rows need not be
    // adjacent and the result must be one unbroken run.
    if (!positions && held.size() == 1 && held.front().dtype() == tensor::float32) return held.front().data<float>();
    const std::int64_t n = positions ? static_cast<std::int64_t>(positions->size()) : count;
    copy.resize(static_cast<std::size_t>(n * width));
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t p = positions ? (*positions)[static_cast<std::size_t>(i)] : i;
        const array& holder = held.at(static_cast<std::size_t>(p / blockRows));
        widenRow(holder, p % blockRows, width, copy.data() + i * width);
    }
    return copy.data();
}

}  // namespace

array attendCached(const array& queries, const Qwen4SparseAttentionCache& cache,
                   const std::optional<std::vector<std::int64_t>>& positions, const Qwen4SparseAttentionGeometry& g) {
    const std::int64_t H = g.heads(), KV = g.keyValueHeads(), D = g.headDimension(), L = cache.length();
    // The later code reads the queries through a bare float pointer, so dtype and shape must be
    // settled here. Queries are grouped by the key-value head they share: H = 8 and KV = 2 need
    // [2, 4, D].
    if (queries.dtype() != tensor::float32 ||
        queries.shape() != tensor::Shape{static_cast<int>(KV), static_cast<int>(H / KV), static_cast<int>(D)}) {
        failCachedAttention("cached attention takes float32 queries [" + std::to_string(KV) + ", " +
                            std::to_string(H / KV) + ", " + std::to_string(D) + "], got " +
                            qwen4ops::shapeList(queries.shape()));
    }
    // Checked before anything is evaluated; rowRun divides these positions into block and row
    // without a range check of its own.
    if (positions) {
        for (const std::int64_t p : *positions) {
            if (p < 0 || p >= L) {
                failCachedAttention("position " + std::to_string(p) + " is outside a cache of " + std::to_string(L));
            }
        }
    }
    std::vector<array> keys = heldArrays(cache.keyRows());
    std::vector<array> values = heldArrays(cache.valueRows());
    array q = queries.flags().row_contiguous ? queries : tensor::contiguous(queries);
    // The list holds handles to the same arrays as keys, values and q, so one evaluation fills
    // them all. Taking their data pointers before this call would read arrays that may not be
    // computed yet.
    std::vector<array> evaluated = keys;
    evaluated.insert(evaluated.end(), values.begin(), values.end());
    evaluated.push_back(q);
    tensor::eval(evaluated);

    // One cache row holds D floats for each of the KV heads, so width is the distance from one row
    // to the next.
    const std::int64_t width = KV * D;
    // These back keyRun and valueRun whenever the rows are not read in place, so they must outlive
    // the call into the core.
    std::vector<float> keyCopy, valueCopy;
    const float* keyRun = rowRun(keys, cache.keyRows().blockRows, L, positions, width, keyCopy);
    const float* valueRun = rowRun(values, cache.valueRows().blockRows, L, positions, width, valueCopy);
    const std::int64_t rows = positions ? static_cast<std::int64_t>(positions->size()) : L;

    namespace k = tensor::kernels;
    const std::int64_t keyWidths[] = {D};
    const k::OneTokenAttentionShape shape{H, KV, keyWidths, D, g.attentionScale()};
    const k::CacheRows keyRows{keyRun, tensor::float32, width, D};
    const k::AttentionSegment segment{
        std::span<const k::CacheRows>(&keyRows, 1), k::CacheRows{valueRun, tensor::float32, width, D}, rows, {}};
    std::vector<float> scratch(static_cast<std::size_t>(k::oneTokenAttentionScratchFloats(shape, rows)));
    // The unique_ptr frees the buffer if the core throws. After that, release hands it to the
    // array, whose deleter uses delete[] to match the array allocation.
    auto out = std::make_unique<float[]>(static_cast<std::size_t>(H * D));
    k::oneTokenAttention(shape, q.data<float>(), D, std::span<const k::AttentionSegment>(&segment, 1), {}, scratch,
                         out.get(), D);
    return array(out.release(), {1, static_cast<int>(H * D)}, tensor::float32,
                 [](void* data) { delete[] static_cast<float*>(data); });
}

}  // namespace corvane::Qwen4SparseAttention

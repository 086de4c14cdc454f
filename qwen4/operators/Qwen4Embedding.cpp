// Embedding lookup over affine rows and the widening into residual streams.
#include "qwen4/operators/Qwen4Embedding.hpp"

#include <limits>
#include <string>

#include "qwen4/operators/Qwen4OperatorInput.hpp"
#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::Qwen4Embedding {

tensor::array lookup(const tensor::array& ids, const AffineWeights& table, Qwen4RowDequantization mode,
                     tensor::StreamOrDevice stream) {
    // The gathers below run along axis 0, which has to be the row axis of a single matrix.
    if (ids.ndim() != 1 || table.experts()) {
        qwen4ops::refuse("embedding: ids " + qwen4ops::shapeList(ids.shape()) + " must be [T] of a single table");
    }
    // Gathers the rows while still quantized, so only T rows are dequantized and not the whole
    // table. All three parts use the same ids, which keeps each row with its own scales and
    // biases; a repeated id repeats its row.
    const AffineWeights rows(tensor::take(table.packed(), ids, 0, stream), tensor::take(table.scales(), ids, 0, stream),
                             tensor::take(table.biases(), ids, 0, stream), table.groupSize(), table.bits());
    return Qwen4AffineRows::dequantize(rows, mode, stream);
}

tensor::array streams(const tensor::array& embedded, std::int64_t count, tensor::StreamOrDevice stream) {
    if (embedded.ndim() != 2 || count <= 0 || count > std::numeric_limits<int>::max()) {
        qwen4ops::refuse("streams: embedded " + qwen4ops::shapeList(embedded.shape()) + ", count " +
                         std::to_string(count));
    }
    // Copies lie side by side: a row [a, b] with count 3 becomes [a, b, a, b, a, b], so stream s
    // starts at column s * D.
    return tensor::tile(embedded, {1, static_cast<int>(count)}, stream);
}

}  // namespace corvane::Qwen4Embedding

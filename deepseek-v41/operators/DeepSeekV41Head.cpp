#include "deepseek-v41/operators/DeepSeekV41Head.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV41Head {

namespace {

using tensor::array;
using Phase = DeepSeekV4PhaseAccounting::Phase;

}  // namespace

WindowReadAhead::WindowReadAhead(std::int64_t vocabularySize, std::int64_t windowRows, RowBytesReader read)
    : read_(std::move(read)), vocabularySize_(vocabularySize), windowRows_(windowRows) {}

void WindowReadAhead::schedule(std::int64_t start, std::int64_t count) {
    Pending pending{start, count, nullptr, nullptr};
    try {
        pending.rows = read_(start, count);
    } catch (...) {
        pending.error = std::current_exception();
    }
    pending_ = std::make_unique<Pending>(std::move(pending));
}

array WindowReadAhead::next(std::int64_t start, std::int64_t count) {
    if (!pending_) schedule(start, count);
    if (pending_->start != start || pending_->count != count)
        throw DeepSeekV41Error::configuration("the head walk asked for rows " + std::to_string(start) + "..<" +
                                              std::to_string(start + count) + " out of order");
    Pending current = std::move(*pending_);
    pending_.reset();
    if (current.error) std::rethrow_exception(current.error);
    const std::int64_t following = start + count;
    if (following < vocabularySize_) schedule(following, std::min(vocabularySize_ - following, windowRows_));
    if (!current.rows) throw DeepSeekV41Error::configuration("the head row reader returned no rows");
    return current.rows->array();
}

void WindowReadAhead::finish() { pending_.reset(); }

std::optional<std::pair<std::int64_t, std::int64_t>> WindowReadAhead::pendingWindow() const {
    if (!pending_) return std::nullopt;
    return std::make_pair(pending_->start, pending_->count);
}

namespace {

// x [tokens, hidden] float32 times rows [count, hidden] widened to float32, transposed: the fused
// product where it applies (it never copies a whole window to float32), else the composition.
array productWithRows(const array& x, const array& rows) {
    using namespace tensor;
    if (x.ndim() == 2 && rows.ndim() == 2 && x.shape(1) == rows.shape(1) && is_floating_point(rows.dtype()))
        return matmul_transposed_widened(x, rows);
    return matmul(x, transpose(astype(rows, float32), {1, 0}));
}

}  // namespace

array logits(const array& hidden, std::int64_t vocabularySize, std::int64_t windowRows, bool boundsLiveOperands,
             const CancellationCheck& check, const RowReader& read, DeepSeekV4PhaseAccounting* accounting) {
    using namespace tensor;
    if (vocabularySize <= 0 || windowRows <= 0)
        throw DeepSeekV41Error::configuration("vocabulary size and head window must be positive; got " +
                                              std::to_string(vocabularySize) + " and " + std::to_string(windowRows));
    const array x = astype(hidden, float32);
    std::vector<array> windows;
    for (std::int64_t start = 0; start < vocabularySize; start += windowRows) {
        if (check) check();
        const std::int64_t count = std::min(vocabularySize - start, windowRows);
        std::optional<array> rows;
        {
            const deepseekV4::ExclusiveCharge charge(accounting, Phase::outputHeadRead);
            rows = read(start, count);
        }
        std::optional<array> product;
        {
            const deepseekV4::ExclusiveCharge charge(accounting, Phase::outputHeadCompute);
            product = productWithRows(x, *rows);
        }
        windows.push_back(*product);
        if (boundsLiveOperands) deepseekV4::timedEval(accounting, DeepSeekV4EvalSite::outputHead, {windows.back()});
    }
    return concatenate(std::move(windows), -1);
}

array logitsWithReadAhead(const array& hidden, std::int64_t vocabularySize, std::int64_t windowRows,
                          bool boundsLiveOperands, const CancellationCheck& check,
                          DeepSeekV4PhaseAccounting* accounting, WindowReadAhead& readAhead) {
    return logits(
        hidden, vocabularySize, windowRows, boundsLiveOperands, check,
        [&readAhead](std::int64_t start, std::int64_t count) { return readAhead.next(start, count); }, accounting);
}

namespace {

// The walk over the global unit's head rows, each window read as it is needed.
array logitsOverWindows(const array& hidden, std::int64_t vocabularySize, std::int64_t windowRows,
                        const CancellationCheck& check, DeepSeekV4PhaseAccounting* accounting,
                        const DeepSeekV41GlobalArtifact& global) {
    const RowReader read = [&global, &check](std::int64_t start, std::int64_t count) {
        return global.loadRows(DeepSeekV41GlobalTensor::head, start, count, check ? &check : nullptr)->array();
    };
    return logits(hidden, vocabularySize, windowRows, true, check, read, accounting);
}

}  // namespace

array logitsFromGlobalUnit(const array& hidden, const DeepSeekV41GlobalArtifact& global, std::int64_t vocabularySize,
                           std::int64_t windowRows, bool boundsLiveOperands, bool useReadAhead,
                           const CancellationCheck& check, DeepSeekV4PhaseAccounting* accounting) {
    // The rows lie where their reads landed until their window's product is evaluated.
    (void)boundsLiveOperands;
    if (!useReadAhead) return logitsOverWindows(hidden, vocabularySize, windowRows, check, accounting, global);
    WindowReadAhead readAhead(vocabularySize, windowRows, [&global](std::int64_t start, std::int64_t count) {
        return global.loadRows(DeepSeekV41GlobalTensor::head, start, count, nullptr, 0, true);
    });
    try {
        array result = logitsWithReadAhead(hidden, vocabularySize, windowRows, true, check, accounting, readAhead);
        readAhead.finish();
        return result;
    } catch (...) {
        readAhead.finish();
        throw;
    }
}

}  // namespace corvane::DeepSeekV41Head

// N-gram table rows, PLE weight checks, the block and the chained pass.
#include "qwen4/operators/Qwen4PLE.hpp"

#include <cmath>
#include <string>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "qwen4/operators/Qwen4OperatorInput.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/transforms/TransformOps.hpp"

namespace corvane {
namespace {

using tensor::array;

// Adds a term looked up from n-grams to the hidden states. apply hashes the tokens to row ids, has
// the rows read and dequantized into one embedding per token, and passes them to delta. delta
// gates a projection of the embedding separately for each stream and runs a causal, dilated
// depthwise convolution over the result. The n-gram context and the last rows of convolution input
// carry over between calls; apply works on copies of both and stores them after delta returns, so
// an exception on the way leaves the state as it was.
std::string featuresPLE(const AffineWeights& w) {
    return std::to_string(w.outFeatures()) + "x" + std::to_string(w.inFeatures());
}

}  // namespace

array qwen4NGramTableRows(const std::vector<EngramRowPageContainer::AffineRow>& rows,
                          const EngramRowPageContainer::AffineLayout& layout,
                          const std::vector<std::vector<std::uint64_t>>& lists, Qwen4RowDequantization mode) {
    // The empty tests come first because front() needs an element; they also mean that a call
    // without tokens is refused.
    const bool even =
        !lists.empty() && !lists.front().empty() &&
        std::all_of(lists.begin(), lists.end(), [&](const auto& l) { return l.size() == lists.front().size(); });
    if (!even) throw Qwen4Error(Qwen4Error::NGram{"every token must read the same number of rows"});
    if (rows.size() != lists.size() * lists.front().size()) {
        throw Qwen4Error(Qwen4Error::NGram{std::to_string(rows.size()) + " rows were read for " +
                                           std::to_string(lists.size() * lists.front().size()) + " row ids"});
    }
    const array values = Qwen4AffineRows::dequantize(Qwen4AffineRows::weights(rows, layout), mode);
    const auto T = static_cast<int>(lists.size());
    // The rows arrive flat in token order, so the reshape sets each token's rows side by side: 6
    // ids of 128 values make an embedding 768 wide.
    return tensor::reshape(values, {T, static_cast<int>(lists.front().size() * layout.rowValues)});
}

namespace Qwen4PLE {

Weights::Weights(AffineWeights key, AffineWeights value, array nk, array nq, array nc, array conv, std::int64_t S,
                 std::int64_t D, std::int64_t dilationIn)
    : keyProjection(std::move(key)),
      valueProjection(std::move(value)),
      normKey(std::move(nk)),
      normQuery(std::move(nq)),
      normConv(std::move(nc)),
      convolution(std::move(conv)),
      streams(S),
      hidden(D),
      dilation(dilationIn) {
    std::int64_t W = 0;
    if (S < 1 || D < 1 || dilation < 1 || __builtin_mul_overflow(S, D, &W)) {
        qwen4ops::refuse("PLE needs streams, a hidden size and a dilation");
    }
    // The key is W wide because each stream is scored against its own part, while the D-wide value
    // is shared by all streams. Both read the same embedding, so their input widths must agree.
    if (keyProjection.experts() || valueProjection.experts() || keyProjection.outFeatures() != W ||
        valueProjection.outFeatures() != D || keyProjection.inFeatures() != valueProjection.inFeatures()) {
        qwen4ops::refuse("PLE key_proj " + featuresPLE(keyProjection) + " and value_proj " +
                         featuresPLE(valueProjection) + " do not fit S*D = " + std::to_string(W) +
                         ", D = " + std::to_string(D));
    }
    for (const auto& [name, norm] : {std::pair<const char*, const array*>{"norm_key", &normKey},
                                     {"norm_query", &normQuery},
                                     {"norm_conv", &normConv}}) {
        if (norm->ndim() != 1 || norm->shape(0) != W) {
            qwen4ops::refuse(std::string("PLE ") + name + " " + qwen4ops::shapeList(norm->shape()) + " is not [" +
                             std::to_string(W) + "]");
        }
    }
    const bool plain = convolution.ndim() == 2 && convolution.shape(0) == W;
    const bool trailingOne = convolution.ndim() == 3 && convolution.shape(0) == W && convolution.shape(2) == 1;
    if (!plain && !trailingOne) {
        qwen4ops::refuse("PLE conv1d weight " + qwen4ops::shapeList(convolution.shape()) + " is not [" +
                         std::to_string(W) + ", K, 1]");
    }
    // Dropping the trailing axis leaves one [W, K] form for the code that follows.
    if (trailingOne) convolution = tensor::reshape(convolution, {convolution.shape(0), convolution.shape(1)});
    // Comes before the history size below, which would be negative for an empty kernel.
    if (convolution.shape(1) < 1) qwen4ops::refuse("PLE conv1d kernel is empty");
    std::int64_t rows = 0;
    // The convolution looks back dilation * (K - 1) rows, 4 for K = 3 and dilation 2, and that
    // count becomes an array axis, so it must fit in 32 bits.
    if (__builtin_mul_overflow(dilation, kernelSize() - 1, &rows) || rows > INT32_MAX) {
        qwen4ops::refuse("PLE needs streams, a hidden size and a dilation");
    }
}

array delta(const array& hidden, const array& embeddings, const Weights& w, Qwen4NormWeightConvention convention,
            std::optional<array>& convolutionState, std::optional<array>& window, float epsilon) {
    using namespace tensor;
    const std::int64_t S = w.streams, D = w.hidden, W = S * D, K = w.kernelSize(), Z = w.stateRows();
    // The window of Z + T rows must stay within the array library's 32-bit axes.
    if (hidden.ndim() != 2 || hidden.shape(1) != W || embeddings.ndim() != 2 ||
        embeddings.shape(0) != hidden.shape(0) || embeddings.shape(1) != w.keyProjection.inFeatures() ||
        Z + hidden.shape(0) > INT32_MAX) {
        qwen4ops::refuse("PLE: hidden " + qwen4ops::shapeList(hidden.shape()) + ", embeddings " +
                         qwen4ops::shapeList(embeddings.shape()) + ", width " + std::to_string(W));
    }
    // An absent state is accepted and stands for zero history; a given one must have exactly Z
    // rows of width W.
    if (convolutionState &&
        (convolutionState->ndim() != 2 || convolutionState->shape(0) != Z || convolutionState->shape(1) != W)) {
        qwen4ops::refuse("PLE convolution state " + qwen4ops::shapeList(convolutionState->shape()) + " is not [" +
                         std::to_string(Z) + ", " + std::to_string(W) + "]");
    }
    const int T = hidden.shape(0), s = static_cast<int>(S), d = static_cast<int>(D), width = static_cast<int>(W);
    const array k =
        reshape(Qwen4RMSNorm::apply(w.keyProjection.matmul(embeddings), w.normKey, convention, D, epsilon), {T, s, d});
    const array v = w.valueProjection.matmul(embeddings);
    const array q = reshape(Qwen4RMSNorm::apply(hidden, w.normQuery, convention, D, epsilon), {T, s, d});
    // The dot product over D gives one score per position and stream; keeping the axis leaves [T,
    // S, 1], which broadcasts against the value later.
    array score = sum(multiply(k, q), -1, true);
    score = divide(score, array(static_cast<float>(std::sqrt(static_cast<double>(D))), score.dtype()));
    // Together with the sign below this is a signed square root that dampens large scores: 4
    // becomes 2 and a gate of about 0.88, -4 becomes -2 and about 0.12. The floor keeps the root
    // near 0.001 or above, but a score of zero still gives a gate of 0.5 because its sign is 0.
    const array root = sqrt(maximum(abs(score), array(1e-6f, score.dtype())));
    const array gate = sigmoid(multiply(sign(score), root));
    // One gate per stream scales the same D-wide value, and the result is flattened stream by
    // stream to width W.
    const array u2 = reshape(multiply(gate, reshape(v, {T, 1, d})), {T, width});
    const array c = Qwen4RMSNorm::apply(u2, w.normConv, convention, D, epsilon);

    // Zero rows stand in for the missing past on a first call. A held state is cast to the current
    // type so that joining the two does not change the type of the result.
    const array held =
        convolutionState ? astype(*convolutionState, c.dtype()) : zeros({static_cast<int>(Z), width}, c.dtype());
    // A kernel of one row needs no history, and then the new rows are the whole input.
    const array all = Z == 0 ? c : concatenate({held, c}, 0);
    const array kernel = astype(reshape(w.convolution, {width, static_cast<int>(K), 1}), c.dtype());
    // There is no padding, and the groups equal the width, so each column has its own kernel. T +
    // Z rows in give T rows out: T = 5, K = 3 and dilation 2 turn 9 rows into 5. Output row t ends
    // at new row t, so no position sees a later one.
    const array y = reshape(
        conv1d(reshape(all, {1, T + static_cast<int>(Z), width}), kernel, 1, 0, static_cast<int>(w.dilation), width),
        {T, width});
    // The sum takes u2 from before the norm; the normalized rows feed only the convolution.
    const array out = add(u2, multiply(y, sigmoid(y)));
    // Taking the last Z rows of the joined input also works when T is smaller than Z: with Z = 4
    // and T = 1, three held rows stay and one new row joins them.
    convolutionState = slice(all, {T, 0}, {T + static_cast<int>(Z), width});
    // The whole window lets a caller cut the state after an earlier position t, namely rows t + 1
    // through t + Z.
    window = all;
    return out;
}

array apply(const array& hidden, std::span<const std::int64_t> tokens, const Qwen4NGramHasher& hasher,
            const EngramRowPageContainer::AffineLayout& layout, const RowReader& readRows, const Weights& weights,
            Qwen4NormWeightConvention convention, State& state, Qwen4RowDequantization mode, float epsilon) {
    if (hidden.ndim() < 1 || static_cast<std::int64_t>(tokens.size()) != hidden.shape(0)) {
        qwen4ops::refuse("PLE: " + std::to_string(tokens.size()) + " tokens for hidden " +
                         qwen4ops::shapeList(hidden.shape()));
    }
    Qwen4NGramContext context = state.ngram;
    const auto lists = hasher.rows(tokens, context);
    // readRows must return the rows in the order of the lists, because they are matched to tokens
    // by position alone. The cast keeps delta in the hidden states' type.
    const array embeddings = tensor::astype(qwen4NGramTableRows(readRows(lists), layout, lists, mode), hidden.dtype());
    std::optional<array> convolution = state.convolution, window;
    const array out = delta(hidden, embeddings, weights, convention, convolution, window, epsilon);
    // Both parts of the state are replaced together, so the n-gram context and the convolution
    // rows stay at the same position.
    state.ngram = std::move(context);
    state.convolution = std::move(convolution);
    // delta returns just the increment, so the hidden states are added here.
    return tensor::add(hidden, out);
}

}  // namespace Qwen4PLE

}  // namespace corvane

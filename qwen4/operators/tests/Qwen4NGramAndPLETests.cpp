// The n-gram geometry and hash against the independent reference, the table's rows against the
// reference dequantization, the PLE block against the float64 reference, its convolution against
// the formula, two passes against one, and every refusal with the caller's state unchanged.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "qwen4/containers/testing/Qwen4TinyContainer.hpp"
#include "qwen4/ngram/Qwen4NGramTable.hpp"
#include "qwen4/operators/Qwen4PLE.hpp"
#include "qwen4/operators/tests/OperatorTestArrays.hpp"
#include "qwen4/reference/QwenNGramReference.hpp"
#include "qwen4/reference/QwenOperatorReference.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/transforms/TransformOps.hpp"

namespace corvane {
namespace pletest {

using namespace qwen4opstest;
using Rows = std::vector<std::vector<std::uint64_t>>;

// Hash and table-row refusals are expected as `Qwen4Error::NGram`, while shape refusals in this
// suite go through `operatorInputMessage`. Picking the wrong helper tests for the wrong kind of
// error.
std::string ngramMessage(const std::function<void()>& call) { return qwen4ErrorMessage<Qwen4Error::NGram>(call); }

// One hash setup. `n` is the longest n-gram and `heads` the number of rows read per order from 2
// to n, so a token reads (n - 1) * heads rows. `table` selects which run of primes is used.
struct GeometryCase {
    const char* name;
    std::int64_t vocabulary, n, heads, base, seed, table;
};

class Qwen4NGramGeometryReference : public ::testing::TestWithParam<GeometryCase> {};

// The reference takes neither the fifth argument of `make` (7 here) nor the end-of-sequence id (0
// here), so the three compared lists must not depend on them.
TEST_P(Qwen4NGramGeometryReference, PrimesOffsetsAndSplitMix64Multipliers) {
    const auto& c = GetParam();
    const auto g = Qwen4NGramGeometry::make(c.vocabulary, c.n, c.heads, c.base, 7, c.seed, 0, c.table);
    const auto r = qwenreference::ngramHash(c.vocabulary, c.n, c.heads, c.base, c.seed, c.table);
    EXPECT_EQ(g.headVocabularySizes, r.moduli);
    EXPECT_EQ(g.headOffsets, r.offsets);
    EXPECT_EQ(g.multipliers, r.multipliers);
}

// The cases range from base2, with a single modulus for n = 2 and one head, to bigVocabulary, with
// (4 - 1) * 3 = 9 moduli. Only the table index differs between the two pinned cases.
INSTANTIATE_TEST_SUITE_P(Geometries, Qwen4NGramGeometryReference,
                         ::testing::Values(GeometryCase{"pinnedTable0", 1000, 3, 2, 10, 1234, 0},
                                           GeometryCase{"pinnedTable1", 1000, 3, 2, 10, 1234, 1},
                                           GeometryCase{"bigVocabulary", 151936, 4, 3, 500000, 99, 2},
                                           GeometryCase{"base2", 50, 2, 1, 2, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ties the reference to literal primes, so the operator and the reference cannot agree on a shared
// mistake. Above base 10, table 0 takes (3 - 1) * 2 = 4 primes, 11 to 19, and table 1 carries on
// with the next four, 23 to 37.
TEST(Qwen4NGramGeometryReference, PinnedModuli) {
    EXPECT_EQ(qwenreference::ngramHash(1000, 3, 2, 10, 1, 0).moduli, (std::vector<std::uint64_t>{11, 13, 17, 19}));
    EXPECT_EQ(qwenreference::ngramHash(1000, 3, 2, 10, 1, 1).moduli, (std::vector<std::uint64_t>{23, 29, 31, 37}));
}

// Valid token ids run from 0 to 999, so `vocabulary` itself is the first id that must be refused.
constexpr std::int64_t vocabulary = 1000, eos = 1;

// By default a token reads (4 - 1) * 2 = 6 rows, and the context carries n - 1 = 3 earlier ids.
Qwen4NGramHasher hasher(std::int64_t n = 4, std::int64_t heads = 2) {
    return Qwen4NGramHasher(Qwen4NGramGeometry::make(vocabulary, n, heads, 10, 64, 1234, eos, 0));
}

TEST(Qwen4NGramHasher, PassesMatchTheReferenceAndCarryTheContext) {
    const auto h = hasher();
    const std::vector<std::int64_t> sequence{5, 17, 999, eos, 42, 42, 0, 3, eos, eos, 7, 8};
    auto context = Qwen4NGramContext::make(h.geometry());
    // A new context is filled with end-of-sequence ids, so the first token hashes as if a sequence
    // had just ended before it.
    EXPECT_EQ(context.ids, (std::vector<std::int64_t>{eos, eos, eos}));
    Rows rows;
    // The middle pass is empty. It must return no rows and leave the context alone, otherwise the
    // rows of the third pass would no longer match the reference, which hashes the sequence in one
    // go.
    for (const auto& [from, to] : {std::pair<size_t, size_t>{0, 5}, {5, 5}, {5, 12}}) {
        const auto part = h.rows(std::span(sequence).subspan(from, to - from), context);
        EXPECT_EQ(part.size(), to - from);
        rows.insert(rows.end(), part.begin(), part.end());
    }
    const auto r = qwenreference::ngramHash(vocabulary, 4, 2, 10, 1234, 0);
    EXPECT_EQ(rows, qwenreference::ngramRows(r, 4, 2, eos, sequence));
    // The context keeps the last three ids, oldest first, including the end-of-sequence id.
    // Cutting older tokens is left to the hashing.
    EXPECT_EQ(context.ids, (std::vector<std::int64_t>{eos, 7, 8}));
    // Entry i belongs to head i and must stay in that head's own slice of the table, from its
    // offset up to but not including offset plus modulus.
    for (const auto& list : rows) {
        ASSERT_EQ(list.size(), 6u);
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_GE(list[i], h.geometry().headOffsets[i]);
            EXPECT_LT(list[i], h.geometry().headOffsets[i] + h.geometry().headVocabularySizes[i]);
        }
    }
}

// The expected rows are worked out by hand from the multipliers, independently of the reference.
// With n = 3 and one head there are two rows per token, first for order 2, then for order 3.
TEST(Qwen4NGramHasher, EndOfSequenceCutsOlderTokensButNeverTheCurrentOne) {
    const auto h = hasher(3, 1);
    const auto& g = h.geometry();
    // A hash above INT64_MAX turns negative in `x`, but the unsigned modulus converts it back to
    // the same 64 bits before the remainder is taken, so the row number is unaffected.
    const auto row = [&](std::int64_t x, std::size_t i) { return x % g.headVocabularySizes[i] + g.headOffsets[i]; };
    auto context = Qwen4NGramContext::make(g);
    const std::vector<std::int64_t> first{9};
    const std::uint64_t m0 = g.multipliers[0], m1 = g.multipliers[1], m2 = g.multipliers[2];
    // The first token's window is (9, eos, eos).
    const std::uint64_t order2 = (9 * m0) ^ (eos * m1);
    // The order 3 hash extends the order 2 hash by one more xor, so both rows share the product of
    // the current token and the one before it.
    EXPECT_EQ(h.rows(first, context), (Rows{{row(order2, 0), row(order2 ^ (eos * m2), 1)}}));
    // (y, x, eos, b): b reads (b, eos, eos), and that eos reads (eos, x, y).
    context.ids = {30, 40};  // y, x
    const std::vector<std::int64_t> tail{eos, 50};
    // The current token is never cut, even when it is the end-of-sequence id: that token still
    // sees 40 and then 30. Token 50 comes after it, so its window stops there and 40 is replaced
    // by the end-of-sequence id.
    const auto rows = h.rows(tail, context);
    // The nearest earlier token goes with the second multiplier and the one before it with the
    // third. The context is stored oldest first, so 40 pairs with m1 and 30 with m2.
    const std::uint64_t eosOrder2 = (eos * m0) ^ (40 * m1);
    const std::uint64_t bOrder2 = (50 * m0) ^ (eos * m1);
    EXPECT_EQ(rows, (Rows{{row(eosOrder2, 0), row(eosOrder2 ^ (30 * m2), 1)},
                          {row(bOrder2, 0), row(bOrder2 ^ (eos * m2), 1)}}));
}

struct HashRefusal {
    const char* name;
    std::vector<std::int64_t> context;
    std::vector<std::int64_t> tokens;
    std::string message;
};

class Qwen4NGramHasherRefusals : public ::testing::TestWithParam<HashRefusal> {};

// The ids must be compared after the call as well as the message: a caller may go on using its
// context after a refusal, so checking has to come before the window moves.
TEST_P(Qwen4NGramHasherRefusals, LeaveTheContext) {
    const auto h = hasher();
    Qwen4NGramContext context{GetParam().context};
    EXPECT_EQ(ngramMessage([&] { h.rows(GetParam().tokens, context); }), GetParam().message);
    EXPECT_EQ(context.ids, GetParam().context);
}

// In tokenAtVocabulary the valid token 4 precedes the bad 1000, so a hasher that advanced the
// context token by token would leave 4 in it and fail. In tokensCheckedFirst both inputs are bad,
// and the message must name -7, not the context's 5000.
INSTANTIATE_TEST_SUITE_P(
    Checks, Qwen4NGramHasherRefusals,
    ::testing::Values(
        HashRefusal{"shortContext", {eos, eos}, {3}, "the context holds 2 ids, the hash reads 3"},
        HashRefusal{"tokenAtVocabulary", {eos, 2, 3}, {4, 1000}, "token id 1000 is outside the vocabulary of 1000"},
        HashRefusal{"negativeToken", {eos, 2, 3}, {-1}, "token id -1 is outside the vocabulary of 1000"},
        HashRefusal{"contextOutside", {eos, 2, 5000}, {4}, "token id 5000 is outside the vocabulary of 1000"},
        HashRefusal{"tokensCheckedFirst", {eos, 2, 5000}, {-7}, "token id -7 is outside the vocabulary of 1000"}),
    [](const auto& info) { return std::string(info.param.name); });

// A row-page table file in a fresh folder, removed with the fixture.
class TableFile {
public:
    TableFile(std::uint64_t rows, std::int64_t rowValues) {
        std::string pattern = (std::filesystem::temp_directory_path() / "qwen4-ple-XXXXXX").string();
        // `mkdtemp` overwrites the six X characters in place, which is why the pattern is a
        // mutable string and not a literal.
        folder_ = mkdtemp(pattern.data());
        path_ = folder_ + "/table.rowpage";
        const auto bytes = qwen4testing::affineRowPageFile(rows, rowValues, 4, 32, 77);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a test opens the path.
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Tests declare the file before the table that reads it. Locals are destroyed in reverse
    // order, so the table is gone before its folder is removed.
    ~TableFile() { std::filesystem::remove_all(folder_); }
    const std::string& path() const { return path_; }

private:
    std::string folder_, path_;
};

// The rows of the lists, one list after another, read from the table's pages.
std::vector<EngramRowPageContainer::AffineRow> tableRows(const Qwen4NGramTable& table,
                                                         const std::vector<std::vector<std::uint64_t>>& lists) {
    // The lists are joined in token order and repeated row ids are kept, so the rows read back
    // line up one to one with the list entries.
    std::vector<std::uint64_t> all;
    for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
    return EngramRowPageContainer::readAffineRows(table.descriptor(), table.path(), table.layout(), all);
}

// The reference values of table rows, read from the file's pages.
std::vector<double> referenceRows(const Qwen4NGramTable& table, const std::vector<std::uint64_t>& ids) {
    std::vector<double> out;
    for (const auto& page :
         EngramRowPageContainer::readAffineRows(table.descriptor(), table.path(), table.layout(), ids)) {
        // Each page entry is dequantized as a single row with the table's own bits and group size,
        // and the results are appended in the order of `ids`.
        const auto v = qwenreference::affineRows(page.packed, page.scales, page.biases, 1, table.layout().rowValues,
                                                 table.layout().bits, table.layout().groupSize);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// Each token's 3 rows of 32 values lie next to each other, giving 96 values per token. The second
// list descends, so rows sorted by id would fail.
TEST(Qwen4NGramTableRows, TokensRowsSideBySideInHashOrder) {
    const TableFile file(200, 32);
    const Qwen4NGramTable table(file.path());
    // The ids include the first row, 0, the last, 199, and row 3 in both tokens, so a repeated row
    // must be delivered twice.
    const Rows lists{{3, 150, 7}, {199, 0, 3}};
    for (const auto mode : allQwen4RowDequantizations) {
        const auto rows = qwen4NGramTableRows(tableRows(table, lists), table.layout(), lists, mode);
        EXPECT_EQ(rows.shape(), (tensor::Shape{2, 96}));
        EXPECT_EQ(rows.dtype(), mode == Qwen4RowDequantization::float32 ? tensor::float32 : tensor::bfloat16);
        const auto expected = referenceRows(table, {3, 150, 7, 199, 0, 3});
        // The float32 mode is held to the reference values directly. The other modes return
        // bfloat16, so their expected values are first passed through that dtype and the
        // tolerances are wider.
        expectNear(valuesOf(rows),
                   mode == Qwen4RowDequantization::float32 ? expected : heldValues(expected, tensor::bfloat16),
                   mode == Qwen4RowDequantization::float32 ? 1e-6 : 1e-2,
                   mode == Qwen4RowDequantization::float32 ? 1e-6 : 1e-3);
    }
    // No tokens, tokens without rows, and lists of 4 and 3 rows are all refused. The fetched rows
    // passed in are empty, so the lists have to be checked before any row is used.
    for (const auto& bad : {Rows{}, Rows{{}, {}}, Rows{{1, 2, 3, 4}, {1, 2, 3}}}) {
        EXPECT_EQ(ngramMessage([&] { qwen4NGramTableRows({}, table.layout(), bad, Qwen4RowDequantization::float32); }),
                  "every token must read the same number of rows");
    }
}

TEST(Qwen4Conv1d, DilatedDepthwiseMatchesTheFormulaWithoutFlip) {
    // x [1, L, C], kernel [C, K, 1]: out[t, c] = sum_j kernel[c, j] * x[t + j * dilation, c].
    const int L = 9, C = 3, K = 3, dilation = 2;
    const auto x = seededValues(L * C, 260), w = seededValues(C * K, 261);
    // After the kernel come stride 1, padding 0, the dilation and the group count. One group per
    // channel is what makes the convolution depthwise.
    const auto y = valuesOf(tensor::conv1d(arrayOf(x, {1, L, C}), arrayOf(w, {C, K, 1}), 1, 0, dilation, C));
    // Without padding the output shrinks by the kernel's reach: 9 - 2 * (3 - 1) = 5 steps.
    const int out = L - dilation * (K - 1);
    ASSERT_EQ(y.size(), static_cast<size_t>(out * C));
    for (int t = 0; t < out; ++t) {
        for (int c = 0; c < C; ++c) {
            double s = 0;
            // Kernel entry 0 meets the earliest sample: out[0, c] reads x at steps 0, 2 and 4 in
            // that order. A flipped kernel would pair entry 0 with step 4 instead.
            for (int j = 0; j < K; ++j)
                s += static_cast<float>(w[c * K + j]) * static_cast<float>(x[(t + j * dilation) * C + c]);
            EXPECT_NEAR(y[t * C + c], s, 1e-5) << t << ", " << c;
        }
    }
}

// E = 96 is three table rows of 32 values, which the chained test at the end relies on.
constexpr int S = 2, D = 32, W = S * D, E = 96, dilation = 2;

// Pairs the operator's weights with a reference block built from the same numbers, so differences
// in the results come from the computation.
struct Block {
    std::optional<Qwen4PLE::Weights> weights;
    qwenreference::PLEBlock reference;

    Block(Qwen4NormWeightConvention convention, int K) {
        auto [key, keyR] = matrix(W, E, 270, 0.3);
        auto [value, valueR] = matrix(D, E, 271, 0.3);
        const double shift = convention == Qwen4NormWeightConvention::folded ? 1.0 : 0.0;
        // The three norms differ only in seed. Distinct values matter: with equal ones, a block
        // that swapped the key, query and convolution norms would still pass.
        const auto norm = [shift](std::uint32_t seed) {
            return heldValues(seededValues(W, seed, shift - 0.3, shift + 0.3), tensor::float32);
        };
        const auto nk = norm(272), nq = norm(273), nc = norm(274);
        // One kernel of K values for each of the W channels, stored channel by channel, as the [W,
        // K] shape passed below expects.
        const auto conv = heldValues(seededValues(static_cast<size_t>(W * K), 275, -0.6, 0.6), tensor::float32);
        weights.emplace(key, value, arrayOf(nk, {W}), arrayOf(nq, {W}), arrayOf(nc, {W}), arrayOf(conv, {W, K}), S, D,
                        dilation);
        // Filled by position, so the order here must follow the reference struct. K is passed
        // explicitly, while the operator gets it through the shape of its convolution weight.
        reference = qwenreference::PLEBlock{
            S,      D,  E,  K,  dilation, convention == Qwen4NormWeightConvention::offsetOne, 1e-6, keyR,
            valueR, nk, nq, nc, conv};
    }
};

class Qwen4PLEBlock : public ::testing::TestWithParam<std::tuple<Qwen4NormWeightConvention, int>> {};

TEST_P(Qwen4PLEBlock, TwoPassesMatchTheReferenceAndOnePass) {
    const auto [convention, K] = GetParam();
    const Block block(convention, K);
    const int T = 7;
    const auto hidden = heldValues(seededValues(T * W, 276, -2, 2), tensor::float32);
    const auto embeddings = heldValues(seededValues(T * E, 277), tensor::float32);
    std::vector<double> referenceState;
    const auto expected = qwenreference::pleDelta(block.reference, hidden, embeddings, referenceState);

    // An empty state marks the start of a sequence. `delta` fills both optionals, and passing the
    // same state to the next call continues the sequence.
    std::optional<tensor::array> oneState, window;
    const auto one = Qwen4PLE::delta(arrayOf(hidden, {T, W}), arrayOf(embeddings, {T, E}), *block.weights, convention,
                                     oneState, window, 1e-6f);
    expectNear(valuesOf(one), expected, 1e-4, 1e-5);
    // Rows of history the convolution reaches back over: 2 * (3 - 1) = 4 for K = 3, and 0 for K =
    // 1. With K = 1 the state must still be set, with shape [0, 64].
    const int Z = dilation * (K - 1);
    ASSERT_TRUE(oneState && window);
    EXPECT_EQ(oneState->shape(), (tensor::Shape{Z, W}));
    // The window covers the carried rows plus the rows of this pass, 4 + 7 = 11 for K = 3.
    EXPECT_EQ(window->shape(), (tensor::Shape{Z + T, W}));
    expectNear(valuesOf(*oneState), referenceState, 1e-4, 1e-5);

    std::optional<tensor::array> state, slot;
    std::vector<double> passes;
    // The first pass has 3 rows, fewer than the 4 the state holds for K = 3. The new state must
    // therefore keep one row of the old one rather than just the tail of the pass.
    for (const auto& [from, to] : {std::pair<int, int>{0, 3}, {3, 7}}) {
        const auto part = Qwen4PLE::delta(
            arrayOf(std::vector<double>(hidden.begin() + from * W, hidden.begin() + to * W), {to - from, W}),
            arrayOf(std::vector<double>(embeddings.begin() + from * E, embeddings.begin() + to * E), {to - from, E}),
            *block.weights, convention, state, slot, 1e-6f);
        const auto v = valuesOf(part);
        passes.insert(passes.end(), v.begin(), v.end());
    }
    // Checked against the one-pass output with a tighter bound than the reference gets, since both
    // sides here run the same float32 operator.
    expectNear(passes, valuesOf(one), 1e-5, 1e-6);
}

// K = 1 covers the case with no history to carry, K = 3 the dilated one. With both conventions
// that makes four tests, from offsetOneK1 to foldedK3.
INSTANTIATE_TEST_SUITE_P(
    Kernels, Qwen4PLEBlock,
    ::testing::Combine(::testing::Values(Qwen4NormWeightConvention::offsetOne, Qwen4NormWeightConvention::folded),
                       ::testing::Values(1, 3)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param) == Qwen4NormWeightConvention::folded ? "folded" : "offsetOne") +
               "K" + std::to_string(std::get<1>(info.param));
    });

TEST(Qwen4PLE, KernelWithTrailingAxisIsTheSameAndStateShapeIsChecked) {
    const Block block(Qwen4NormWeightConvention::offsetOne, 3);
    const auto w = *block.weights;
    // A kernel stored as [W, K, 1] is accepted and kept as [W, K], so later code deals with a
    // single layout.
    const Qwen4PLE::Weights trailing(w.keyProjection, w.valueProjection, w.normKey, w.normQuery, w.normConv,
                                     tensor::reshape(w.convolution, {W, 3, 1}), S, D, dilation);
    EXPECT_EQ(trailing.convolution.shape(), (tensor::Shape{W, 3}));
    const auto h = arrayOf(seededValues(2 * W, 280), {2, W});
    const auto e = arrayOf(seededValues(2 * E, 281), {2, E});
    std::optional<tensor::array> a, b, slot;
    // The two calls get separate states because `delta` writes to them: a shared one would start
    // the second call with the first call's history. The outputs must be equal, not just close.
    EXPECT_EQ(valuesOf(Qwen4PLE::delta(h, e, w, Qwen4NormWeightConvention::offsetOne, a, slot, 1e-6f)),
              valuesOf(Qwen4PLE::delta(h, e, trailing, Qwen4NormWeightConvention::offsetOne, b, slot, 1e-6f)));

    // For K = 3 and dilation 2 the state needs 4 rows, and this one has 3. The refusal must come
    // before either optional is written, which the checks on `shortState` and `kept` confirm.
    std::optional<tensor::array> shortState = tensor::zeros({3, W}), kept;
    EXPECT_EQ(operatorInputMessage(
                  [&] { Qwen4PLE::delta(h, e, w, Qwen4NormWeightConvention::offsetOne, shortState, kept, 1e-6f); }),
              "PLE convolution state [3, 64] is not [4, 64]");
    EXPECT_EQ(shortState->shape(), (tensor::Shape{3, W}));
    EXPECT_FALSE(kept.has_value());
}

// `call` receives valid weights and spoils one thing, so the expected message can be traced to
// that one change.
struct WeightsRefusal {
    const char* name;
    std::function<void(const Qwen4PLE::Weights&)> call;
    std::string message;
};

class Qwen4PLEWeightsRefusals : public ::testing::TestWithParam<WeightsRefusal> {};

TEST_P(Qwen4PLEWeightsRefusals, NameTheRule) {
    const Block block(Qwen4NormWeightConvention::offsetOne, 3);
    EXPECT_EQ(operatorInputMessage([&] { GetParam().call(*block.weights); }), GetParam().message);
}

using PW = Qwen4PLE::Weights;

INSTANTIATE_TEST_SUITE_P(
    Checks, Qwen4PLEWeightsRefusals,
    ::testing::Values(WeightsRefusal{"noDilation",
                                     [](const PW& w) {
                                         PW(w.keyProjection, w.valueProjection, w.normKey, w.normQuery, w.normConv,
                                            w.convolution, S, D, 0);
                                     },
                                     "PLE needs streams, a hidden size and a dilation"},
                      WeightsRefusal{"projections",
                                     [](const PW& w) {
                                         // Key and value projections are swapped. Both read 96
                                         // inputs, so only their output sizes, 32 and 64, give the
                                         // mistake away.
                                         PW(w.valueProjection, w.keyProjection, w.normKey, w.normQuery, w.normConv,
                                            w.convolution, S, D, 2);
                                     },
                                     "PLE key_proj 32x96 and value_proj 64x96 do not fit S*D = 64, D = 32"},
                      WeightsRefusal{"normQuery",
                                     [](const PW& w) {
                                         // The element count, 64, is right but the rank is not.
                                         // The norm must be one-dimensional, so counting elements
                                         // would not be enough.
                                         PW(w.keyProjection, w.valueProjection, w.normKey, tensor::zeros({W, 1}),
                                            w.normConv, w.convolution, S, D, 2);
                                     },
                                     "PLE norm_query [64, 1] is not [64]"},
                      WeightsRefusal{"convolutionShape",
                                     [](const PW& w) {
                                         // A third axis is allowed only with length 1. Length 2 is
                                         // refused even though W and K fit.
                                         PW(w.keyProjection, w.valueProjection, w.normKey, w.normQuery, w.normConv,
                                            tensor::zeros({W, 3, 2}), S, D, 2);
                                     },
                                     "PLE conv1d weight [64, 3, 2] is not [64, K, 1]"},
                      WeightsRefusal{"emptyKernel",
                                     [](const PW& w) {
                                         // K = 0 has a valid two-axis shape, so it needs its own
                                         // rule. The history length, dilation * (K - 1), would
                                         // otherwise be -2.
                                         PW(w.keyProjection, w.valueProjection, w.normKey, w.normQuery, w.normConv,
                                            tensor::zeros({W, 0}), S, D, 2);
                                     },
                                     "PLE conv1d kernel is empty"},
                      WeightsRefusal{"hiddenWidth",
                                     [](const PW& w) {
                                         // This case and the next leave the weights intact and
                                         // test the inputs of `delta`. Here the hidden rows are
                                         // one value too wide.
                                         std::optional<tensor::array> s, slot;
                                         Qwen4PLE::delta(tensor::zeros({2, W + 1}), tensor::zeros({2, E}), w,
                                                         Qwen4NormWeightConvention::offsetOne, s, slot, 1e-6f);
                                     },
                                     "PLE: hidden [2, 65], embeddings [2, 96], width 64"},
                      WeightsRefusal{"embeddingRows",
                                     [](const PW& w) {
                                         // Both widths fit, but 2 hidden rows meet 3 embedding
                                         // rows. Each token needs one of both.
                                         std::optional<tensor::array> s, slot;
                                         Qwen4PLE::delta(tensor::zeros({2, W}), tensor::zeros({3, E}), w,
                                                         Qwen4NormWeightConvention::offsetOne, s, slot, 1e-6f);
                                     },
                                     "PLE: hidden [2, 64], embeddings [3, 96], width 64"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Qwen4PLE, ChainedPassesEqualOnePassAndRefusalsKeepTheState) {
    const Block block(Qwen4NormWeightConvention::folded, 3);
    // Table rows of 32 values, n = 4 with one head per order: 3 rows, E = 96 per token.
    const auto geometry = Qwen4NGramGeometry::make(vocabulary, 4, 1, 10, 1, 1234, eos, 0);
    // The table gets as many rows as the geometry's padded count, so a row id produced by the
    // hasher can be read from this file.
    const TableFile file(geometry.paddedRows, 32);
    const Qwen4NGramTable table(file.path());
    // Captures the table by reference, so the reader must not be used after the table is gone.
    const Qwen4PLE::RowReader readRows = [&table](const auto& lists) { return tableRows(table, lists); };
    const Qwen4NGramHasher h(geometry);
    const auto tokens = std::vector<std::int64_t>{4, 8, eos, 15, 16, 23, 42};
    const auto hidden = heldValues(seededValues(7 * W, 282), tensor::float32);
    // A fresh state has an end-of-sequence context for the hash and no convolution history, which
    // is how a sequence starts.
    const auto fresh = [&] { return Qwen4PLE::State{Qwen4NGramContext::make(geometry), std::nullopt}; };

    auto oneState = fresh();
    const auto one =
        valuesOf(Qwen4PLE::apply(arrayOf(hidden, {7, W}), tokens, h, table.layout(), readRows, *block.weights,
                                 Qwen4NormWeightConvention::folded, oneState, Qwen4RowDequantization::float32, 1e-6f));
    auto state = fresh();
    std::vector<double> passes;
    // The split falls after 15, so token 16 depends on the carried context (8, eos, 15): it reads
    // 15, then the end-of-sequence id, and 8 is cut off. A lost context would change its rows.
    for (const auto& [from, to] : {std::pair<int, int>{0, 4}, {4, 7}}) {
        const auto v = valuesOf(Qwen4PLE::apply(
            arrayOf(std::vector<double>(hidden.begin() + from * W, hidden.begin() + to * W), {to - from, W}),
            std::span(tokens).subspan(from, to - from), h, table.layout(), readRows, *block.weights,
            Qwen4NormWeightConvention::folded, state, Qwen4RowDequantization::float32, 1e-6f));
        passes.insert(passes.end(), v.begin(), v.end());
    }
    expectNear(passes, one, 1e-5, 1e-6);
    // Both halves of the state matter for the next pass. The hash context is compared here, while
    // the convolution history shows in the outputs of the second pass.
    EXPECT_EQ(state.ngram, oneState.ngram);
    EXPECT_EQ(state.ngram.ids, (std::vector<std::int64_t>{16, 23, 42}));

    const auto before = valuesOf(*state.convolution);
    // The first id is valid and the second is the first one past the vocabulary, so a context that
    // advanced before the whole input was checked would be caught below.
    const std::vector<std::int64_t> bad{5, vocabulary};
    EXPECT_EQ(ngramMessage([&] {
                  Qwen4PLE::apply(tensor::zeros({2, W}), bad, h, table.layout(), readRows, *block.weights,
                                  Qwen4NormWeightConvention::folded, state, Qwen4RowDequantization::float32, 1e-6f);
              }),
              "token id 1000 is outside the vocabulary of 1000");
    // These tokens also contain the bad id, yet the count message is expected: 2 tokens against 3
    // hidden rows must be noticed before hashing starts.
    EXPECT_EQ(operatorInputMessage([&] {
                  Qwen4PLE::apply(tensor::zeros({3, W}), bad, h, table.layout(), readRows, *block.weights,
                                  Qwen4NormWeightConvention::folded, state, Qwen4RowDequantization::float32, 1e-6f);
              }),
              "PLE: 2 tokens for hidden [3, 64]");
    // After both refusals the context and the convolution history still hold the values left by
    // the second pass, so the caller could continue the sequence with corrected input.
    EXPECT_EQ(state.ngram.ids, (std::vector<std::int64_t>{16, 23, 42}));
    EXPECT_EQ(valuesOf(*state.convolution), before);
}

}  // namespace pletest
}  // namespace corvane
